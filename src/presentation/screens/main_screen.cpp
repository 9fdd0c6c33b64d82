/*
 * Shows the open database in one of two layouts, swaps them as the window's width changes, and can
 * lay a task page over either. The constructor wires commands, services and provider watches, then
 * builds a first layout; showLayout is where layouts are replaced, and it resets the pointers into
 * the old one. The first draw starts a chain that reports a leftover import, restores a running
 * time record and then syncs, and a new write service repeats the first two steps. Member
 * coroutines that suspend take a token from lifetime_ first and test it before touching members
 * again, because the screen can be destroyed meanwhile.
 */
#include "presentation/screens/main_screen.h"

#include <glibmm/datetime.h>
#include <glibmm/main.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "core/async/next_idle.h"
#include "core/constants/settings_keys.h"
#include "presentation/widgets/compact_layout.h"
#include "core/async/spawn.h"
#include "data/database/sql_error.h"
#include "data/services/task_write_service.h"
#include "data/sync/sync_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/mcp_providers.h"
#include "platform/preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/screens/task_editor_screen.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/menu_title_bar.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/view_context.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/command_group.h"
#include "presentation/widgets/command_table.h"
#include "presentation/widgets/compact_app_bar.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/sync_progress_dialog.h"
#include "presentation/widgets/search/search_panel.h"
#include "presentation/widgets/split_panes.h"
#include "presentation/widgets/status_bar.h"
#include "presentation/widgets/task_editor/task_editor_panel.h"
#include "presentation/widgets/time_tracking/time_section_slot.h"
#include "presentation/widgets/task_tree/task_tree_panel.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/root_window.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

MainScreen::MainScreen(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container) {
  // A Gtk::Box does not accept the focus by default, and on_map gives it to the screen so that
  // shortcuts work before anything is clicked.
  set_can_focus(true);
  // The tree pane is as wide as the user last left it.
  if (const std::shared_ptr<PreferencesStore>& store = container_.read(preferencesStoreProvider)) {
    // NaN would pass through std::clamp unchanged, since comparisons with it are false, so the
    // stored number must be finite before it is brought into range.
    if (std::optional<double> width = store->getDouble(settings_keys::kTreePaneWidth); width && std::isfinite(*width)) {
      treePaneWidth_ = std::clamp(*width, SplitPanes::kMinLeadingWidth, SplitPanes::kMaxLeadingWidth);
    }
  }
  // handleGlobalKeyEvent activates "sync-shortcut" by this name, so the two strings must stay
  // equal. The handler leads to triggerSyncShortcut, which refuses a second run while one is
  // going.
  commands_ = std::make_unique<CommandGroup>(
      *this, container_, CommandGroup::OwnHandlers{{"sync-shortcut", [this] { spawn(triggerSyncShortcut()); }}});
  // Must exist before a compact layout is built, because buildCompact hands it to the app bar. It
  // is built once and reused by later compact layouts.
  compactMenu_ = buildCompactMenu();

  for (const BackgroundServiceProvider* service :
       {&syncPendingWatcherProvider, &autoSyncSchedulerProvider, &mcpServerListenerProvider}) {
    // The subscriptions are kept in services_, so the services are held for as long as the screen
    // exists.
    services_.push_back(keepServiceAlive(container_, *service));
  }
  // The write service is rebuilt for each opened file; following it rather
  // than the store means the restore never reads through the service of
  // the file just closed, whichever listener the switch tells first.
  watches_.push_back(container_.listen(taskWriteServiceProvider, [this] {
    // The write service can also change while no database is open; there is nothing to report or
    // restore then. Both calls below do nothing while the screen is unmapped, and afterFirstFrame
    // makes them again once it has been drawn.
    if (container_.read(databaseProvider)) {
      reportUnfinishedImport();
      spawn(resumeActiveTracking());
    }
  }));
  watches_.push_back(container_.listen(searchVisibleProvider, [this] { updateSearchPanel(); }));
  watches_.push_back(container_.listen(currentDatabaseFileNameProvider, [this] {
    // The wide layout has no app bar. A name that changes meanwhile is not lost, since
    // buildCompact reads the current one.
    if (appBar_) appBar_->setTitle(container_.read(currentDatabaseFileNameProvider));
  }));
  // The box has no window yet, so its width cannot be judged. Wide is the starting point, and
  // on_hierarchy_changed chooses again once there is a window.
  showLayout(false);
}

MainScreen::~MainScreen() {
  // A sigc::connection does not disconnect when it is destroyed, and the slots behind these hold
  // this screen's address, so each must be cut here.
  for (sigc::connection& c : watches_) c.disconnect();
  globalKeyPress_.disconnect();
  globalKeyRelease_.disconnect();
  focusLeft_.disconnect();
  pendingLayout_.disconnect();
}

Glib::RefPtr<Gio::Menu> MainScreen::buildCompactMenu() {
  auto menu = Gio::Menu::create();
  for (const std::vector<const char*>& names : compactMenuLayout()) {
    auto section = Gio::Menu::create();
    for (const char* name : names) {
      // The result is dereferenced at once, so each name in compactMenuLayout must be one that
      // findCommand knows.
      const Command& command = *findCommand(name);
      // The compact label is preferred where a command has one. The action name joins group and
      // command with a dot, as in "main.sync-now".
      section->append(command.compactLabel ? command.compactLabel : command.label,
                      std::string(kCommandGroupName) + "." + command.name);
    }
    menu->append_section(section);
  }
  return menu;
}

bool MainScreen::windowIsCompact() const {
  const Gtk::Widget* toplevel = get_toplevel();
  // get_toplevel gives the topmost ancestor even when that is no window. Without a window the
  // present layout is reported, or wide before the first, so a detached screen does not switch.
  if (!toplevel || !toplevel->get_is_toplevel()) return compact_.value_or(false);
  return isCompactLayout(*this);
}

void MainScreen::showLayout(bool compact) {
  // An empty compact_ equals neither true nor false, so the first call builds a layout whatever it
  // is asked for. Later calls with the same value stop here and keep the widgets and their state.
  if (compact_ == compact) return;
  compact_ = compact;
  if (layout_) remove(*layout_);  // managed: the old layout goes with it
  // Both pointed into the layout just removed. The builders set them again, except that buildWide
  // leaves appBar_ null, which the rest of the class reads as "no app bar".
  searchSlot_ = nullptr;
  appBar_ = nullptr;
  layout_ = compact ? buildCompact() : buildWide();
  pack_start(*layout_, Gtk::PACK_EXPAND_WIDGET);
  // With a task page open, pack_start puts the new layout after it; index 0 restores the order of
  // layout first, page second.
  reorder_child(*layout_, 0);
  // The new layout starts with an empty search slot, so a search that was showing needs its panel
  // made again.
  updateSearchPanel();
  layout_->show_all();
  // show_all has just made the layout visible, which would put it beside an open task page.
  // popTaskPage shows it again.
  if (taskPage_) layout_->hide();
}

Gtk::Widget* MainScreen::buildWide() {
  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  root->pack_start(*Gtk::make_managed<MenuTitleBar>(container_), Gtk::PACK_SHRINK);
  searchSlot_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  root->pack_start(*searchSlot_, Gtk::PACK_SHRINK);
  auto* editorColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  editorColumn->pack_start(*Gtk::make_managed<TaskEditorPanel>(container_), Gtk::PACK_EXPAND_WIDGET);
  editorColumn->pack_start(*Gtk::make_managed<TimeSectionSlot>(container_), Gtk::PACK_SHRINK);
  auto* panes = Gtk::make_managed<SplitPanes>(*Gtk::make_managed<TaskTreePanel>(container_), *editorColumn,
                                              treePaneWidth_);
  // Kept at each step of a drag, so that a wide layout rebuilt after a spell in the compact one
  // starts with the same width.
  panes->signalLeadingWidthChanged().connect([this](double width) { treePaneWidth_ = width; });
  // Written once a drag ends, not at every step of it: the store writes its
  // file on every change.
  panes->signalLeadingWidthSettled().connect([this](double width) {
    if (const std::shared_ptr<PreferencesStore>& store = container_.read(preferencesStoreProvider)) {
      store->setDouble(settings_keys::kTreePaneWidth, width);
    }
  });
  root->pack_start(*panes, Gtk::PACK_EXPAND_WIDGET);
  auto* status = Gtk::make_managed<StatusBar>(container_, StatusBar::Layout::wide);
  status->signalOpenTaskDetails().connect(sigc::mem_fun(*this, &MainScreen::pushTaskPage));
  root->pack_start(*status, Gtk::PACK_SHRINK);
  return root;
}

Gtk::Widget* MainScreen::buildCompact() {
  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  appBar_ = Gtk::make_managed<CompactAppBar>(compactMenu_);
  appBar_->setTitle(container_.read(currentDatabaseFileNameProvider));
  root->pack_start(*appBar_, Gtk::PACK_SHRINK);
  searchSlot_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  root->pack_start(*searchSlot_, Gtk::PACK_SHRINK);
  auto* outline = Gtk::make_managed<TaskTreePanel>(container_);
  // This layout has no editor column, so opening a task lays the task page over the outline
  // instead.
  outline->signalOpenTask().connect([this] { pushTaskPage(TaskEditorScreen::kNotesTab); });
  root->pack_start(*outline, Gtk::PACK_EXPAND_WIDGET);
  auto* status = Gtk::make_managed<StatusBar>(container_, StatusBar::Layout::compact);
  status->signalOpenTaskDetails().connect(sigc::mem_fun(*this, &MainScreen::pushTaskPage));
  root->pack_start(*status, Gtk::PACK_SHRINK);
  return root;
}

// Brings the slot into line with searchVisibleProvider and can be called at any time: a panel that
// is already there is kept, and hiding an empty slot does nothing. Removing the managed panel
// destroys it, so the next search starts with a new one.
void MainScreen::updateSearchPanel() {
  const bool visible = container_.read(searchVisibleProvider);
  if (appBar_) appBar_->setSearchShown(visible);
  if (!searchSlot_) return;
  const std::vector<Gtk::Widget*> children = searchSlot_->get_children();
  if (visible && children.empty()) {
    auto* panel = Gtk::make_managed<SearchPanel>(container_);
    panel->signalOpenTask().connect([this](std::int64_t) {
      // In the wide layout the editor already stands beside the outline, so no page is needed.
      if (compact_.value_or(false)) pushTaskPage(TaskEditorScreen::kNotesTab);
    });
    searchSlot_->pack_start(*panel, Gtk::PACK_SHRINK);
    panel->show();
  } else if (!visible) {
    for (Gtk::Widget* child : children) searchSlot_->remove(*child);
  }
}

void MainScreen::pushTaskPage(int tab) {
  // At most one task page exists: an open one is removed first, even when it is on the same tab.
  popTaskPage();
  auto* page = Gtk::make_managed<TaskEditorScreen>(container_, tab);
  // track_obj ties the delayed call to the screen, so it is dropped if the screen is destroyed
  // before the loop is idle.
  page->signalBack().connect([this] {
    // Not inside the page's own click handler: the page goes with it.
    connectIdleOnce(sigc::track_obj([this] { popTaskPage(); }, *this));
  });
  taskPage_ = page;
  pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
  if (layout_) layout_->hide();
  page->show();
}

void MainScreen::popTaskPage() {
  if (!taskPage_) return;
  // taskPage_ is cleared before the removal destroys the managed page, so code that runs during
  // the removal does not see a dying page.
  remove(*std::exchange(taskPage_, nullptr));
  if (layout_) layout_->show();
}

void MainScreen::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // One pending switch is enough for a burst of allocations, because the callback measures again.
  // If the window is narrowed and widened back before it runs, showLayout finds compact_ still
  // matching and rebuilds nothing.
  if (windowIsCompact() == compact_ || pendingLayout_.connected()) return;
  // The hierarchy cannot change inside an allocation: switch right after.
  pendingLayout_ = connectIdle(
      [this] {
        showLayout(windowIsCompact());
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

void MainScreen::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  // These belong to the window the screen was in before. Left connected, they would deliver keys
  // from a window it is no longer part of, or deliver them twice after a return.
  globalKeyPress_.disconnect();
  globalKeyRelease_.disconnect();
  focusLeft_.disconnect();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window) return;
  // Before the window's own handling, so F5 acts wherever the focus is.
  globalKeyPress_ = window->signal_key_press_event().connect(sigc::mem_fun(*this, &MainScreen::handleGlobalKeyEvent),
                                                             false);
  globalKeyRelease_ =
      window->signal_key_release_event().connect(sigc::mem_fun(*this, &MainScreen::handleGlobalKeyEvent), false);
  // The release of F5 goes to whichever window has the focus by then. Without this reset f5Down_
  // would stay true and the next real press would pass for a repeat.
  focusLeft_ = window->signal_focus_out_event().connect([this](GdkEventFocus*) {
    f5Down_ = false;
    return false;
  });
  // The first moment at which the window's width can decide the layout.
  showLayout(windowIsCompact());
}

void MainScreen::on_map() {
  Gtk::Box::on_map();
  // Done on the first mapping alone; later ones leave the focus where the user put it.
  if (!focusTaken_) {
    focusTaken_ = true;
    grab_focus();
  }
}

bool MainScreen::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const bool handled = Gtk::Box::on_draw(cr);
  // The first draw marks the first frame. The work waits for an idle loop because it can open
  // dialogs and change widgets, which does not belong inside drawing.
  if (!firstFrameSeen_) {
    firstFrameSeen_ = true;
    connectIdleOnce(sigc::track_obj([this] { spawn(afterFirstFrame()); }, *this));
  }
  return handled;
}

// A key press climbs from the focused widget towards the window until something handles it, so a
// text field inside the screen gets its keys before the shortcuts do.
bool MainScreen::on_key_press_event(GdkEventKey* event) {
  return runShortcut(*event) || Gtk::Box::on_key_press_event(event);
}

bool MainScreen::runShortcut(const GdkEventKey& event) { return commands_->activateShortcut(event); }

// Serves both presses and releases and runs before the window's own handler; true stops the event
// there, false lets it go on.
bool MainScreen::handleGlobalKeyEvent(GdkEventKey* event) {
  if (event->keyval != GDK_KEY_F5) {
    // A focused widget that hides itself (a button that closes its bar, a
    // row that is deleted) leaves the window with no focus, and key presses
    // would then reach no widget: the screen's shortcuts still act.
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    return event->type == GDK_KEY_PRESS && window != nullptr && window->get_focus() == nullptr && isShown() &&
           runShortcut(*event);
  }
  if (event->type == GDK_KEY_RELEASE) {
    f5Down_ = false;
    return false;
  }
  if (event->type != GDK_KEY_PRESS) return false;
  // Holding F5 sends several presses: the first finds false and syncs, the others find true and
  // stop at the next line until a release clears the flag. It is set before Shift is tested, so
  // letting go of Shift while F5 stays down does not start a sync.
  const bool repeat = std::exchange(f5Down_, true);
  if (repeat || (event->state & GDK_SHIFT_MASK)) return false;
  commands_->actions()->activate_action("sync-shortcut");
  return true;
}

// Still true while a task page covers the layout, since the page is a child of this box.
bool MainScreen::isShown() const { return get_mapped(); }

Task<void> MainScreen::triggerSyncShortcut() {
  if (!isShown() || syncShortcutRunning_) co_return;
  LifetimeToken alive = lifetime_.token();
  syncShortcutRunning_ = true;
  // The flag is cleared on success and on failure, or one failed sync would disable the shortcut
  // for the rest of the screen's life. The screen may be gone after the wait, hence the token.
  try {
    co_await AppMenuBar::syncNow(*this, container_);
  } catch (...) {
    if (alive.alive()) syncShortcutRunning_ = false;
    throw;
  }
  if (alive.alive()) syncShortcutRunning_ = false;
}

Task<void> MainScreen::resumeActiveTracking() {
  if (!isShown()) co_return;
  std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider);
  // A record already tracked in memory wins over the stored one, so calling this again does not
  // overwrite it.
  if (!writes || container_.read(activeTrackingProvider).taskId) co_return;
  RunningRecord running = writes->storedRunningRecord();
  if (!running.taskId) co_return;
  container_.controller(activeTrackingProvider).value(std::move(running));
  // Started here and still open: the last session ended without writing
  // its end (a disk that refused it, a crash). Counting on would add the
  // whole time qiv was closed; ending it is offered, not imposed.
  const RunningRecord resumed = container_.read(activeTrackingProvider);
  if (const std::optional<Instant> lastActivity = writes->lastActivityOfRecordStartedHere(resumed)) {
    // Spawned rather than awaited: afterFirstFrame waits for this coroutine, and the sync on start
    // should not hang on the user's answer.
    spawn(offerToEndLeftRecord(container_, resumed, writes->taskTitle(*resumed.taskId), *lastActivity));
  }
}

// Record and title are taken by value because they must outlast the caller, which goes on without
// waiting for the dialog.
Task<void> MainScreen::offerToEndLeftRecord(ProviderContainer& container, RunningRecord record, std::string taskTitle,
                                            Instant end) {
  std::shared_ptr<TaskWriteService> writes = container.read(taskWriteServiceProvider);
  if (!writes || !rootWindow()) co_return;
  // With an argument, create_now_utc takes Unix seconds rather than the current time. The cast
  // drops fractions of a second, and the text shows minutes.
  const Glib::DateTime local =
      Glib::DateTime::create_now_utc(std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count())
          .to_local();
  const std::string when = local.format("%a %e %b, %H:%M");
  // GTK's own responses, such as the one for a closed window, are negative, so positive numbers
  // cannot be mistaken for them.
  enum Response { kKeep = 1, kEnd = 2 };
  Gtk::Dialog dialog("Time record left running", true);
  Gtk::Label text("The time record of \u201c" + (taskTitle.empty() ? std::string("Untitled") : taskTitle) +
                  "\u201d was still running when qiv was last closed: its end was not saved. End it at the last "
                  "change made here (" + when + "), or keep it running?");
  packDialogMessage(dialog, text);
  dialog.add_button("Keep running", kKeep);
  dialog.add_button("End at " + local.format("%H:%M"), kEnd)->get_style_context()->add_class("suggested-action");
  dialog.set_default_response(kEnd);
  // Anything but the end button, closing the dialog included, leaves the record running.
  if (co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = false}) != kEnd) co_return;
  const RunningRecord tracked = container.read(activeTrackingProvider);
  // Stopped meanwhile, or another file opened: the offer no longer stands.
  if (tracked.recordId != record.recordId || container.read(taskWriteServiceProvider) != writes) co_return;
  try {
    writes->closeRunningRecord(tracked, end);
  } catch (const std::exception& failure) {
    MessageBar::show(ViewContext::ofRootWindow(), "The time record could not be ended: " + failureInWords(failure),
                     MessageKind::failure);
    co_return;
  }
  // Reached after the end has been stored. On failure the record stays tracked, so the display
  // agrees with the file.
  clearActiveTrackingState(container);
}

Task<void> MainScreen::autoSyncOnStart() {
  if (!isShown()) co_return;
  SettingsNotifier& notifier = container_.read(settingsProvider);
  // Tested before the wait so that secrets are not loaded for a sync nobody wants, and tested
  // again after it because the settings can change meanwhile.
  if (!notifier.settings()->syncEnabled || !notifier.settings()->syncOnStart) co_return;
  LifetimeToken alive = lifetime_.token();
  co_await notifier.loadSecrets();  // the relay password
  if (!alive.alive() || !isShown()) co_return;
  const std::shared_ptr<const AppSettings> settings = notifier.settings();
  if (!settings->syncEnabled || !settings->syncOnStart) co_return;
  const std::shared_ptr<SyncService> service = container_.read(syncServiceProvider);
  // Without a relay client there is nothing to sync with at start, so no progress dialog appears
  // either.
  if (!service || !service->hasRelayClient()) co_return;
  container_.read(syncProgressDialogProvider)(*this, container_, true);
  co_await runSyncWithProgress(container_);
}

// Called after the first frame and again for each new write service, so a file opened later in the
// same screen is covered too.
void MainScreen::reportUnfinishedImport() {
  QivDatabase* database = container_.read(databaseProvider);
  if (!database || !isShown()) return;
  if (const std::optional<std::string> cause = database->unfinishedImportLeft()) {
    MessageBar::show(ViewContext::ofRootWindow(),
                     "The tasks of a failed import could not be removed at opening; they stay, not synced, until "
                     "the file is next opened with room on its disk.\n" + *cause,
                     MessageKind::failure);
  }
}

Task<void> MainScreen::afterFirstFrame() {
  LifetimeToken alive = lifetime_.token();
  reportUnfinishedImport();
  co_await resumeActiveTracking();
  // Each step checks for itself whether the screen is shown, but calling the next one needs a
  // screen that still exists.
  if (!alive.alive()) co_return;
  co_await autoSyncOnStart();
}

}  // namespace qiv
