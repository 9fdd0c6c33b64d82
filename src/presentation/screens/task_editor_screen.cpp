/*
 * Keeps one page in step with the selected task. Changes of selection, open database and tracked
 * record arrive through listeners. onSelectionChanged turns the first two into taskId_, which is
 * none when nothing is selected or no database is open, and the title bar and tab captions are
 * derived from it. The note editor is created once and survives a change of task, while the
 * contents of the Time and Files tabs are built for one id and replaced when it changes.
 */
#include "presentation/screens/task_editor_screen.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/image.h>

#include <algorithm>

#include "core/async/spawn.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/attachments/attachments_panel.h"
#include "presentation/widgets/task_editor/task_editor_panel.h"
#include "presentation/widgets/time_tracking/time_stats_panel.h"
#include "presentation/widgets/time_tracking/timeline_view.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"

namespace qiv {

// An out-of-range tab is clamped before use: 7 becomes 2 and -1 becomes 0. The closing call of
// onSelectionChanged fills the tabs from the current state, without waiting for a listener to
// report a change.
TaskEditorScreen::TaskEditorScreen(ProviderContainer& container, int initialTab)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      initialTab_(std::clamp(initialTab, kNotesTab, kFilesTab)),
      titleBar_(Gtk::ORIENTATION_HORIZONTAL, 6),
      notesCaption_("Notes"),
      timeCaption_("Time"),
      filesCaption_("Files"),
      timeTab_(Gtk::ORIENTATION_VERTICAL),
      filesTab_(Gtk::ORIENTATION_VERTICAL) {
  backButton_.set_image_from_icon_name("go-previous-symbolic");
  backButton_.set_tooltip_text("Back");
  backButton_.set_relief(Gtk::RELIEF_NONE);
  backButton_.signal_clicked().connect([this] { back_.emit(); });
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_xalign(0);
  trackButton_.set_relief(Gtk::RELIEF_NONE);
  trackButton_.signal_clicked().connect([this] {
    // The id is read at the click, so this one handler serves whichever task is selected then.
    if (taskId_) spawn(toggleTracking(container_, *taskId_));
  });
  titleBar_.set_size_request(-1, 48);
  titleBar_.pack_start(backButton_, Gtk::PACK_SHRINK);
  titleBar_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  titleBar_.pack_start(trackButton_, Gtk::PACK_SHRINK);
  pack_start(titleBar_, Gtk::PACK_SHRINK);

  for (Gtk::Label* caption : {&notesCaption_, &timeCaption_, &filesCaption_}) caption->set_ellipsize(Pango::ELLIPSIZE_END);
  // Notebook pages stay alive while another tab shows: the note keeps its
  // caret and unsaved text.
  tabs_.append_page(*Gtk::make_managed<TaskEditorPanel>(container_), notesCaption_);
  tabs_.append_page(timeTab_, timeCaption_);
  tabs_.append_page(filesTab_, filesCaption_);
  tabs_.set_show_border(false);
  pack_start(tabs_, Gtk::PACK_EXPAND_WIDGET);

  // A database change takes the same path as a selection change, because a selected id counts only
  // while a database is open. A tracking change touches nothing but the title bar.
  watches_.push_back(container_.listen(selectedTaskIdProvider, [this] { onSelectionChanged(); }));
  watches_.push_back(container_.listen(activeTrackingProvider, [this] { updateTitleBar(); }));
  watches_.push_back(container_.listen(databaseProvider, [this] { onSelectionChanged(); }));
  show_all_children();
  onSelectionChanged();
  // Stays after show_all_children: a GtkNotebook refuses to switch to a page whose child is not
  // visible.
  tabs_.set_current_page(initialTab_);
}

TaskEditorScreen::~TaskEditorScreen() {
  // The listeners capture this, and a sigc::connection does not disconnect when it is destroyed,
  // so a later change would call into a dead page.
  for (sigc::connection& c : watches_) c.disconnect();
}

void TaskEditorScreen::onSelectionChanged() {
  std::optional<std::int64_t> id = container_.read(selectedTaskIdProvider);
  if (!container_.read(databaseProvider)) id.reset();
  // The empty-tab test covers the first run. With nothing selected, none equals none and would
  // look unchanged, yet the tabs still need their placeholder. After a rebuild the Time tab has at
  // least one child, so from then on the id alone decides.
  const bool changed = id != taskId_ || (timeTab_.get_children().empty());
  taskId_ = id;
  if (changed) {
    // The old watch goes even when no id follows, so the page stops following a task it no longer
    // shows.
    titleWatch_.reset();
    if (id) titleWatch_ = container_.watch(taskByIdProvider, *id, [this] { updateTitleBar(); });
  }
  updateTitleBar();
  if (changed) rebuildTaskTabs();
}

// Runs on selection, task and tracking changes alike and recomputes everything from the providers.
// The title stays "Task" while the task loads, when it has no value, and when its title is empty.
void TaskEditorScreen::updateTitleBar() {
  std::string title = "Task";
  if (taskId_) {
    const AsyncValue<std::optional<domain::Task>> task = container_.read(taskByIdProvider, *taskId_);
    if (task.hasValue() && task.value() && !task.value()->title.empty()) title = task.value()->title;
  }
  title_.set_text(title);
  showWhen(trackButton_, taskId_.has_value());
  // The leading taskId_ test matters: with no selection and nothing tracked, the two empty
  // optionals would compare equal and the button would show as tracking.
  const bool tracking = taskId_ && container_.read(activeTrackingProvider).taskId == taskId_;
  trackButton_.set_image_from_icon_name(tracking ? "media-playback-stop-symbolic" : "media-playback-start-symbolic");
  trackButton_.set_tooltip_text(tracking ? "Stop tracking" : "Start tracking");
  if (tracking) trackButton_.get_style_context()->add_class("qiv-error"); else trackButton_.get_style_context()->remove_class("qiv-error");
}

// A count of 3 gives "Files (3)". Zero, a count not yet known and no selected task give plain
// "Files".
void TaskEditorScreen::updateFilesCaption() {
  std::string caption = "Files";
  if (taskId_) {
    const AsyncValue<std::int64_t> count = container_.read(attachmentCountProvider, *taskId_);
    if (count.hasValue() && count.value() > 0) caption = "Files (" + std::to_string(count.value()) + ")";
  }
  filesCaption_.set_text(caption);
}

// get_children returns a list of its own, so removing while looping is sound. Each tab must end up
// with a child, since onSelectionChanged reads an empty Time tab as not yet built.
void TaskEditorScreen::rebuildTaskTabs() {
  for (Gtk::Widget* child : timeTab_.get_children()) timeTab_.remove(*child);
  for (Gtk::Widget* child : filesTab_.get_children()) filesTab_.remove(*child);
  countWatch_.reset();
  if (!taskId_) {
    // A widget has one parent, so each tab gets its own label.
    for (Gtk::Box* tab : {&timeTab_, &filesTab_}) {
      auto* none = Gtk::make_managed<Gtk::Label>("No task selected.");
      none->get_style_context()->add_class("dim-label");
      tab->pack_start(*none, Gtk::PACK_EXPAND_WIDGET);
      tab->show_all();
    }
    updateFilesCaption();
    return;
  }
  const std::int64_t id = *taskId_;
  timeTab_.pack_start(*Gtk::make_managed<TimeStatsPanel>(container_, id), Gtk::PACK_SHRINK);
  timeTab_.pack_start(*Gtk::make_managed<TimelineView>(container_, id, domain::TimeLine{}, nullptr, /*compact=*/true),
                     Gtk::PACK_EXPAND_WIDGET);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  header->set_border_width(6);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("mail-attachment-symbolic", Gtk::ICON_SIZE_BUTTON);
  auto* label = Gtk::make_managed<Gtk::Label>("Attachments");
  label->set_xalign(0);
  auto* add = Gtk::make_managed<Gtk::Button>("Add");
  add->set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  add->set_always_show_image(true);
  // Unlike the tracking button, this one keeps the id it was built with. The header is replaced
  // along with the task, so the two stay matched.
  add->signal_clicked().connect([this, id] { spawn(addAttachments(container_, id)); });
  header->pack_start(*icon, Gtk::PACK_SHRINK);
  header->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  header->pack_start(*add, Gtk::PACK_SHRINK);
  filesTab_.pack_start(*header, Gtk::PACK_SHRINK);
  filesTab_.pack_start(*Gtk::make_managed<AttachmentsPanel>(container_, id, /*fill=*/true), Gtk::PACK_EXPAND_WIDGET);
  countWatch_ = container_.watch(attachmentCountProvider, id, [this] { updateFilesCaption(); });
  updateFilesCaption();
  // These children were added after the constructor's show_all_children, so they must be shown
  // here.
  timeTab_.show_all();
  filesTab_.show_all();
}

}  // namespace qiv
