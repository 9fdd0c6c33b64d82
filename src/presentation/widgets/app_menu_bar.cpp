/*
 * Builds the menu bar from a layout table and implements the commands behind it. Items carry an
 * action name instead of a click handler, so choosing one goes through the command group; after
 * construction updateItems refreshes what depends on the database and the theme. The command
 * functions work on the container passed to them, not on the bar's members. The exit path is the
 * longest: runExitSequence saves, asks and closes the store step by step, and its answer tells the
 * caller whether the program may end.
 */
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/separatormenuitem.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>

#include "presentation/widgets/root_window.h"
#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/sql_error.h"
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
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/command_group.h"
#include "presentation/widgets/command_table.h"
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
// addItem stores the label text under this key and findItem compares it, because the visible text
// sits in a label nested inside the item's box.
constexpr const char* kItemLabelKey = "qiv-menu-item-label";

// The theme mode a command of the Theme submenu stores; none for any other.
std::optional<ThemeMode> themeModeOf(std::string_view command) {
  if (command == "theme-system") return ThemeMode::system;
  if (command == "theme-light") return ThemeMode::light;
  if (command == "theme-dark") return ThemeMode::dark;
  return std::nullopt;
}

}  // namespace

// One pass over the layout creates all the menus. The helper lambdas capture locals by reference
// and are used only within this constructor.
AppMenuBar::AppMenuBar(ProviderContainer& container)
    : container_(container), commands_(std::make_unique<CommandGroup>(*this, container)) {
  get_style_context()->add_class("qiv-app-menu-bar");
  const std::vector<MenuLayout>& layout = menuBarLayout();
  auto layoutTitled = [&](const std::string& title) -> const MenuLayout* {
    for (const MenuLayout& menu : layout) {
      if (title == menu.title) return &menu;
    }
    return nullptr;
  };
  // A std::function, because the lambda calls itself for submenus. Each row is tried as a divider,
  // then as a command, then as the title of another layout; a row that matches none adds nothing.
  // The layouts must not open each other in a circle, or the recursion would not end.
  std::function<void(Gtk::Menu&, const MenuLayout&)> fill = [&](Gtk::Menu& menu, const MenuLayout& rows) {
    for (const char* row : rows.rows) {
      if (std::string_view(row) == kMenuDivider) {
        addDivider(menu);
      } else if (const Command* command = findCommand(row)) {
        Gtk::MenuItem& item = addItem(menu, *command);
        if (command->name == std::string_view("sync-log")) syncLogItem_ = &item;
      } else if (const MenuLayout* submenu = layoutTitled(row)) {
        // The empty name makes addItem skip the action, so this item just opens its submenu.
        Gtk::MenuItem& item = addItem(menu, Command{.name = "", .label = submenu->title});
        auto* inner = Gtk::manage(new Gtk::Menu());
        item.set_submenu(*inner);
        menus_.push_back({submenu->title, inner});
        fill(*inner, *submenu);
      }
    }
  };
  // The top menus are those no row opens as a submenu.
  for (const MenuLayout& menu : layout) {
    bool submenu = false;
    for (const MenuLayout& other : layout) {
      for (const char* row : other.rows) submenu = submenu || std::string_view(row) == menu.title;
    }
    if (!submenu) fill(addMenu(menu.title), menu);
  }

  watches_.push_back(container_.listen(databaseProvider, sigc::mem_fun(*this, &AppMenuBar::updateItems)));
  watches_.push_back(container_.listen(themeModeProvider, sigc::mem_fun(*this, &AppMenuBar::updateItems)));
  show_all();
  // Comes after show_all, which shows children without regard to state, and after the filling,
  // which sets syncLogItem_.
  updateItems();
}

AppMenuBar::~AppMenuBar() {
  for (sigc::connection& watch : watches_) watch.disconnect();
}

// The menu is also recorded under its label, which is how findItem reaches it later. The widgets
// are managed, so their parents own them and the returned reference is good as long as the menu
// stays in the bar.
Gtk::Menu& AppMenuBar::addMenu(const std::string& label) {
  auto* item = Gtk::manage(new Gtk::MenuItem(label));
  auto* menu = Gtk::manage(new Gtk::Menu());
  item->set_submenu(*menu);
  append(*item);
  menus_.push_back({label, menu});
  return *menu;
}

Gtk::MenuItem& AppMenuBar::addItem(Gtk::Menu& menu, const Command& command) {
  auto* item = Gtk::manage(new Gtk::MenuItem());
  const std::optional<ThemeMode> mode = themeModeOf(command.name);
  // A theme row needs no spacing because the mark's fixed 18 pixels already separate the label
  // from the edge; other rows keep 24 between label and shortcut.
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, mode ? 0 : 24));
  if (mode) {
    // The mark takes its width whether shown or not, so the labels align.
    auto* mark = Gtk::manage(new Gtk::Label());
    mark->set_size_request(kThemeMarkWidth, -1);
    mark->set_xalign(0.0f);
    row->pack_start(*mark, Gtk::PACK_SHRINK);
    themeMarks_.emplace_back(*mode, mark);
  }
  auto* text = Gtk::manage(new Gtk::Label(command.label));
  text->set_xalign(0.0f);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  // Tests the first character, so an empty text adds no shortcut label. The pointer itself must
  // not be null; the same holds for the name below.
  if (*command.shortcutLabel) {
    auto* keys = Gtk::manage(new Gtk::Label(command.shortcutLabel));
    keys->get_style_context()->add_class("dim-label");
    keys->set_xalign(1.0f);
    row->pack_end(*keys, Gtk::PACK_SHRINK);
  }
  item->add(*row);
  // The item owns this copy, and g_free releases it when the item is destroyed.
  item->set_data(kItemLabelKey, g_strdup(command.label), g_free);
  if (*command.name) {
    // GTK looks up the "group.command" name among the action groups of the item's surroundings,
    // and the item's sensitivity follows the action found there.
    gtk_actionable_set_action_name(GTK_ACTIONABLE(item->gobj()),
                                   (std::string(kCommandGroupName) + "." + command.name).c_str());
  }
  menu.append(*item);
  return *item;
}

void AppMenuBar::addDivider(Gtk::Menu& menu) { menu.append(*Gtk::manage(new Gtk::SeparatorMenuItem())); }

// Needs syncLogItem_, so it may run only once the menus are filled. Every theme mark is rewritten,
// which clears the old one when the mode changes; a cleared mark keeps its width.
void AppMenuBar::updateItems() {
  showWhen(*syncLogItem_, container_.read(databaseProvider) != nullptr);
  ThemeMode current = container_.read(themeModeProvider);
  for (auto& [mode, mark] : themeMarks_) mark->set_text(mode == current ? kThemeMark : "");
}

// Submenus have entries of their own in menus_, so a flat search is enough: an item of a submenu
// is found under the submenu's title, not under the menu that opens it. Returns null when nothing
// matches.
Gtk::MenuItem* AppMenuBar::findItem(const std::string& menu, const std::string& label) {
  for (const MenuEntry& entry : menus_) {
    if (entry.label != menu) continue;
    for (Gtk::Widget* child : entry.menu->get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(child);
      if (!item) continue;
      auto* text = static_cast<const char*>(item->get_data(kItemLabelKey));
      // A separator is a MenuItem too and passes the cast, but it has no stored label, hence the
      // null test.
      if (text && label == text) return item;
    }
  }
  return nullptr;
}

// --- Commands ----------------------------------------------------------

Task<void> AppMenuBar::syncNow(ViewContext context, ProviderContainer& container) {
  // Passes two gates before syncing: a service must exist, and it must have a relay client. Each
  // failure ends with a message and opens no dialog.
  std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  if (!service) {
    MessageBar::show(context, "Sync is not configured. Set it up in Preferences \u2192 Sync.");
    co_return;
  }
  if (!service->hasRelayClient()) {
    // A missing relay password keeps its own message; other reasons are replaced by a hint that
    // also names peer-to-peer sync.
    const std::string reason = noRelayMessage(container);
    MessageBar::show(context, reason == kNoRelayPasswordMessage
                                  ? reason
                                  : "No sync server configured. Use Sync P2P... (Shift+F5), or add a server in "
                                    "Preferences.");
    co_return;
  }
  // The status is read before the dialog opens. If a sync is already running, the command just
  // shows its progress and does not start a second one.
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
  if (!container.read(databaseProvider)) co_return;
  // Held while the records load, so that the dialog opens with them; it
  // follows the store itself from then on.
  FamilySubscription loading = container.watch(taskTimelineProvider, *taskId, [] {});
  AsyncValue<domain::TimeLine> line = container.read(taskTimelineProvider, *taskId);
  // Waits at most 100 main-loop turns and gives up early when the view goes away. A load that is
  // slower or fails does not block the command: the dialog then opens with an empty time line.
  for (int turn = 0; line.isLoading() && turn < 100 && context.mounted(); ++turn) {
    co_await nextIdle();
    line = container.read(taskTimelineProvider, *taskId);
  }
  domain::TimeLine timeLine = line.hasValue() ? line.value() : domain::TimeLine{};
  // The view may have gone during the last wait, so the context is tested again before it is used.
  if (!context.mounted()) co_return;
  if (const std::shared_ptr<TimeTrackingDialogs>& dialogs = container.read(timeTrackingDialogsProvider)) {
    dialogs->showTimeline(context, *taskId, std::move(timeLine));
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
  // The callback runs after this coroutine has ended, so it keeps the container's address, and the
  // container must outlive the dialog. Its result tells the dialog whether the user agreed to
  // leave.
  container.read(updateDialogProvider)(context, container,
                                      [target = &container]() { return runExitSequence(*target); });
  co_return;
}

Task<void> AppMenuBar::showAbout(ViewContext, ProviderContainer& container) {
  // Spawned, not awaited, so the command finishes while the dialog is still open.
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
  // Moves no check mark itself; that happens in updateItems when themeModeProvider reports the
  // change.
  co_await container.read(settingsProvider).setThemeMode(mode);
}

Task<void> AppMenuBar::exitApp(ProviderContainer& container) {
  // std::exit does not unwind suspended coroutines or local objects, so whatever must be saved or
  // closed has to be done inside runExitSequence.
  if (co_await runExitSequence(container)) std::exit(0);
}

// The order is note, tree state, running record, sync offer, store. The note and the record are
// written before the check for pending changes, and the store closes after the last step that
// needs it. Each false return comes before that close, so a cancelled exit leaves the program
// usable.
Task<bool> AppMenuBar::runExitSequence(ProviderContainer& container) {
  // A note that cannot be written stops the exit: leaving without it is
  // the user's choice, never a silent one.
  while (EditorFlush flush = container.read(editorFlushProvider)) {
    std::string title;
    std::string reason;
    // C++ forbids co_await inside a catch handler, so the handlers just copy out the texts and the
    // prompt follows below. A successful flush leaves the loop at once.
    try {
      co_await flush();
      break;
    } catch (const NoteSaveException& failure) {
      title = failure.taskTitle();
      reason = failure.what();
    } catch (const std::exception& failure) {
      reason = failure.what();
    }
    // With the title "Plan" and the reason "disk full" this reads "The note of Plan could not be
    // saved: disk full".
    const std::string message =
        "The note of " + (title.empty() ? std::string("the open task") : title) + " could not be saved: " + reason;
    const UnsavedNoteChoice choice = co_await promptUnsavedNoteOnExit(message);
    if (choice == UnsavedNoteChoice::cancel) co_return false;
    // Quit goes on without the note. Retry falls through to the loop head, which reads the flush
    // hook afresh; if the hook is gone by then, the loop ends.
    if (choice == UnsavedNoteChoice::quit) break;
  }
  if (std::shared_ptr<TaskTreeController> tree = container.read(taskTreeControllerProvider)) {
    // A failure is dropped here: a lost tree state does not hold up the exit.
    try {
      // Awaited: a save only scheduled could be lost to a quick quit.
      co_await tree->persistUiState();
    } catch (...) {
    }
  }
  // Cancelling here ends the sequence with the store still open.
  if (!co_await stopTrackingOrAsk(container, "Quit anyway")) co_return false;

  try {
    std::shared_ptr<const AppSettings> settings = container.read(settingsProvider).settings();
    std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
    // The tests short-circuit, so the store is asked for pending changes only when both settings
    // are on and a service exists.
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
  // With no window to ask in, the exit goes on without syncing. The two prompts about unsaved data
  // answer cancel in the same case, since there something would be lost.
  if (!rootWindow()) co_return ExitSyncChoice::discard;
  // The values are positive because GTK's built-in responses are negative. Closing the dialog by
  // other means therefore matches no button and falls to the default, cancel.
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
  // Enter retries the save, the one answer that neither loses the text nor gives up the exit.
  dialog.set_default_response(kRetry);
  int response = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false});
  switch (response) {
    case kRetry: co_return UnsavedNoteChoice::retry;
    case kQuit: co_return UnsavedNoteChoice::quit;
    default: co_return UnsavedNoteChoice::cancel;
  }
}

// Shares the note prompt's result type but never returns retry: quit stands for going on with
// whatever goOnLabel names, and every other response counts as cancel.
Task<UnsavedNoteChoice> AppMenuBar::promptUnsavedTimeRecord(std::string message, std::string goOnLabel) {
  if (!rootWindow()) co_return UnsavedNoteChoice::cancel;
  enum Response { kCancel = 1, kGoOn = 2 };
  Gtk::Dialog dialog("Time record not saved", true);
  Gtk::Label text(message);
  packDialogMessage(dialog, text);
  dialog.add_button("Cancel", kCancel);
  dialog.add_button(goOnLabel, kGoOn)->get_style_context()->add_class("destructive-action");
  // Enter cancels here, so going on without the record takes a deliberate choice.
  dialog.set_default_response(kCancel);
  const int response = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false});
  co_return response == kGoOn ? UnsavedNoteChoice::quit : UnsavedNoteChoice::cancel;
}

// A record left open would count on through the time the file is closed:
// leaving it so is the user's choice. Cancel keeps it tracked, so its stop
// can be tried again once the disk takes writes.
Task<bool> AppMenuBar::stopTrackingOrAsk(ProviderContainer& container, std::string goOnLabel) {
  // The snapshot must be taken first, because stopActiveTracking clears the tracking state even
  // when the save fails.
  const RunningRecord running = runningRecordOf(container);
  std::optional<std::string> failure;
  try {
    co_await stopActiveTracking(container);
  } catch (const std::exception& error) {
    // Only the wording is kept, since the prompt has to be awaited outside the handler.
    failure = failureInWords(error);
  }
  if (!failure) co_return true;
  if (co_await promptUnsavedTimeRecord("The running time record could not be saved: " + *failure,
                                       std::move(goOnLabel)) == UnsavedNoteChoice::quit) {
    co_return true;
  }
  // Puts the snapshot back only if nothing is tracked now, so a record started in the meantime is
  // not overwritten.
  if (!runningRecordOf(container).taskId) container.controller(activeTrackingProvider).value(running);
  co_return false;
}

Task<void> AppMenuBar::stopActiveTracking(ProviderContainer& container) {
  // The exception is held back so that the tracking state is cleared on success and failure alike,
  // and is then rethrown for the caller. With nothing tracked, only the clearing happens.
  std::exception_ptr failure;
  if (container.read(activeTrackingProvider).taskId) {
    try {
      co_await finalizeActiveTimeRecord(container);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  clearActiveTrackingState(container);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qiv
