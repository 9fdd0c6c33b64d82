#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/separatormenuitem.h>

#include <cstdlib>
#include <exception>

#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/database/time_record_mapping.h"
#include "data/services/database_manager.h"
#include "data/sync/sync_service.h"
#include "domain/entities/time_line.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/dialogs/about_dialog.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/p2p_sync_dialog.h"
#include "presentation/widgets/dialogs/shell_dialog_providers.h"
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "presentation/widgets/dialogs/sync_progress_dialog.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/time_tracking/time_tracking_dialogs.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"

namespace qiv {
namespace {

constexpr int kThemeMarkWidth = 18;
constexpr const char* kThemeMark = "\u2713";
constexpr const char* kItemLabelKey = "qiv-menu-item-label";

}  // namespace

AppMenuBar::AppMenuBar(ProviderContainer& container)
    : container_(container), actions_(Gio::SimpleActionGroup::create()) {
  get_style_context()->add_class("qiv-app-menu-bar");
  insert_action_group("menu", actions_);
  ProviderContainer* c = &container_;

  // Spawned work holds the context (a weak link) and the container, never
  // the bar, so closing the window mid-command leaves nothing dangling.
  auto spawnWith = [this](Task<void> (*command)(ViewContext, ProviderContainer&)) {
    return [this, command] {
      ViewContext context(*this);
      ProviderContainer* target = &container_;
      spawn([command, context, target]() -> Task<void> { co_await command(context, *target); });
    };
  };

  addAction("open", spawnWith(&AppMenuBar::openDatabase));
  addAction("new-database", spawnWith(&AppMenuBar::newDatabase));
  addAction("export-vault", spawnWith(&AppMenuBar::exportObsidian));
  addAction("import-vault", spawnWith(&AppMenuBar::importObsidian));
  addAction("exit", [c] { spawn([c]() -> Task<void> { co_await exitApp(*c); }); });
  addAction("find", [c] { showSearch(*c); });
  addAction("theme-system", [c] { spawn(setThemeMode(*c, ThemeMode::system)); });
  addAction("theme-light", [c] { spawn(setThemeMode(*c, ThemeMode::light)); });
  addAction("theme-dark", [c] { spawn(setThemeMode(*c, ThemeMode::dark)); });
  addAction("timeline", spawnWith(&AppMenuBar::showTimeline));
  addAction("time-report", spawnWith(&AppMenuBar::showTimeReport));
  addAction("compact", spawnWith(&AppMenuBar::compactDatabase));
  addAction("sync-now", spawnWith(&AppMenuBar::syncNow));
  addAction("sync-p2p", spawnWith(&AppMenuBar::showP2pSync));
  addAction("sync-log", spawnWith(&AppMenuBar::showSyncLog));
  addAction("preferences", spawnWith(&AppMenuBar::showPreferences));
  addAction("check-for-update", spawnWith(&AppMenuBar::checkForUpdate));
  addAction("about", spawnWith(&AppMenuBar::showAbout));

  Gtk::Menu& file = addMenu("File");
  addItem(file, "Open...", "open", "Ctrl+O");
  addItem(file, "New Database...", "new-database");
  addDivider(file);
  addItem(file, "Export to Obsidian...", "export-vault", "Ctrl+E");
  addItem(file, "Import from Obsidian...", "import-vault");
  addDivider(file);
  addItem(file, "Exit", "exit", "Ctrl+Q");

  Gtk::Menu& view = addMenu("View");
  addItem(view, "Find...", "find", "Ctrl+Shift+F");
  addDivider(view);
  Gtk::MenuItem& themeItem = addItem(view, "Theme", "");
  auto* theme = Gtk::manage(new Gtk::Menu());
  themeItem.set_submenu(*theme);
  menus_.push_back({"Theme", theme});
  addThemeItem(*theme, "System", ThemeMode::system);
  addThemeItem(*theme, "Light", ThemeMode::light);
  addThemeItem(*theme, "Dark", ThemeMode::dark);

  Gtk::Menu& tools = addMenu("Tools");
  addItem(tools, "Timeline...", "timeline", "Ctrl+Shift+T");
  addItem(tools, "Time Report...", "time-report", "Ctrl+Shift+R");
  addDivider(tools);
  addItem(tools, "Compact Database...", "compact");
  addDivider(tools);
  addItem(tools, "Sync Now", "sync-now", "F5");
  addItem(tools, "Sync P2P...", "sync-p2p", "Shift+F5");
  syncLogItem_ = &addItem(tools, "Sync Log...", "sync-log");
  addDivider(tools);
  addItem(tools, "Preferences...", "preferences", "Ctrl+,");

  Gtk::Menu& help = addMenu("Help");
  addItem(help, "Check for Update...", "check-for-update");
  addDivider(help);
  addItem(help, "About Qiv", "about");

  watches_.push_back(container_.listen(databaseProvider, sigc::mem_fun(*this, &AppMenuBar::updateActionStates)));
  watches_.push_back(container_.listen(themeModeProvider, sigc::mem_fun(*this, &AppMenuBar::updateActionStates)));
  show_all();
  updateActionStates();
}

AppMenuBar::~AppMenuBar() {
  for (sigc::connection& watch : watches_) watch.disconnect();
}

Gtk::Menu& AppMenuBar::addMenu(const std::string& label) {
  auto* item = Gtk::manage(new Gtk::MenuItem(label));
  auto* menu = Gtk::manage(new Gtk::Menu());
  item->set_submenu(*menu);
  append(*item);
  menus_.push_back({label, menu});
  return *menu;
}

Gtk::MenuItem& AppMenuBar::addItem(Gtk::Menu& menu, const std::string& label, const std::string& action,
                                   const std::string& shortcut) {
  auto* item = Gtk::manage(new Gtk::MenuItem());
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 24));
  auto* text = Gtk::manage(new Gtk::Label(label));
  text->set_xalign(0.0f);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  if (!shortcut.empty()) {
    auto* keys = Gtk::manage(new Gtk::Label(shortcut));
    keys->get_style_context()->add_class("dim-label");
    keys->set_xalign(1.0f);
    row->pack_end(*keys, Gtk::PACK_SHRINK);
  }
  item->add(*row);
  item->set_data(kItemLabelKey, g_strdup(label.c_str()), g_free);
  if (!action.empty()) gtk_actionable_set_action_name(GTK_ACTIONABLE(item->gobj()), ("menu." + action).c_str());
  menu.append(*item);
  return *item;
}

Gtk::MenuItem& AppMenuBar::addThemeItem(Gtk::Menu& menu, const std::string& label, ThemeMode mode) {
  const char* action = mode == ThemeMode::light ? "theme-light" : mode == ThemeMode::dark ? "theme-dark"
                                                                                         : "theme-system";
  auto* item = Gtk::manage(new Gtk::MenuItem());
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  auto* mark = Gtk::manage(new Gtk::Label());
  mark->set_size_request(kThemeMarkWidth, -1);
  mark->set_xalign(0.0f);
  auto* text = Gtk::manage(new Gtk::Label(label));
  text->set_xalign(0.0f);
  row->pack_start(*mark, Gtk::PACK_SHRINK);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  item->add(*row);
  item->set_data(kItemLabelKey, g_strdup(label.c_str()), g_free);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(item->gobj()), (std::string("menu.") + action).c_str());
  menu.append(*item);
  themeMarks_.emplace_back(mode, mark);
  return *item;
}

void AppMenuBar::addDivider(Gtk::Menu& menu) { menu.append(*Gtk::manage(new Gtk::SeparatorMenuItem())); }

void AppMenuBar::addAction(const std::string& name, std::function<void()> run) {
  actions_->add_action(name, [run = std::move(run)] { run(); });
}

void AppMenuBar::updateActionStates() {
  for (const Glib::ustring& name : actions_->list_actions()) {
    if (auto action = Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions_->lookup_action(name))) {
      action->set_enabled(true);
    }
  }
  showWhen(*syncLogItem_, container_.read(databaseProvider) != nullptr);
  ThemeMode current = container_.read(themeModeProvider);
  for (auto& [mode, mark] : themeMarks_) mark->set_text(mode == current ? kThemeMark : "");
}

Gtk::MenuItem* AppMenuBar::findItem(const std::string& menu, const std::string& label) {
  for (const MenuEntry& entry : menus_) {
    if (entry.label != menu) continue;
    for (Gtk::Widget* child : entry.menu->get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(child);
      if (!item) continue;
      auto* text = static_cast<const char*>(item->get_data(kItemLabelKey));
      if (text && label == text) return item;
    }
  }
  return nullptr;
}

// --- Commands ----------------------------------------------------------

Task<void> AppMenuBar::syncNow(ViewContext context, ProviderContainer& container) {
  std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  if (!service) {
    MessageBar::show(context, "Sync is not configured. Set it up in Preferences \u2192 Sync.");
    co_return;
  }
  if (!service->hasRelayClient()) {
    const std::string reason = noRelayMessage(container);
    MessageBar::show(context, reason == kNoRelayPasswordMessage
                                  ? reason
                                  : "No sync server configured. Use Sync P2P... (Shift+F5), or add a server in "
                                    "Preferences.");
    co_return;
  }
  domain::SyncStatus status = container.read(syncStatusProvider);
  container.read(syncProgressDialogProvider)(context, container, false);
  if (status != domain::SyncStatus::syncing) co_await runSyncWithProgress(container);
}

Task<void> AppMenuBar::showTimeline(ViewContext context, ProviderContainer& container) {
  std::optional<std::int64_t> taskId = container.read(selectedTaskIdProvider);
  if (!taskId) {
    MessageBar::show(context, "Select a task first");
    co_return;
  }
  QivDatabase* database = container.read(databaseProvider);
  if (!database) co_return;
  domain::TimeLine timeLine = timeLineFromRows(database->getTimelineForTask(*taskId));
  if (!context.mounted()) co_return;
  if (const std::shared_ptr<TimeTrackingDialogs>& dialogs = container.read(timeTrackingDialogsProvider)) {
    dialogs->showTimeline(context, *taskId, std::move(timeLine), [target = &container] {
      target->controller(timelineRefreshProvider).value(target->read(timelineRefreshProvider) + 1);
    });
  }
}

Task<void> AppMenuBar::showTimeReport(ViewContext context, ProviderContainer& container) {
  if (const std::shared_ptr<TimeTrackingDialogs>& dialogs = container.read(timeTrackingDialogsProvider)) {
    dialogs->showTimeReport(context);
  }
  co_return;
}

Task<void> AppMenuBar::showPreferences(ViewContext context, ProviderContainer& container) {
  container.read(preferencesDialogProvider)(context, container);
  co_return;
}

Task<void> AppMenuBar::checkForUpdate(ViewContext context, ProviderContainer& container) {
  container.read(updateDialogProvider)(context, container,
                                      [target = &container]() { return runExitSequence(*target); });
  co_return;
}

Task<void> AppMenuBar::showAbout(ViewContext, ProviderContainer& container) {
  spawn(QivAboutDialog::show(container));
  co_return;
}

Task<void> AppMenuBar::showP2pSync(ViewContext context, ProviderContainer& container) {
  container.read(p2pSyncDialogProvider)(context, container);
  co_return;
}

Task<void> AppMenuBar::showSyncLog(ViewContext context, ProviderContainer& container) {
  container.read(syncLogDialogProvider)(context, container);
  co_return;
}

void AppMenuBar::showSearch(ProviderContainer& container) { container.controller(searchVisibleProvider).value(true); }

Task<void> AppMenuBar::setThemeMode(ProviderContainer& container, ThemeMode mode) {
  co_await container.read(settingsProvider).setThemeMode(mode);
}

Task<void> AppMenuBar::exitApp(ProviderContainer& container) {
  if (co_await runExitSequence(container)) std::exit(0);
}

Task<bool> AppMenuBar::runExitSequence(ProviderContainer& container) {
  // A note that cannot be written stops the exit: leaving without it is
  // the user's choice, never a silent one.
  while (EditorFlush flush = container.read(editorFlushProvider)) {
    std::string title;
    std::string reason;
    try {
      co_await flush();
      break;
    } catch (const NoteSaveException& failure) {
      title = failure.taskTitle();
      reason = failure.what();
    } catch (const std::exception& failure) {
      reason = failure.what();
    }
    const std::string message =
        "The note of " + (title.empty() ? std::string("the open task") : title) + " could not be saved: " + reason;
    const UnsavedNoteChoice choice = co_await promptUnsavedNoteOnExit(message);
    if (choice == UnsavedNoteChoice::cancel) co_return false;
    if (choice == UnsavedNoteChoice::quit) break;
  }
  if (std::shared_ptr<TaskTreeController> tree = container.read(taskTreeControllerProvider)) {
    try {
      // Awaited: a save only scheduled could be lost to a quick quit.
      co_await tree->persistUiState();
    } catch (...) {
    }
  }
  // A record left open would count on through the time qiv is closed:
  // leaving it so is the user's choice too. Cancel keeps it tracked, so
  // its stop can be tried again once the disk takes writes.
  const RunningRecord running = runningRecordOf(container);
  std::optional<std::string> recordFailure;
  try {
    co_await stopActiveTracking(container);
  } catch (const std::exception& failure) {
    recordFailure = failureInWords(failure);
  }
  if (recordFailure &&
      co_await promptUnsavedTimeRecordOnExit("The running time record could not be saved: " + *recordFailure) !=
          UnsavedNoteChoice::quit) {
    if (!runningRecordOf(container).taskId) container.controller(activeTrackingProvider).value(running);
    co_return false;
  }

  try {
    std::shared_ptr<const AppSettings> settings = container.read(settingsProvider).settings();
    std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
    if (settings->syncEnabled && settings->syncOnExit && service && co_await service->hasPendingLocalChanges()) {
      switch (co_await promptSyncOnExit()) {
        case ExitSyncChoice::cancel: co_return false;
        case ExitSyncChoice::sync: co_await runSyncWithProgress(container); break;
        case ExitSyncChoice::discard: break;
      }
    }
  } catch (...) {
    // An offer that cannot be made (no answer from the store, a failed
    // sync) must not keep the user from leaving.
  }
  // Last: an open store would leave its journal file beside the database.
  container.read(databaseManagerProvider).closeForExit();
  co_return true;
}

Task<ExitSyncChoice> AppMenuBar::promptSyncOnExit() {
  if (!rootWindow()) co_return ExitSyncChoice::discard;
  enum Response { kCancel = 1, kDiscard = 2, kSync = 3 };
  Gtk::Dialog dialog("Unsynced changes", true);
  Gtk::Label text("There are unsynced changes; do you want to sync them?");
  packDialogMessage(dialog, text);
  dialog.add_button("Cancel", kCancel);
  dialog.add_button("Don't sync", kDiscard);
  dialog.add_button("Sync", kSync)->get_style_context()->add_class("suggested-action");
  int response = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false});
  switch (response) {
    case kSync: co_return ExitSyncChoice::sync;
    case kDiscard: co_return ExitSyncChoice::discard;
    default: co_return ExitSyncChoice::cancel;
  }
}

Task<UnsavedNoteChoice> AppMenuBar::promptUnsavedNoteOnExit(std::string message) {
  // Nobody to ask: the text stays in the editor and the program keeps running.
  if (!rootWindow()) co_return UnsavedNoteChoice::cancel;
  enum Response { kCancel = 1, kQuit = 2, kRetry = 3 };
  Gtk::Dialog dialog("Note not saved", true);
  Gtk::Label text(message);
  packDialogMessage(dialog, text);
  dialog.add_button("Cancel", kCancel);
  dialog.add_button("Quit without saving", kQuit)->get_style_context()->add_class("destructive-action");
  dialog.add_button("Retry", kRetry)->get_style_context()->add_class("suggested-action");
  dialog.set_default_response(kRetry);
  int response = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false});
  switch (response) {
    case kRetry: co_return UnsavedNoteChoice::retry;
    case kQuit: co_return UnsavedNoteChoice::quit;
    default: co_return UnsavedNoteChoice::cancel;
  }
}

Task<UnsavedNoteChoice> AppMenuBar::promptUnsavedTimeRecordOnExit(std::string message) {
  if (!rootWindow()) co_return UnsavedNoteChoice::cancel;
  enum Response { kCancel = 1, kQuit = 2 };
  Gtk::Dialog dialog("Time record not saved", true);
  Gtk::Label text(message);
  packDialogMessage(dialog, text);
  dialog.add_button("Cancel", kCancel);
  dialog.add_button("Quit anyway", kQuit)->get_style_context()->add_class("destructive-action");
  dialog.set_default_response(kCancel);
  const int response = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false});
  co_return response == kQuit ? UnsavedNoteChoice::quit : UnsavedNoteChoice::cancel;
}

Task<void> AppMenuBar::stopActiveTracking(ProviderContainer& container) {
  QivDatabase* database = container.read(databaseProvider);
  std::exception_ptr failure;
  if (database && container.read(activeTrackingProvider).taskId) {
    try {
      co_await finalizeActiveTimeRecord(container, *database);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  clearActiveTrackingState(container);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qiv
