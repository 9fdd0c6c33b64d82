/*
 * Holds the state of a report dialog and the GTK window that edits it, previews the generated
 * text, and copies or saves it. Control handlers change the state, call redraw() to bring the
 * widgets in line with it, and call scheduleGenerate(), which after a short delay starts a
 * coroutine that asks the report service for the text. The result is stored in the view and shown
 * by another redraw(). Coroutines can outlive the view, so after a wait they test a lifetime token
 * before they touch it. The widgets have to be built before the first redraw().
 */
#include "presentation/widgets/dialogs/time_report_dialog.h"
#include "presentation/widgets/shown_by_state.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/dialog.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/textview.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>

#include "presentation/widgets/compact_layout.h"
#include "presentation/widgets/root_window.h"
#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/utils/duration_formatter.h"
#include "data/services/time_report_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/dialogs/date_time_pickers.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/time_tracking/time_tracking_styles.h"

namespace qiv {

// --- State ------------------------------------------------------------------

TimeReportDialogState TimeReportDialogState::initial(LocalDateTime today) {
  // Only the two dates are computed here; the other settings keep the defaults of their
  // declarations.
  TimeReportDialogState state;
  state.applyPreset(DatePreset::thisMonth, today);
  return state;
}

bool TimeReportDialogState::isSelected(std::int64_t id) const {
  return std::find(selectedTaskIds.begin(), selectedTaskIds.end(), id) != selectedTaskIds.end();
}

// Repeating a call changes nothing: selecting 7 in {5, 7} leaves {5, 7}, and deselecting 9 there
// finds nothing to erase. That keeps the list free of repeats, and erasing keeps the order of the
// rest.
void TimeReportDialogState::toggleTask(std::int64_t id, bool selected) {
  const auto at = std::find(selectedTaskIds.begin(), selectedTaskIds.end(), id);
  if (selected && at == selectedTaskIds.end()) selectedTaskIds.push_back(id);
  if (!selected && at != selectedTaskIds.end()) selectedTaskIds.erase(at);
}

// Both ends are days at midnight, and toDate names the last day of the period itself, not the day
// after it. Dropping the time of day first lets callers pass the current moment.
void TimeReportDialogState::applyPreset(DatePreset preset, LocalDateTime today) {
  const LocalDateTime day = today.startOfDay();
  switch (preset) {
    case DatePreset::today:
      fromDate = toDate = day;
      break;
    case DatePreset::thisWeek:
      // Steps back to the day whose weekday() is 1, then six days on. A weekday() of 3 goes back
      // two days, so the range runs from two days before today to four days after it.
      fromDate = day.addDays(-(day.weekday() - 1));
      toDate = fromDate.addDays(6);
      break;
    case DatePreset::thisMonth:
      fromDate = LocalDateTime::date(day.year, day.month, 1);
      // The length is asked of the month just set, so February 2024 ends on the 29th and February
      // 2025 on the 28th.
      toDate = LocalDateTime::date(day.year, day.month, fromDate.daysInMonth());
      break;
    case DatePreset::lastMonth: {
      // The day before the 1st of this month is the last day of the previous one, whatever its
      // length, and the year follows by itself: from January 2025 it is 31 December 2024.
      const LocalDateTime last = LocalDateTime::date(day.year, day.month, 1).addDays(-1);
      fromDate = LocalDateTime::date(last.year, last.month, 1);
      toDate = last;
      break;
    }
    case DatePreset::thisYear:
      fromDate = LocalDateTime::date(day.year, 1, 1);
      toDate = LocalDateTime::date(day.year, 12, 31);
      break;
  }
}

// With 1 to 31 March set, picking 10 April as From gives the single day 10 April; picking 10 March
// leaves To at 31 March.
void TimeReportDialogState::pickFromDate(LocalDateTime date) {
  fromDate = date.startOfDay();
  if (toDate < fromDate) toDate = fromDate;
}

// The mirror case: with 1 to 31 March set, picking 20 February as To gives 20 February for both
// ends.
void TimeReportDialogState::pickToDate(LocalDateTime date) {
  toDate = date.startOfDay();
  if (fromDate > toDate) fromDate = toDate;
}

// Gathered anew for each generation, so a report follows the controls as they stand when its run
// starts.
TimeReportConfig TimeReportDialogState::config() const {
  return TimeReportConfig{.taskIds = selectedTaskIds,
                          .includeDescendants = includeDescendants,
                          .from = fromDate,
                          .to = toDate,
                          .format = format,
                          .showEmpty = showEmpty};
}

std::string TimeReportDialogState::suggestedFileName() const {
  return format == TimeReportFormat::csv ? "time-report.csv" : "time-report.md";
}

// Only a count of exactly 1 drops the plural, so an empty report reads "0 records".
std::string reportSummary(const TimeReportResult& result) {
  return "Total: " + DurationFormatter::formatHuman(result.total) + "   \u2022   " +
         std::to_string(result.recordCount) + " record" + (result.recordCount == 1 ? "" : "s");
}

const char* datePresetLabel(DatePreset preset) {
  switch (preset) {
    case DatePreset::today: return "Today";
    case DatePreset::thisWeek: return "This week";
    case DatePreset::thisMonth: return "This month";
    case DatePreset::lastMonth: return "Last month";
    case DatePreset::thisYear: return "This year";
  }
  // Reached only by a value outside the enumerators. A new preset needs its own case here, in
  // applyPreset() and in the list of chips.
  return "";
}

const char* reportFormatLabel(TimeReportFormat format) {
  switch (format) {
    case TimeReportFormat::tree: return "Tree (totals only)";
    case TimeReportFormat::treeWithDays: return "Tree with per-day breakdown";
    case TimeReportFormat::flat: return "Flat interval list";
    case TimeReportFormat::csv: return "CSV";
  }
  return "";
}

// --- Dialog -----------------------------------------------------------------

namespace {

constexpr int kMaxWidth = 1100;
constexpr int kMaxHeight = 720;
constexpr int kLeftPaneWidth = 380;
constexpr int kTaskListMaxHeight = 280;
constexpr auto kRegenerationDelay = std::chrono::milliseconds(200);
// The bounds handed to the date picker; the preset ranges do not pass through them.
const LocalDateTime kFirstDate = LocalDateTime::date(2000, 1, 1);
const LocalDateTime kLastDate = LocalDateTime::date(2100, 1, 1);

// The text goes into the markup unescaped, so it must not hold characters such as & or < that
// markup reads specially. The callers pass plain literals.
Glib::ustring sectionTitleMarkup(const char* text) { return Glib::ustring("<b>") + text + "</b>"; }

// Owns the dialog for one opening. Widgets that are touched again after building are members; the
// others are managed and belong to the container they are packed into. Signal handlers capture the
// view itself, so it must stay at one address.
class ReportDialogView {
 public:
  explicit ReportDialogView(ProviderContainer& container)
      : container_(container),
        state_(TimeReportDialogState::initial(LocalDateTime::now())),
        dialog_("Time Report", true) {
    installTimeTrackingStyles();
    Gtk::Window* root = rootWindow();
    // The dialog is never larger than the application window: over one of 1400 by 600 it opens at
    // 1100 by 600. Without a root window the limits themselves are used.
    const int width = root ? std::min(root->get_width(), kMaxWidth) : kMaxWidth;
    const int height = root ? std::min(root->get_height(), kMaxHeight) : kMaxHeight;
    // Must be known before build(), which chooses between the stacked and the side-by-side layout
    // by it.
    compact_ = root && isCompactLayout(*root);
    dialog_.set_default_size(width, height);
    build();
    // Listens for the controller being replaced, while followTree() attaches to the controller
    // there is now. Both come after build(), because redraw() dereferences the tile that build()
    // creates.
    watches_.push_back(container_.listen(taskTreeControllerProvider, [this] { followTree(); }));
    followTree();
    redraw();
    // The first generation waits for the first frame, then the usual delay.
    firstFrame_ = dialog_.signal_map().connect([this] {
      // One shot: mapping the dialog again later does not schedule another run.
      firstFrame_.disconnect();
      scheduleGenerate();
    });
  }

  // A plain sigc::connection does not disconnect when it is destroyed, so the tree and provider
  // connections are cut by hand; otherwise a later signal would call into a view that is gone.
  // Setting closed_ first makes any redraw during the teardown return at once.
  ~ReportDialogView() {
    closed_ = true;
    debounce_.disconnect();
    firstFrame_.disconnect();
    treeChanged_.disconnect();
    for (sigc::connection& watch : watches_) watch.disconnect();
  }

  Gtk::Dialog& dialog() { return dialog_; }

 private:
  void build() {
    Gtk::Box* area = dialog_.get_content_area();
    auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    frame->set_border_width(16);
    area->pack_start(*frame, Gtk::PACK_EXPAND_WIDGET);

    auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("x-office-document-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    icon->get_style_context()->add_class("qiv-primary-symbol");
    titleRow->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* title = Gtk::make_managed<Gtk::Label>();
    title->set_markup("<big><b>Time Report</b></big>");
    titleRow->pack_start(*title, Gtk::PACK_SHRINK);
    auto* close = Gtk::make_managed<Gtk::Button>();
    close->set_image_from_icon_name("window-close-symbolic");
    close->set_relief(Gtk::RELIEF_NONE);
    close->set_tooltip_text("Close");
    // Ends the dialog through a response and destroys nothing here, since the view is owned by
    // show().
    close->signal_clicked().connect([this] { dialog_.response(Gtk::RESPONSE_CLOSE); });
    titleRow->pack_end(*close, Gtk::PACK_SHRINK);
    // The title row is the dialog's title bar: a second one from the
    // window manager would show a second close button. The row moves the
    // dialog as a title bar does.
    dialog_.set_decorated(false);
    auto* handle = Gtk::make_managed<Gtk::EventBox>();
    // A box has no window of its own and so gets no button presses. The event box supplies an
    // input-only one without painting over the row.
    handle->set_visible_window(false);
    handle->add_events(Gdk::BUTTON_PRESS_MASK);
    handle->signal_button_press_event().connect([this](GdkEventButton* event) {
      // The second press of a double click arrives with another event type and, like the other
      // buttons, is passed on by returning false.
      if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return false;
      // The drag needs the position on the screen, hence the root coordinates and not those
      // relative to the widget.
      dialog_.begin_move_drag(static_cast<int>(event->button), static_cast<int>(event->x_root),
                              static_cast<int>(event->y_root), event->time);
      return true;
    });
    handle->add(*titleRow);
    frame->pack_start(*handle, Gtk::PACK_SHRINK);
    frame->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);

    auto* body = Gtk::make_managed<Gtk::Box>(compact_ ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL, 8);
    body->set_homogeneous(false);
    auto* leftScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    leftScroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    leftScroll->add(buildLeftPane());
    // Stacked, the pane shares the height with the preview; side by side, it asks for a fixed
    // width and leaves the height open with -1.
    if (compact_) {
      leftScroll->set_vexpand(true);
    } else {
      leftScroll->set_size_request(kLeftPaneWidth, -1);
    }
    body->pack_start(*leftScroll, compact_ ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
    body->pack_start(*Gtk::make_managed<Gtk::Separator>(compact_ ? Gtk::ORIENTATION_HORIZONTAL
                                                                 : Gtk::ORIENTATION_VERTICAL),
                     Gtk::PACK_SHRINK);
    body->pack_start(buildPreviewPane(), Gtk::PACK_EXPAND_WIDGET);
    frame->pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
    frame->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
    frame->pack_start(buildFooter(), Gtk::PACK_SHRINK);
    // Widgets marked no-show-all are skipped here; redraw() decides whether those are visible.
    dialog_.show_all_children();
  }

  Gtk::Label* sectionTitle(const char* text) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup(sectionTitleMarkup(text));
    label->set_xalign(0);
    return label;
  }

  Gtk::Widget& buildLeftPane() {
    auto* pane = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    pane->set_margin_end(8);
    pane->pack_start(*sectionTitle("Tasks"), Gtk::PACK_SHRINK);
    // The list takes the height of its rows until it reaches the maximum, then scrolls. It never
    // scrolls sideways, which is why long titles are ellipsized in redrawTasks().
    taskScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    taskScroll_.set_max_content_height(kTaskListMaxHeight);
    taskScroll_.set_propagate_natural_height(true);
    taskScroll_.get_style_context()->add_class("qiv-report-box");
    taskScroll_.add(taskList_);
    pane->pack_start(taskScroll_, Gtk::PACK_SHRINK);
    noTasks_.set_text("No tasks available.");
    noTasks_.get_style_context()->add_class("qiv-muted");
    noTasks_.set_xalign(0);
    pane->pack_start(noTasks_, Gtk::PACK_SHRINK);

    auto* selectionRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    clear_.set_label("Clear selection");
    clear_.set_relief(Gtk::RELIEF_NONE);
    // Only the state is emptied here. redraw() then unticks the rows with their handlers muted, so
    // clearing many tasks schedules one generation and not one per row.
    clear_.signal_clicked().connect([this] {
      state_.selectedTaskIds.clear();
      redraw();
      scheduleGenerate();
    });
    selectionRow->pack_start(clear_, Gtk::PACK_SHRINK);
    selectedCount_.get_style_context()->add_class("qiv-small-muted");
    selectionRow->pack_end(selectedCount_, Gtk::PACK_SHRINK);
    pane->pack_start(*selectionRow, Gtk::PACK_SHRINK);

    pane->pack_start(*checkTile(descendants_, "Include descendants",
                                "Also report time from child tasks of each selected node.", &state_.includeDescendants),
                     Gtk::PACK_SHRINK);

    pane->pack_start(*sectionTitle("Date range"), Gtk::PACK_SHRINK);
    auto* dates = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    for (Gtk::Button* button : {&from_, &to_}) {
      button->set_image_from_icon_name("x-office-calendar-symbolic");
      button->set_always_show_image(true);
      dates->pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
    }
    from_.signal_clicked().connect([this] { pick(true); });
    to_.signal_clicked().connect([this] { pick(false); });
    pane->pack_start(*dates, Gtk::PACK_SHRINK);

    auto* presets = Gtk::make_managed<Gtk::FlowBox>();
    presets->set_selection_mode(Gtk::SELECTION_NONE);
    presets->set_max_children_per_line(5);
    for (DatePreset preset : {DatePreset::today, DatePreset::thisWeek, DatePreset::thisMonth, DatePreset::lastMonth,
                              DatePreset::thisYear}) {
      auto* chip = Gtk::make_managed<Gtk::Button>(datePresetLabel(preset));
      chip->signal_clicked().connect([this, preset] {
        // The date is read at the click, so a dialog left open past midnight uses the new day.
        state_.applyPreset(preset, LocalDateTime::now());
        redraw();
        scheduleGenerate();
      });
      presets->add(*chip);
    }
    pane->pack_start(*presets, Gtk::PACK_SHRINK);

    pane->pack_start(*sectionTitle("Format"), Gtk::PACK_SHRINK);
    // Each button joins this group as it is constructed, which makes the formats exclude one
    // another.
    Gtk::RadioButton::Group group;
    for (TimeReportFormat format : {TimeReportFormat::tree, TimeReportFormat::treeWithDays, TimeReportFormat::flat,
                                    TimeReportFormat::csv}) {
      auto* radio = Gtk::make_managed<Gtk::RadioButton>(group, reportFormatLabel(format));
      // Set before the handler is connected, so the opening state triggers neither a redraw nor a
      // generation.
      radio->set_active(format == state_.format);
      radio->signal_toggled().connect([this, radio, format] {
        // Changing the format toggles two buttons, the one switched off and the one switched on.
        // Only the latter acts, so one change gives one update.
        if (!radio->get_active()) return;
        state_.format = format;
        redraw();
        scheduleGenerate();
      });
      pane->pack_start(*radio, Gtk::PACK_SHRINK);
    }
    showEmptyTile_ = checkTile(showEmpty_, "Show empty tasks", nullptr, &state_.showEmpty);
    // The order matters: show_all() does nothing on a widget already marked no-show-all. The
    // tile's contents are shown first, and from then on redraw() shows or hides the tile as a
    // whole.
    showEmptyTile_->show_all();
    showEmptyTile_->set_no_show_all(true);
    pane->pack_start(*showEmptyTile_, Gtk::PACK_SHRINK);
    return *pane;
  }

  // The handler keeps a reference to the box and the pointer to its setting, so both must live as
  // long as the signal can fire; the callers pass members of the view. A null subtitle leaves out
  // the second line.
  Gtk::Box* checkTile(Gtk::CheckButton& box, const char* title, const char* subtitle, bool* value) {
    auto* tile = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    box.set_label(title);
    // Comes before the connection, so that showing the initial value does not count as a change by
    // the user.
    box.set_active(*value);
    box.signal_toggled().connect([this, &box, value] {
      *value = box.get_active();
      redraw();
      scheduleGenerate();
    });
    tile->pack_start(box, Gtk::PACK_SHRINK);
    if (subtitle) {
      auto* text = Gtk::make_managed<Gtk::Label>(subtitle);
      text->get_style_context()->add_class("qiv-small-muted");
      text->set_xalign(0);
      text->set_line_wrap(true);
      text->set_margin_start(24);
      tile->pack_start(*text, Gtk::PACK_SHRINK);
    }
    return tile;
  }

  // Packs the report text and the hint into the same space; redraw() shows exactly one of them.
  // The spinner lies over the text's upper corner, so the old report can stay readable while a new
  // one is made.
  Gtk::Widget& buildPreviewPane() {
    auto* pane = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    preview_.set_editable(false);
    preview_.set_cursor_visible(false);
    preview_.set_monospace(true);
    preview_.set_left_margin(8);
    preview_.get_style_context()->add_class("qiv-report-text");
    previewScroll_.add(preview_);
    previewScroll_.get_style_context()->add_class("qiv-report-box");
    previewScroll_.set_vexpand(true);
    previewScroll_.set_hexpand(true);
    previewOverlay_.add(previewScroll_);
    spinner_.set_halign(Gtk::ALIGN_END);
    spinner_.set_valign(Gtk::ALIGN_START);
    spinner_.set_margin_top(8);
    spinner_.set_margin_end(8);
    spinner_.set_no_show_all(true);
    previewOverlay_.add_overlay(spinner_);
    // The overlay is about to be excluded from show_all(), which would leave its contents hidden
    // even after redraw() shows the overlay itself.
    previewScroll_.show_all();
    previewOverlay_.set_no_show_all(true);
    pane->pack_start(previewOverlay_, Gtk::PACK_EXPAND_WIDGET);
    hint_.get_style_context()->add_class("qiv-muted");
    hint_.set_valign(Gtk::ALIGN_CENTER);
    hint_.set_halign(Gtk::ALIGN_CENTER);
    hint_.set_vexpand(true);
    hint_.set_no_show_all(true);
    pane->pack_start(hint_, Gtk::PACK_EXPAND_WIDGET);
    return *pane;
  }

  Gtk::Widget& buildFooter() {
    auto* footer = Gtk::make_managed<Gtk::Box>(compact_ ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL, 8);
    summary_.set_xalign(0);
    summary_.get_style_context()->add_class("qiv-tabular");
    footer->pack_start(summary_, Gtk::PACK_EXPAND_WIDGET);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    buttons->set_halign(Gtk::ALIGN_END);
    regenerate_.set_label("Regenerate");
    regenerate_.set_image_from_icon_name("view-refresh-symbolic");
    save_.set_label("Save\u2026");
    save_.set_image_from_icon_name("document-save-symbolic");
    copy_.set_label("Copy");
    copy_.set_image_from_icon_name("edit-copy-symbolic");
    copy_.get_style_context()->add_class("suggested-action");
    for (Gtk::Button* button : {&regenerate_, &save_, &copy_}) {
      button->set_always_show_image(true);
      buttons->pack_start(*button, Gtk::PACK_SHRINK);
    }
    // Starts at once, without the delay that changes to the settings go through.
    regenerate_.signal_clicked().connect([this] { spawn(generate()); });
    save_.signal_clicked().connect([this] { spawn(saveToFile()); });
    copy_.signal_clicked().connect([this] { copyToClipboard(); });
    footer->pack_end(*buttons, Gtk::PACK_SHRINK);
    return *footer;
  }

  // The tree's nodes change with the outline: follow its controller.
  void followTree() {
    // Drops the previous controller first, so that its signals no longer rebuild the rows once
    // another has taken its place. With no controller the rows are still rebuilt.
    treeChanged_.disconnect();
    if (const std::shared_ptr<TaskTreeController>& controller = container_.read(taskTreeControllerProvider)) {
      treeChanged_ = controller->signalChanged().connect([this] {
        redrawTasks();
        redraw();
      });
    }
    redrawTasks();
    redraw();
  }

  // Rebuilds the task rows; only when the outline changed, so a redraw
  // after each tick of a box stays cheap with thousands of tasks.
  void redrawTasks() {
    if (closed_) return;
    // The map holds plain pointers to managed rows, which are destroyed as they leave the list, so
    // it is emptied before them.
    checks_.clear();
    for (Gtk::Widget* row : taskList_.get_children()) taskList_.remove(*row);
    const std::shared_ptr<TimeReportService>& service = container_.read(timeReportServiceProvider);
    // Without a service the list is empty and the "No tasks available." label takes its place.
    const std::vector<TimeReportTaskChoice> nodes = service ? service->tasksInOutlineOrder()
                                                            : std::vector<TimeReportTaskChoice>();
    showWhen(taskScroll_, !nodes.empty());
    showWhen(noTasks_, nodes.empty());
    for (const TimeReportTaskChoice& node : nodes) {
      auto* check = Gtk::make_managed<Gtk::CheckButton>(node.title.empty() ? "(untitled)" : node.title);
      // Each level of the outline adds 16 pixels: depth 0 starts at 8, depth 2 at 40.
      check->set_margin_start(8 + 16 * node.depth);
      if (auto* label = dynamic_cast<Gtk::Label*>(check->get_child())) {
        label->set_ellipsize(Pango::ELLIPSIZE_END);
        label->set_margin_start(6);
      }
      // The selection lives in the state by id, so ticks survive a rebuild of the rows. It is
      // applied before the handler is connected and thus sets off nothing.
      check->set_active(state_.isSelected(node.id));
      // Copied for the handler, because the node belongs to a local list that is gone when the box
      // is ticked.
      const std::int64_t id = node.id;
      check->signal_toggled().connect([this, check, id] {
        if (syncingChecks_) return;
        state_.toggleTask(id, check->get_active());
        redraw();
        scheduleGenerate();
      });
      checks_[id] = check;
      taskList_.pack_start(*check, Gtk::PACK_SHRINK);
    }
    // These rows are made after the dialog's contents were first shown, or replace ones that were,
    // so they have to be shown here.
    taskList_.show_all();
  }

  // Brings the widgets in line with the state, the last result and the running flag. It can be
  // repeated freely, and it has to follow any change to one of these.
  void redraw() {
    if (closed_) return;
    // set_active() emits the toggled signal when it changes a box. Without this flag the row
    // handlers would treat that as a click, call redraw() again from inside it and schedule a
    // generation.
    syncingChecks_ = true;
    for (auto& [id, check] : checks_) check->set_active(state_.isSelected(id));
    syncingChecks_ = false;
    clear_.set_sensitive(!state_.selectedTaskIds.empty());
    selectedCount_.set_text(std::to_string(state_.selectedTaskIds.size()) + " selected");
    from_.set_label("From: " + state_.fromDate.dateText());
    to_.set_label("To: " + state_.toDate.dateText());
    // Only the tree layouts offer the "Show empty tasks" box; its value is kept while the tile is
    // hidden.
    const bool tree = state_.format == TimeReportFormat::tree || state_.format == TimeReportFormat::treeWithDays;
    showWhen(*showEmptyTile_, tree);

    const std::string text = result_ ? result_->text : std::string();
    // While a run is going the preview stays up even without text, so the spinner has a place and
    // the hint does not flash in between.
    const bool showText = !text.empty() || generating_;
    showWhen(previewOverlay_, showText);
    // Replacing the buffer's text would lose the reader's selection, so equal text is left alone.
    if (preview_.get_buffer()->get_text() != text) preview_.get_buffer()->set_text(text);
    showWhen(spinner_, generating_);
    if (generating_) spinner_.start(); else spinner_.stop();
    showWhen(hint_, !showText);
    hint_.set_text(state_.selectedTaskIds.empty() ? "Select one or more tasks to generate a report."
                                                  : "No time records in the selected period.");
    summary_.set_text(result_ ? reportSummary(*result_) : "");
    save_.set_sensitive(!text.empty());
    copy_.set_sensitive(!text.empty());
  }

  // Each call restarts the wait. Changes at 0, 100 and 150 ms lead to a single generation at about
  // 350 ms.
  void scheduleGenerate() {
    debounce_.disconnect();
    debounce_ = startTimer(kRegenerationDelay, [this] {
      spawn(generate());
      return false;
    });
  }

  // Generations are neither queued nor cancelled; a newer one's result is
  // never overwritten by an older, slower one.
  Task<void> generate() {
    // Held for the whole run: a database switch meanwhile makes a new
    // service, and this one stops at its next yield.
    std::shared_ptr<TimeReportService> service = container_.read(timeReportServiceProvider);
    // Leaves before anything is changed, so the last report stays as it was.
    if (!service) co_return;
    // Taken before the first wait, while the view surely exists; afterwards it is what tells
    // whether the members may still be read.
    LifetimeToken alive = lifetime_.token();
    // Numbers this run. If run 1 ends after run 2 has started, 1 no longer equals 2 and its result
    // is dropped.
    const std::uint64_t generation = ++generation_;
    generating_ = true;
    redraw();
    try {
      TimeReportResult result = co_await service->generate(state_.config());
      // The token is tested first: if the view is gone, the short circuit keeps its members from
      // being read. An outdated run also leaves generating_ set, since the newer run is still
      // going and clears it itself.
      if (!alive.alive() || closed_ || generation != generation_) co_return;
      result_ = std::move(result);
      generating_ = false;
      redraw();
    } catch (const std::exception& failure) {
      // The same test as on success, so a late failure of an outdated run shows no message. For
      // the newest run the previous report stays on view beside the error.
      if (!alive.alive() || closed_ || generation != generation_) co_return;
      generating_ = false;
      redraw();
      MessageBar::show(dialog_, std::string("Failed to generate report: ") + failure.what(), MessageKind::failure);
    }
  }

  void pick(bool from) {
    // One flag serves both date buttons, so a second picker cannot open while the first awaits its
    // answer.
    if (picking_) return;
    picking_ = true;
    spawn([this, from, alive = lifetime_.token()]() -> Task<void> {
      const LocalDateTime initial = from ? state_.fromDate : state_.toDate;
      std::optional<LocalDateTime> date = co_await pickDate(initial, kFirstDate, kLastDate);
      if (!alive.alive() || closed_) co_return;
      // Cleared before the answer is looked at, so that closing the picker without a date also
      // frees the buttons.
      picking_ = false;
      if (!date) co_return;
      if (from) {
        state_.pickFromDate(*date);
      } else {
        state_.pickToDate(*date);
      }
      redraw();
      scheduleGenerate();
    });
  }

  void copyToClipboard() {
    if (!result_ || result_->text.empty()) return;
    Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get();
    clipboard->set_text(result_->text);
    // Asks the clipboard manager to keep the text, so it can still be pasted after the program has
    // ended.
    clipboard->store();
    MessageBar::show(dialog_, "Report copied to clipboard");
  }

  Task<void> saveToFile() {
    if (!result_ || result_->text.empty()) co_return;
    LifetimeToken alive = lifetime_.token();
    // Text, name and extension are fixed before the file dialog opens. A generation that ends
    // while the user chooses a path may replace the stored result, but not what is written.
    const std::string text = result_->text;
    const std::string name = state_.suggestedFileName();
    const std::string extension = state_.format == TimeReportFormat::csv ? ".csv" : ".md";
    std::optional<std::string> path = co_await container_.read(commandDialogsProvider)
                                          ->pickSavePath(ViewContext(dialog_), "Save Time Report", name, extension, "");
    if (!path || !alive.alive() || closed_) co_return;
    std::string failure;
    {
      // Binary mode writes line ends just as the report has them, and an existing file is
      // replaced.
      std::ofstream out(*path, std::ios::binary | std::ios::trunc);
      out << text;
      // Closed before the test because buffered data may fail to reach the disk only at this
      // point. A file that could not be opened also shows up in the same test.
      out.close();
      if (!out) failure = "cannot write " + *path;
    }
    if (failure.empty()) {
      MessageBar::show(dialog_, "Saved to " + *path);
    } else {
      MessageBar::show(dialog_, "Failed to save: " + failure, MessageKind::failure);
    }
  }

  ProviderContainer& container_;
  TimeReportDialogState state_;
  Gtk::Dialog dialog_;
  bool compact_ = false;
  // Set only by the destructor.
  bool closed_ = false;
  bool generating_ = false;
  bool picking_ = false;
  bool syncingChecks_ = false;
  std::unordered_map<std::int64_t, Gtk::CheckButton*> checks_;  // the task rows shown now
  // The number of the run started last; 0 until the first one.
  std::uint64_t generation_ = 0;
  // The report of the last run that was accepted. None until then, and kept while another runs or
  // after one fails.
  std::optional<TimeReportResult> result_;
  ScopedConnection debounce_;
  ScopedConnection firstFrame_;
  sigc::connection treeChanged_;
  std::vector<sigc::connection> watches_;

  Gtk::ScrolledWindow taskScroll_;
  Gtk::Box taskList_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label noTasks_;
  Gtk::Button clear_;
  Gtk::Label selectedCount_;
  Gtk::CheckButton descendants_;
  Gtk::CheckButton showEmpty_;
  // Owned by the pane it is packed into, and null until buildLeftPane() has run.
  Gtk::Box* showEmptyTile_ = nullptr;
  Gtk::Button from_, to_;
  Gtk::Overlay previewOverlay_;
  Gtk::ScrolledWindow previewScroll_;
  Gtk::TextView preview_;
  Gtk::Spinner spinner_;
  Gtk::Label hint_;
  Gtk::Label summary_;
  Gtk::Button regenerate_, save_, copy_;
  LifetimeGuard lifetime_;  // last: dies first
};

}  // namespace

Task<void> TimeReportDialog::show(ProviderContainer& container) {
  // The view lives in the coroutine's frame, so it lasts through the wait and is destroyed as soon
  // as the dialog ends. Generations still running then find their token expired and stop.
  ReportDialogView view(container);
  co_await runDialog(view.dialog());
}

}  // namespace qiv
