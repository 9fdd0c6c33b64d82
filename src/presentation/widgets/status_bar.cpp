/*
 * Builds the status bar afresh from provider values instead of updating its parts. A change of any
 * watched provider queues one idle rebuild, which removes the old children and packs the paths,
 * the modified mark, the selected task's controls and the sync state. Only the time chip changes
 * between rebuilds: a one-second timer renews its text through timeChip_ while the selected task
 * is the tracked one, so that pointer has to be cleared before the chip is deleted. Clicks write
 * to providers, emit openTaskDetails_ or spawn a command.
 */
#include "presentation/widgets/status_bar.h"

#include <glib.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <chrono>
#include <exception>
#include <filesystem>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/duration_formatter.h"
#include "core/utils/instant.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/raster_symbolic_image.h"
#include "presentation/widgets/status_bar/bar_button.h"
#include "presentation/widgets/status_bar/bar_separator.h"
#include "presentation/widgets/status_bar/path_text.h"
#include "presentation/widgets/status_bar/status_chip.h"
#include "presentation/widgets/status_bar/sync_indicator.h"
#include "presentation/widgets/task_page_tabs.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/time_tracking/time_tracking_dialogs.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"
#include "presentation/widgets/widget_styles.h"

namespace qiv {

namespace {

constexpr const char* kPathSeparator = " > ";

// Joins the first `count` parts, which must not exceed the size of the list. For A, B, C a count
// of 2 gives "A > B", and 0 gives an empty text.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += kPathSeparator;
    text += parts[i];
  }
  return text;
}

Instant now() { return instantNow(); }

}  // namespace

StatusBar::StatusBar(ProviderContainer& container, Layout layout)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), container_(container), layout_(layout) {
  installWidgetStyles();
  get_style_context()->add_class("qiv-status-bar");
  auto later = [this] { scheduleRebuild(); };
  // Whether the timer should run depends on both the selection and the tracked task, so this
  // listener and the next one each decide it again.
  watches_.push_back(container_.listen(selectedTaskIdProvider, [this] {
    followSelection();
    updateTickTimer();
    scheduleRebuild();
  }));
  watches_.push_back(container_.listen(activeTrackingProvider, [this] {
    updateTickTimer();
    scheduleRebuild();
  }));
  watches_.push_back(container_.listen(syncStatusProvider, later));
  watches_.push_back(container_.listen(currentDatabasePathProvider, later));
  watches_.push_back(container_.listen(editorModifiedProvider, later));
  watches_.push_back(container_.listen(settingsProvider, later));
  watches_.push_back(container_.listen(timeSectionExpandedProvider, later));
  watches_.push_back(container_.listen(attachmentsSectionExpandedProvider, later));
  watches_.push_back(container_.listen(taskTreeControllerProvider, later));
  // Applies the present state directly, so the bar is already filled when the constructor returns.
  followSelection();
  updateTickTimer();
  rebuild();
}

// The watches, the idle and the timer all call back into this object, so they are cut before its
// members go.
StatusBar::~StatusBar() {
  for (sigc::connection& c : watches_) c.disconnect();
  pendingRebuild_.disconnect();
  tickTimer_.disconnect();
}

// Returns the directory with a closing separator, ready for the file name to follow: "/data/a.db"
// gives "/data/". A bare "a.db" or "./a.db" gives an empty text, and "/a.db" gives "/", where the
// separator is not doubled.
std::string StatusBar::databaseDirectory(const std::string& path) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  if (directory.empty() || directory == ".") return "";
  if (directory.back() != std::filesystem::path::preferred_separator) directory += std::filesystem::path::preferred_separator;
  return directory;
}


void StatusBar::scheduleRebuild() {
  // Deferred: the change may come from a click on a part that a rebuild
  // would destroy inside its own handler; several changes make one rebuild.
  if (pendingRebuild_.connected()) return;
  // This priority runs ahead of GTK's resizing and redrawing, so the new parts are normally in
  // place for the next frame.
  pendingRebuild_ = connectIdle(
      [this] {
        rebuild();
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

// Stops the timer in any case and starts it again only for a selected task that is being tracked.
// The selection is tested on its own first, since an empty optional compares equal to another
// empty one.
void StatusBar::updateTickTimer() {
  tickTimer_.disconnect();
  const std::optional<std::int64_t> selected = container_.read(selectedTaskIdProvider);
  if (selected && selected == container_.read(activeTrackingProvider).taskId) {
    tickTimer_ = startTimer(std::chrono::milliseconds(1000), sigc::mem_fun(*this, &StatusBar::tick));
  }
}

// Renews only the chip's text, which spares a rebuild each second. The chip is null while no task
// is selected, and returning true keeps the timer going.
bool StatusBar::tick() {
  if (timeChip_) timeChip_->setValue(timeTodayText());
  return true;
}


// Shared by buildTaskSections and tick(), so the chip keeps one format whether it was just built
// or only renewed.
std::string StatusBar::timeTodayText() {
  const bool showSeconds = container_.read(settingsProvider).settings()->showSeconds;
  return DurationFormatter::formatHMS(shownTimeLine().today(now()), showSeconds);
}

void StatusBar::rebuild() {
  // Needed even when the idle handler itself is the caller: its connection would still count as
  // connected, and a change arriving during the rebuild would be ignored by scheduleRebuild.
  pendingRebuild_.disconnect();
  timeChip_ = nullptr;
  for (Gtk::Widget* child : get_children()) remove(*child);  // managed: deleted on removal

  buildLeftArea();
  if (container_.read(editorModifiedProvider)) {
    auto* modified = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    modified->set_margin_start(8);
    auto* pencil = Gtk::make_managed<RasterSymbolicImage>("document-edit-symbolic", 13);
    pencil->get_style_context()->add_class("qiv-muted");
    auto* text = Gtk::make_managed<Gtk::Label>("Modified");
    text->get_style_context()->add_class("qiv-muted");
    text->get_style_context()->add_class("qiv-status-small");
    modified->pack_start(*pencil, Gtk::PACK_SHRINK);
    modified->pack_start(*text, Gtk::PACK_SHRINK);
    modified->show_all_children();
    pack_start(*modified, Gtk::PACK_SHRINK);
  }
  if (const std::optional<std::int64_t> selected = container_.read(selectedTaskIdProvider)) {
    pack_start(*Gtk::make_managed<BarSeparator>(), Gtk::PACK_SHRINK);
    buildTaskSections(*selected);
  }
  pack_start(*Gtk::make_managed<BarSeparator>(), Gtk::PACK_SHRINK);
  domain::SyncStatus shown = container_.read(syncStatusProvider);
  // Unsaved editor text turns only an idle status into pending changes; any other status is shown
  // as it is.
  if (shown == domain::SyncStatus::idle && container_.read(editorModifiedProvider)) shown = domain::SyncStatus::pendingChanges;
  pack_start(*Gtk::make_managed<SyncIndicator>(container_, shown, [this] { runSyncNow(); }), Gtk::PACK_SHRINK);
  // Each part has shown its own pieces (some stay hidden on purpose).
  for (Gtk::Widget* child : get_children()) child->show();
}

void StatusBar::buildLeftArea() {
  // Five equal columns: the database path takes two, the task path three.
  auto* left = Gtk::make_managed<Gtk::Grid>();
  left->set_column_homogeneous(true);
  left->set_hexpand(true);
  const std::optional<std::string> path = container_.read(currentDatabasePathProvider);
  // The database path needs a known path, an open database and the wide layout; without one of
  // them the task path gets the whole width.
  const bool showDatabase = path && container_.read(databaseProvider) && layout_ == Layout::wide;
  const std::vector<std::string> parts = nodePathParts(container_, container_.read(selectedTaskIdProvider));
  if (showDatabase) {
    auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    auto* database = Gtk::make_managed<PathText>(databaseDirectory(*path),
                                                 std::filesystem::path(*path).filename().string(), *path,
                                                 "drive-harddisk-symbolic");
    database->set_hexpand(true);
    cell->pack_start(*database, Gtk::PACK_EXPAND_WIDGET);
    if (!parts.empty()) cell->pack_start(*Gtk::make_managed<BarSeparator>(), Gtk::PACK_SHRINK);
    // With both paths the database takes columns 0 and 1 and the task 2 to 4. Either one alone
    // spans all five.
    left->attach(*cell, 0, 0, parts.empty() ? 5 : 2, 1);
  }
  if (!parts.empty()) {
    // The last title is passed apart from the ones above it. For Work, Plan, Draft the prefix is
    // "Work > Plan > " and the name "Draft"; a task at the top has an empty prefix. The list is
    // not empty here, so size() - 1 cannot wrap.
    std::string prefix = joined(parts, parts.size() - 1);
    if (!prefix.empty()) prefix += kPathSeparator;
    auto* task = Gtk::make_managed<PathText>(prefix, parts.back(), joined(parts, parts.size()));
    left->attach(*task, showDatabase ? 2 : 0, 0, showDatabase ? 3 : 5, 1);
  }
  left->show_all();
  // Packed even when it holds no path, because this expanding grid takes the spare width and keeps
  // the other parts at the right.
  pack_start(*left, Gtk::PACK_EXPAND_WIDGET);
}

// The click handlers below capture the task id and the expanded flags by value. They stay in step
// with what is shown because a change of the selection or of either flag queues a rebuild, which
// makes new buttons with new captures.
void StatusBar::buildTaskSections(std::int64_t taskId) {
  const bool wide = layout_ == Layout::wide;
  const bool tracked = container_.read(activeTrackingProvider).taskId == taskId;
  // The sections count as expanded only in the wide layout; elsewhere a chip never looks selected,
  // even when the provider holds true.
  const bool timeExpanded = wide && container_.read(timeSectionExpandedProvider);
  const bool filesExpanded = wide && container_.read(attachmentsSectionExpandedProvider);

  auto* timeChip = Gtk::make_managed<StatusChip>(StatusChipLook{
      .iconName = "preferences-system-time-symbolic",
      .iconClass = tracked ? "qiv-tracked" : "",
      .value = timeTodayText(),
      .selected = timeExpanded,
      .dot = tracked,
      .tooltip = !wide           ? "Time tracked today \u2014 tap to open"
                 : timeExpanded ? "Hide time tracking"
                                : "Time tracked today \u2014 click for details"});
  timeChip->signal_clicked().connect([this, wide, timeExpanded] {
    if (wide) {
      // Writes the opposite of the state this chip was built with; the listener on the provider
      // then brings the rebuild that shows it.
      container_.controller(timeSectionExpandedProvider).value(!timeExpanded);
    } else {
      openTaskDetails_.emit(kTaskTimeTab);
    }
  });
  // Kept for tick() and valid until the next rebuild removes the chip.
  timeChip_ = timeChip;
  pack_start(*timeChip, Gtk::PACK_SHRINK);

  auto* timeline = Gtk::make_managed<BarButton>("view-list-symbolic", "View timeline");
  timeline->signal_clicked().connect([this, wide, taskId] {
    if (wide) {
      // The time line is fetched at the click rather than when the button was built, so the dialog
      // opens with the current one.
      showTimelineDialog(taskId, shownTimeLine());
    } else {
      openTaskDetails_.emit(kTaskTimeTab);
    }
  });
  pack_start(*timeline, Gtk::PACK_SHRINK);

  auto* tracking = Gtk::make_managed<BarButton>(tracked ? "media-playback-stop-symbolic" : "media-playback-start-symbolic",
                                                tracked ? "Stop tracking" : "Start tracking",
                                                tracked ? "qiv-danger" : "");
  // The button does not change its own icon; the listener on activeTrackingProvider rebuilds the
  // bar when the tracked task changes.
  tracking->signal_clicked().connect([this, taskId] { toggleTrackingOf(taskId); });
  pack_start(*tracking, Gtk::PACK_SHRINK);

  pack_start(*Gtk::make_managed<BarSeparator>(), Gtk::PACK_SHRINK);

  auto* files = Gtk::make_managed<StatusChip>(StatusChipLook{
      .iconName = "mail-attachment-symbolic",
      .value = std::to_string(shownAttachmentCount(taskId)),
      .selected = filesExpanded,
      .tooltip = !wide            ? "Attachments \u2014 tap to open"
                 : filesExpanded ? "Hide attachments"
                                 : "Attachments \u2014 click to show"});
  files->signal_clicked().connect([this, wide, filesExpanded] {
    if (wide) {
      container_.controller(attachmentsSectionExpandedProvider).value(!filesExpanded);
    } else {
      openTaskDetails_.emit(kTaskFilesTab);
    }
  });
  pack_start(*files, Gtk::PACK_SHRINK);

  if (wide) {
    // The add button's room is kept while the attachments are hidden: the
    // bar's buttons sit right-aligned, and a button appearing would move
    // every one before it from under the pointer.
    auto* addSlot = Gtk::make_managed<Gtk::Stack>();
    // A homogeneous stack asks for the size of its largest page, so the empty page takes as much
    // room as the button.
    addSlot->set_homogeneous(true);
    auto* add = Gtk::make_managed<BarButton>("list-add-symbolic", "Add attachment");
    add->signal_clicked().connect([this, taskId] { addAttachmentsTo(taskId); });
    addSlot->add(*add, "add");
    addSlot->add(*Gtk::make_managed<Gtk::Box>(), "none");
    // Must come before the choice of page, since GTK lets only a child that is itself shown become
    // the visible one.
    addSlot->show_all();
    addSlot->set_visible_child(filesExpanded ? "add" : "none");
    pack_start(*addSlot, Gtk::PACK_SHRINK);
  }
}

// Climbs from the selected task through parentId to the top, then reverses the titles so the
// topmost comes first. A task "Draft" under an unnamed parent gives "(untitled)", "Draft". An
// unknown id ends the climb with what was gathered so far, and no selection or no tree gives an
// empty list. The parent links must not form a circle, or the loop would not end.
std::vector<std::string> StatusBar::nodePathParts(ProviderContainer& container, std::optional<std::int64_t> selectedId) {
  const std::shared_ptr<TaskTreeController>& controller = container.read(taskTreeControllerProvider);
  std::vector<std::string> titles;
  if (!selectedId || !controller) return titles;
  std::optional<std::int64_t> id = selectedId;
  while (id) {
    const std::optional<TaskTreeNodeInfo> node = controller->findNode(*id);
    if (!node) break;
    titles.push_back(node->title.empty() ? "(untitled)" : node->title);
    id = node->parentId;
  }
  return {titles.rbegin(), titles.rend()};
}

// Like the two functions after it, starts its coroutine and returns without waiting, so the click
// handler does not block the main loop.
void StatusBar::runSyncNow() { spawn(AppMenuBar::syncNow(*this, container_)); }

void StatusBar::toggleTrackingOf(std::int64_t taskId) { spawn(toggleTracking(container_, taskId)); }

void StatusBar::addAttachmentsTo(std::int64_t taskId) { spawn(addAttachments(container_, taskId)); }

// Does nothing when the provider holds no dialogs. The time line arrives by value and is moved on
// to the dialog.
void StatusBar::showTimelineDialog(std::int64_t taskId, domain::TimeLine timeLine) {
  const std::shared_ptr<TimeTrackingDialogs>& dialogs = container_.read(timeTrackingDialogsProvider);
  if (!dialogs) return;
  dialogs->showTimeline(*this, taskId, std::move(timeLine));
}

}  // namespace qiv
