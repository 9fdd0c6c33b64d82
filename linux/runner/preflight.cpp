#include "preflight.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/constants/settings_keys.h"
#include "presentation/widgets/theme/gtk_brightness.h"
#include "core/theme/theme_surface.h"
#include "platform/app_directories.h"
#include "platform/instance_lock.h"
#include "platform/saved_window_placement.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv::launcher {

namespace {

// As the settings store them: 0 system, 1 light, 2 dark; anything else is
// clamped into that range, as the library reads it.
Brightness storedBrightness(const PreferencesStore& preferences) {
  const std::int64_t mode = std::clamp<std::int64_t>(preferences.getInt(settings_keys::kThemeMode).value_or(0), 0, 2);
  if (mode == 1) return Brightness::light;
  if (mode == 2) return Brightness::dark;
  // The library's first frame follows GTK's settings too; the desktop
  // portal's answer comes later, to both.
  return gtkSettingsBrightness(gtk_settings_get_default());
}

GdkRGBA toRgba(Color color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1.0};
}

// With single instance on, only the process that holds the lock may show a
// window. The lock is kept and passed on, so that no launch can slip in
// between this check and the library's own claim.
bool mayShowEarly(const PreferencesStore& preferences) {
  if (!preferences.getBool(settings_keys::kSingleInstance).value_or(false)) return true;
  const std::string directory = applicationSupportDirectory();
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) return false;
  const InstanceLockAttempt attempt = tryTakeInstanceLock(directory);
  if (attempt.fd < 0) return false;
  g_setenv(kInheritedInstanceLockVariable, std::to_string(attempt.fd).c_str(), TRUE);
  return true;
}

}  // namespace

Preflight preparePreflight() {
  Preflight preflight;
  preflight.preferences = std::make_shared<const JsonPreferencesStore>(JsonPreferencesStore::defaultPath());
  preflight.showEarly = mayShowEarly(*preflight.preferences);
  if (preflight.showEarly) preflight.background = toRgba(themeSurfaceColor(storedBrightness(*preflight.preferences)));
  return preflight;
}

void showEarly(const Preflight& preflight, GtkWindow* window, QivEngineView* view) {
  engine::PluginRegistry* plugins = qiv_engine_view_get_plugin_registry(view);
  auto windowManager = plugins->find<engine::WindowManager>(engine::kWindowManagerPluginName);
  auto screens = plugins->find<engine::ScreenRetriever>(engine::kScreenRetrieverPluginName);
  if (windowManager && windowManager->ensureInitialized()) {
    // The library's start-up sets the same; a decoration added or removed
    // after the map would make the window jump.
    windowManager->setTitleBarStyle(engine::TitleBarStyle::hidden, false);
    applySavedWindowPlacement(*windowManager, screens.get(), *preflight.preferences);
  }
  gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace qiv::launcher
