#include "app/app_main.h"

#include <glib.h>
#include <gtkmm/widget.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/qiv_app.h"
#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/constants/settings_keys.h"
#include "core/theme/bundled_fonts.h"
#include "core/utils/secret_memory.h"
#include "data/services/database_path.h"
#include "platform/app_directories.h"
#include "platform/desktop_registration.h"
#include "platform/instance_lock.h"
#include "platform/json_preferences_store.h"
#include "platform/single_instance.h"
#include "platform/window_state_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/voice_memo_providers.h"
#include "presentation/widgets/dialogs/mcp_settings_form.h"
#include "presentation/widgets/dialogs/sync_settings_form.h"
#include "presentation/widgets/preferences/voice_memo_settings_form.h"
#include "presentation/widgets/preferences/settings_page_providers.h"
#include "presentation/widgets/dialogs/shell_dialog_providers.h"
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"
#include "presentation/providers/sync_engine_providers.h"
#include "presentation/providers/relay_account_engine.h"
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "presentation/widgets/dialogs/p2p_sync_dialog.h"
#include "presentation/widgets/dialogs/sync_progress_dialog.h"
#include "presentation/widgets/sync/sync_screen_sources.h"
#include "presentation/widgets/task_editor/resilient_clipboard_service.h"
#include "presentation/widgets/theme/bundled_icons.h"
#include "presentation/widgets/time_tracking/time_tracking_dialogs.h"
#include "presentation/providers/task_tree_controller.h"
#include "qiv/engine/library_entry.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/audio_player.h"
#include "qiv/engine/plugins/file_selector.h"
#include "qiv/engine/plugins/pasteboard.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/engine/plugins/url_launcher.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

namespace {

namespace fs = std::filesystem;

// What start-up makes for the rest of the process. Deliberately never
// freed: the container and the listening socket live until the process
// ends, and callbacks left on the main loop may reach them until then.
struct ProcessObjects {
  std::unique_ptr<SingleInstance> singleInstance;
  std::unique_ptr<ProviderContainer> container;
};
ProcessObjects* g_process = nullptr;

[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No exit handlers: GTK and the engine are mid-call on this stack, and
  // their static destructors must not run under them.
  _exit(status);
}

void bringWindowToFront(const std::shared_ptr<engine::WindowManager>& window) {
  try {
    if (window->isMinimized()) window->restore();
  } catch (...) {
  }
  try {
    window->show();
  } catch (...) {
  }
  try {
    window->focus();
  } catch (...) {
  }
}

// How long a start-up sync's dialog stays after success. A test hook: the
// bundle tests that act past the dialog lengthen it (in milliseconds, at
// most ten minutes) to show they wait for it whatever the timing.
std::chrono::milliseconds syncAutoCloseDelay() {
  const char* text = std::getenv("QIV_SYNC_AUTO_CLOSE_MS_FOR_TESTING");
  if (text == nullptr) return SyncProgressDialog::kAutoCloseDelay;
  const char* end = text + std::strlen(text);
  unsigned value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || stop == text || value > 600'000) {
    return SyncProgressDialog::kAutoCloseDelay;
  }
  return std::chrono::milliseconds(value);
}

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

std::optional<std::string> commandLineDatabasePath(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& given = arguments.front();
  if (given.empty()) return std::nullopt;
  fs::path path(given);
  switch (classifyDatabasePath(given)) {
    case DatabasePathKind::folder:
      return std::nullopt;  // never a database; start as if no path was given
    case DatabasePathKind::file:
    case DatabasePathKind::emptyFile:
    case DatabasePathKind::notAFile:  // refused with its message at opening
      return given;
    case DatabasePathKind::missing:
      break;
  }
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (isDirectory(parent)) return given;
  return std::nullopt;
}

Task<void> main(std::vector<std::string> arguments, engine::EngineContext* context) {
  // The process holds the database password and key; a crash must not
  // write them to a core file.
  disableCoreDumps();

  // Bind: the plug-ins and the bundle, usable before any view exists.
  engine::PluginRegistry& plugins = context->plugins();
  auto window = plugins.find<engine::WindowManager>(engine::kWindowManagerPluginName);
  auto screens = plugins.find<engine::ScreenRetriever>(engine::kScreenRetrieverPluginName);
  fs::path bundleDirectory = context->bundleDirectory();
  registerBundledFonts(bundleDirectory);
  addBundledIconsToTheme(bundleDirectory);
  // The font licences are read from the bundle only when first listed
  // (fontLicencesProvider follows bundleDirectoryProvider).

  if (!window || !window->ensureInitialized()) {
    g_printerr("Cannot control the application window: %s\n",
               window ? "the view is not in a window" : "the window plug-in is missing");
    endProcess(1);
  }

  // The settings notifier does not exist yet; this one value decides
  // whether this process may run at all. The same store object goes to the
  // container: two stores on one file would overwrite each other's keys.
  auto preferences = std::make_shared<JsonPreferencesStore>(JsonPreferencesStore::defaultPath());
  g_process = new ProcessObjects();
  // Held when the launcher showed its window before this library loaded.
  const int launcherLock = takeInheritedInstanceLock();
  if (preferences->getBool(settings_keys::kSingleInstance).value_or(false)) {
    // A later launch only brings this window to the front; it opens nothing.
    g_process->singleInstance = std::make_unique<SingleInstance>(
        applicationSupportDirectory(), [window](std::vector<std::string>) { bringWindowToFront(window); });
    g_process->singleInstance->adoptLock(launcherLock);
    SingleInstanceRole role = SingleInstanceRole::first;
    try {
      role = co_await g_process->singleInstance->claim(arguments);
    } catch (const SingleInstanceError& failure) {
      g_printerr("Socket create error\n%s\n", failure.what());
      endProcess(255);
    }
    if (role == SingleInstanceRole::handedOver) endProcess(0);
  } else if (launcherLock >= 0) {
    close(launcherLock);  // the setting changed between the two reads
  }

  window->setPreventClose(true);
  window->setTitleBarStyle(engine::TitleBarStyle::hidden, false);

  auto windowState = std::make_shared<WindowStateStore>(window, screens, preferences);
  co_await windowState->restore();

  setClipboardService(std::make_shared<GtkClipboardService>());
  installResilientClipboardService();
  // Below default idle priority: starting update-desktop-database (a fork
  // and an exec) cost a measured ~10 ms before the window could map, and
  // ~5 ms before the welcome screen took keys when it ran ahead of the
  // start-up screen's first decision.
  connectIdleOnce([] { spawn(registerApp()); }, G_PRIORITY_LOW);

  std::optional<std::string> databasePath = commandLineDatabasePath(arguments);

  g_process->container = std::make_unique<ProviderContainer>();
  ProviderContainer& container = *g_process->container;
  if (databasePath) container.overrideWith(initialDatabasePathProvider, databasePath);
  container.overrideWith(preferencesStoreProvider, std::shared_ptr<PreferencesStore>(preferences));
  container.overrideWith(secureStoragePluginProvider,
                         plugins.find<engine::SecureStorage>(engine::kSecureStoragePluginName));
  container.overrideWith(windowManagerProvider, window);
  container.overrideWith(screenRetrieverProvider, screens);
  container.overrideWith(pasteboardProvider, plugins.find<engine::Pasteboard>(engine::kPasteboardPluginName));
  container.overrideWith(urlLauncherProvider, plugins.find<engine::UrlLauncher>(engine::kUrlLauncherPluginName));
  container.overrideWith(fileSelectorProvider,
                         plugins.find<engine::FileSelector>(engine::kFileSelectorPluginName));
  container.overrideWith(audioPlayerFactoryProvider,
                         plugins.find<engine::AudioPlayerFactory>(engine::kAudioPlayerPluginName));
  container.overrideWith(bundleDirectoryProvider, bundleDirectory);
  container.overrideWith(whisperServiceFactoryProvider, bundleWhisperServiceFactory(preferences));
  container.overrideWith(windowStateStoreProvider, windowState);
  container.overrideWith(timeTrackingDialogsProvider, std::make_shared<TimeTrackingDialogs>(container));
  container.overrideWith(preferencesDialogProvider, preferencesDialogOpener());
  container.overrideWith(updateDialogProvider, updateDialogOpener());
  container.overrideWith(syncLogDialogProvider, syncLogDialogOpener());
  container.overrideWith(syncProgressDialogProvider, syncProgressDialogOpener(syncAutoCloseDelay()));
  container.overrideWith(p2pSyncDialogProvider, p2pSyncDialogOpener());
  container.overrideWith(peerSyncSessionProvider, lanPeerSyncSession());
  container.overrideWith(pendingChangesSourceProvider, enginePendingChanges());
  container.overrideWith(syncServiceFactoryProvider, relaySyncServiceFactory());
  container.overrideWith(relayAccountServiceProvider, relayAccountServiceLookup());
  container.overrideWith(mcpSettingsPageProvider, SettingsPageFactory([](ProviderContainer& c, const ClassicMetrics& m) -> Gtk::Widget* {
    return Gtk::make_managed<McpSettingsForm>(c, m);
  }));
  container.overrideWith(syncSettingsPageProvider, SettingsPageFactory([](ProviderContainer& c, const ClassicMetrics& m) -> Gtk::Widget* {
    return Gtk::make_managed<SyncSettingsForm>(c, m);
  }));
  container.overrideWith(voiceMemoSettingsPageProvider, SettingsPageFactory([](ProviderContainer& c, const ClassicMetrics& m) -> Gtk::Widget* {
    return Gtk::make_managed<VoiceMemoSettingsForm>(c, m);
  }));
  container.overrideWith(taskTreeControllerFactoryProvider,
                         TaskTreeControllerFactory([](QivDatabase& database) -> std::shared_ptr<TaskTreeController> {
                           return std::make_shared<TaskTreeController>(database);
                         }));

  auto* root = Gtk::make_managed<QivApp>(container);
  gtk_container_add(context->rootContainer(), GTK_WIDGET(root->gobj()));
  root->show();
}

}  // namespace qiv
