/*
 * Draws a task's time records as nested year, month and day expanders with one button per
 * interval, and runs the dialogs that change them. An operation writes through the
 * TaskWriteService; the watch on the store then calls followStore(), which replaces timeLine_ and
 * lets rebuild() make the whole widget tree again. The selection and the expanded nodes survive a
 * rebuild, while tiles_ and presses_ are filled anew. The buttons and the long press share busy_,
 * so an operation started from one of them shuts out the others until it ends. The view can be
 * destroyed while a dialog is open, so each operation checks a lifetime token before it touches a
 * member again.
 */
#include "presentation/widgets/time_tracking/timeline_view.h"

#include <glibmm/main.h>
#include <gtkmm/dialog.h>
#include <gtkmm/expander.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include <algorithm>
#include <chrono>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/utils/duration_formatter.h"
#include "core/utils/instant.h"
#include "data/services/task_write_service.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/time_interval_dialog.h"
#include "presentation/widgets/time_tracking/time_tracking_styles.h"
#include "presentation/widgets/time_tracking/toggle_tracking.h"

namespace qiv {

namespace {

constexpr int kButtonColumnWidth = 100;
constexpr int kIndent = 16;

// The dialog is a local of the coroutine, so it stays alive in the coroutine's frame across the
// co_await and is destroyed once the answer is in. Any response other than OK, such as closing the
// window, counts as no.
Task<bool> confirmRemoval() {
  Gtk::Dialog dialog("Remove interval?", true);
  Gtk::Label text("Are you sure you want to remove this time interval?");
  text.set_margin_start(16);
  text.set_margin_end(16);
  text.set_margin_top(16);
  text.set_margin_bottom(8);
  text.set_line_wrap(true);
  dialog.get_content_area()->pack_start(text);
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Remove", Gtk::RESPONSE_OK)->get_style_context()->add_class("suggested-action");
  dialog.show_all_children();
  co_return co_await runDialog(dialog) == Gtk::RESPONSE_OK;
}

// Copies the set back to front, so it relies on the set iterating in ascending order: {2023, 2024}
// becomes {2024, 2023}.
template <typename Set>
std::vector<int> newestFirst(const Set& values) {
  return std::vector<int>(values.rbegin(), values.rend());
}

}  // namespace

TimelineView::TimelineView(ProviderContainer& container, std::int64_t taskId, domain::TimeLine timeLine,
                           std::function<void()> onChanged, bool compact)
    : Gtk::Box(compact ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL, 8),
      container_(container),
      taskId_(taskId),
      timeLine_(std::move(timeLine)),
      onChanged_(std::move(onChanged)) {
  installTimeTrackingStyles();
  // With the horizontal policy NEVER the scroller asks for the full width of its content; only the
  // height scrolls.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_hexpand(true);
  scroller_.set_vexpand(true);
  scroller_.add(content_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  add_.set_label(compact ? "Add" : "Add...");
  add_.get_style_context()->add_class("suggested-action");
  remove_.set_label("Remove");
  if (compact) {
    add_.set_image_from_icon_name("list-add-symbolic");
    remove_.set_image_from_icon_name("user-trash-symbolic");
    // GTK 3 can hide the image of a button that also has a label, depending on the user's
    // settings; this keeps both visible.
    add_.set_always_show_image(true);
    remove_.set_always_show_image(true);
    pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    buttons->set_homogeneous(true);
    buttons->pack_start(add_);
    buttons->pack_start(remove_);
    pack_start(*buttons, Gtk::PACK_SHRINK);
  } else {
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    // The width is a minimum, so a longer label can still widen the column; -1 leaves the height
    // to the button.
    add_.set_size_request(kButtonColumnWidth, -1);
    remove_.set_size_request(kButtonColumnWidth, -1);
    buttons->pack_start(add_, Gtk::PACK_SHRINK);
    buttons->pack_start(remove_, Gtk::PACK_SHRINK);
    pack_start(*buttons, Gtk::PACK_SHRINK);
  }
  add_.signal_clicked().connect([this] { run(&TimelineView::addInterval); });
  remove_.signal_clicked().connect([this] { run(&TimelineView::removeInterval); });
  watch_ = container_.watch(taskTimelineProvider, taskId_, [this] { followStore(); });
  // The records passed in are drawn first, because followStore() returns without drawing while the
  // store has no value yet. When it has one, the next call draws again from the store's records.
  rebuild();
  followStore();
  show_all();
}

TimelineView::~TimelineView() = default;

void TimelineView::followStore() {
  const AsyncValue<domain::TimeLine> line = container_.read(taskTimelineProvider, taskId_);
  // While the records are not loaded the view keeps what it shows, instead of flashing an empty
  // tree.
  if (!line.hasValue()) return;
  timeLine_ = line.value();
  // A selected record that is missing from the new records loses its selection; otherwise Remove
  // would stay enabled for a row nobody can see. A selection that is still there is kept, and
  // buildIntervalTile() highlights its new row.
  if (selected_ && std::none_of(timeLine_.records.begin(), timeLine_.records.end(),
                                [this](const domain::TimeRecord& record) { return record.id == *selected_; })) {
    selected_.reset();
  }
  rebuild();
}

// Takes a member function pointer so that adding and removing share one handling of busy_. A click
// that comes while an operation runs is dropped, not queued.
void TimelineView::run(Task<void> (TimelineView::*operation)()) {
  if (busy_) return;
  busy_ = true;
  LifetimeToken alive = lifetime_.token();
  // The spawned frame holds the token, not the view: it checks before
  // touching the view again.
  spawn([this, alive, operation]() -> Task<void> {
    try {
      co_await (this->*operation)();
    } catch (...) {
      // The mark has to be cleared on failure too, or the buttons and the long press would stay
      // dead for the rest of the view's life. If the view was destroyed during the dialog, busy_
      // no longer exists and must not be written. The rethrow hands the failure on to spawn().
      if (alive.alive()) busy_ = false;
      throw;
    }
    if (alive.alive()) busy_ = false;
  });
}

Task<void> TimelineView::addInterval() {
  LifetimeToken alive = lifetime_.token();
  // Whole seconds: an interval added by hand is stored without a fraction.
  const Instant now = std::chrono::floor<std::chrono::seconds>(instantNow());
  // The dialog opens on the last ten minutes: at 10:30:45.7 it proposes 10:20:45 to 10:30:45.
  std::optional<TimeIntervalResult> result = co_await TimeIntervalDialog::show(
      now - std::chrono::seconds(600), now, timeLine_, TimeIntervalMode::add, std::nullopt);
  // The order of the tests matters little, but both must come before container_ or taskId_ is
  // used: a cancelled dialog gives no result, and a destroyed view has no members left.
  if (!result || !alive.alive()) co_return;
  std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider);
  if (!writes) co_return;
  writes->addTimeRecord(taskId_, result->start, result->end);
  // There is no rebuild() here: the new row appears when the watch reports the store's change.
  if (onChanged_) onChanged_();
}

// The record is taken by value because followStore() can replace timeLine_ while the dialog is
// open, which would leave a reference into it dangling.
Task<void> TimelineView::editInterval(domain::TimeRecord record) {
  // A running record has no end to edit, and the dereferences of record.end below depend on this
  // check.
  if (!record.end) co_return;
  LifetimeToken alive = lifetime_.token();
  std::optional<TimeIntervalResult> result =
      co_await TimeIntervalDialog::show(record.start, *record.end, timeLine_, TimeIntervalMode::edit, record.id);
  if (!result || !alive.alive()) co_return;
  std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider);
  if (!writes) co_return;
  // Only a side the user changed is written: the other keeps its stored
  // text, and an interval confirmed as it was writes nothing (no restamp, so
  // nothing goes out with the next sync).
  const std::optional<Instant> start = result->start != record.start ? std::optional(result->start) : std::nullopt;
  // For a record from 09:00 to 10:00 whose end is moved to 10:30, start is empty and end holds
  // 10:30.
  const std::optional<Instant> end = result->end != *record.end ? std::optional(result->end) : std::nullopt;
  if (!start && !end) co_return;
  writes->changeTimeRecord(record.id, start, end);
  if (onChanged_) onChanged_();
}

Task<void> TimelineView::removeInterval() {
  if (!selected_) co_return;
  LifetimeToken alive = lifetime_.token();
  const bool yes = co_await confirmRemoval();
  // The selection is tested again after the dialog, since followStore() may have cleared it
  // meanwhile if the record disappeared from the store.
  if (!yes || !alive.alive() || !selected_) co_return;
  std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider);
  if (!writes) co_return;
  const std::int64_t id = *selected_;
  writes->removeTimeRecord(id);
  // The running record removed: nothing is tracked any more, so a later
  // stop cannot write an end into the removed row.
  if (container_.read(activeTrackingProvider).recordId == id) clearActiveTrackingState(container_);
  // rebuild() reads selected_ to enable Remove and to highlight a row, so the selection is cleared
  // first. timeLine_ is not changed here; the row goes once followStore() has taken over the new
  // records.
  selected_.reset();
  rebuild();
  if (onChanged_) onChanged_();
}

void TimelineView::rebuild() {
  // Managed rows: removing them from the content box destroys them.
  for (Gtk::Widget* old : content_.get_children()) content_.remove(*old);
  // tiles_ holds plain pointers to the rows just destroyed, so it must be emptied before tap() can
  // look one up. The gestures belong to those rows and go with them.
  presses_.clear();
  tiles_.clear();
  // Set before the early return below, so that the button is also right for an empty list.
  remove_.set_sensitive(selected_.has_value());

  if (timeLine_.records.empty()) {
    auto* empty = Gtk::make_managed<Gtk::Label>("No time records");
    empty->get_style_context()->add_class("qiv-muted");
    content_.pack_start(*empty, Gtk::PACK_EXPAND_WIDGET);
    content_.show_all();
    return;
  }
  const bool showSeconds = container_.read(settingsProvider).settings()->showSeconds;
  // Read once, so that all nodes are compared with the same date even if midnight passes while the
  // tree is built.
  const LocalDateTime today = LocalDateTime::now();
  auto* tree = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  for (int year : newestFirst(timeLine_.getYears())) {
    auto* months = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    for (int month : newestFirst(timeLine_.getMonths(year))) {
      auto* days = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
      for (int day : newestFirst(timeLine_.getDays(year, month))) {
        auto* intervals = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
        // The pointers lead into timeLine_.records and are used up within this pass, before
        // anything can replace the records.
        std::vector<const domain::TimeRecord*> records;
        for (const domain::TimeRecord& record : timeLine_.records) {
          const LocalDateTime start = LocalDateTime::fromInstant(record.start);
          // An interval is filed whole under the local day on which it starts: one from 23:50 to
          // 00:10 appears only under the first day.
          if (start.year == year && start.month == month && start.day == day) records.push_back(&record);
        }
        // Years, months and days run newest first, but the intervals within a day run from the
        // earliest down. The stable sort keeps records with the same start in their stored order.
        std::stable_sort(records.begin(), records.end(),
                         [](const domain::TimeRecord* a, const domain::TimeRecord* b) { return a->start < b->start; });
        for (const domain::TimeRecord* record : records) {
          intervals->pack_start(*buildIntervalTile(*record, showSeconds), Gtk::PACK_SHRINK);
        }
        const LocalDateTime date = LocalDateTime::date(year, month, day);
        const bool isToday = QivDateUtils::isSameDay(date, today);
        // The key carries the year and month because day numbers repeat: 5 March 2024 is
        // day_2024_3_5. Today's day opens by default, as do its month and year, so today's
        // intervals are visible without a click.
        days->pack_start(*buildNode("day_" + std::to_string(year) + "_" + std::to_string(month) + "_" +
                                        std::to_string(day),
                                    std::to_string(day) + " (" + englishWeekdayAbbreviation(date.weekday()) + ")",
                                    isToday, false, isToday, *intervals),
                         Gtk::PACK_SHRINK);
      }
      months->pack_start(*buildNode("month_" + std::to_string(year) + "_" + std::to_string(month),
                                    englishMonthName(month), year == today.year && month == today.month, false, false,
                                    *days),
                         Gtk::PACK_SHRINK);
    }
    tree->pack_start(*buildNode("year_" + std::to_string(year), std::to_string(year), year == today.year, true, false,
                                *months),
                     Gtk::PACK_SHRINK);
  }
  content_.pack_start(*tree, Gtk::PACK_SHRINK);
  content_.show_all();
}

// Wraps a box of children in an expander. The key ties the node to its entry in expanded_, so a
// node the user has opened or closed keeps that state when rebuild() replaces its widget;
// initiallyExpanded counts only while there is no entry.
Gtk::Widget* TimelineView::buildNode(const std::string& key, const std::string& title, bool initiallyExpanded,
                                     bool bold, bool today, Gtk::Widget& children) {
  auto* expander = Gtk::make_managed<Gtk::Expander>();
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  if (bold) label->get_style_context()->add_class("qiv-time-bold");
  if (today) label->get_style_context()->add_class("qiv-timeline-today");
  expander->set_label_widget(*label);
  // The margins add up through the nesting: intervals sit inside a day, a month and a year, which
  // makes 3 * 16 = 48 pixels.
  children.set_margin_start(kIndent);
  expander->add(children);
  const auto known = expanded_.find(key);
  expander->set_expanded(known == expanded_.end() ? initiallyExpanded : known->second);
  // Connected after set_expanded(), so that applying the default is not recorded as the user's
  // choice. An untouched node therefore keeps following the default, and yesterday's day folds at
  // the first rebuild after midnight.
  expander->property_expanded().signal_changed().connect(
      [this, key, expander] { expanded_[key] = expander->get_expanded(); });
  return expander;
}

// Builds one row as a flat button, so that a click selects the interval, and adds a long press
// gesture that edits it. The row is also entered in tiles_, where tap() finds it to move the
// highlight.
Gtk::Widget* TimelineView::buildIntervalTile(const domain::TimeRecord& record, bool showSeconds) {
  auto* tile = Gtk::make_managed<Gtk::Button>();
  tile->set_relief(Gtk::RELIEF_NONE);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("alarm-symbolic", Gtk::ICON_SIZE_MENU);
  icon->get_style_context()->add_class(record.end ? "qiv-timeline-idle" : "qiv-timeline-running");
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  const std::string start = LocalDateTime::fromInstant(record.start).timeText(showSeconds);
  // A running record shows "now" as its end. No timer refreshes the row: its texts stay as built
  // until the next rebuild().
  const std::string end = record.end ? LocalDateTime::fromInstant(*record.end).timeText(showSeconds) : "now";
  auto* text = Gtk::make_managed<Gtk::Label>(start + " - " + end);
  text->get_style_context()->add_class("qiv-tabular");
  text->set_xalign(0);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  auto* duration = Gtk::make_managed<Gtk::Label>(DurationFormatter::formatHuman(record.duration()));
  duration->get_style_context()->add_class("qiv-timeline-duration");
  row->pack_end(*duration, Gtk::PACK_SHRINK);
  tile->add(*row);
  if (selected_ == record.id) tile->get_style_context()->add_class("qiv-timeline-selected");
  tiles_[record.id] = tile;

  // The handlers capture the id and a copy of the record, not the reference, which points into
  // timeLine_ and would dangle once the records are replaced.
  const std::int64_t id = record.id;
  tile->signal_clicked().connect([this, id] { tap(id); });
  auto press = Gtk::GestureLongPress::create(*tile);
  // In the capture phase the gesture sees the press before the button's own click handling can
  // claim it.
  press->set_propagation_phase(Gtk::PHASE_CAPTURE);
  const domain::TimeRecord copy = record;
  press->signal_pressed().connect([this, copy](double, double) {
    if (!copy.end) return;  // a running record is not edited
    // Set before the busy test, so that the release selects nothing even when no dialog opens. A
    // running record has already returned above, so a long press on it can still count as a tap.
    suppressTap_ = true;
    LifetimeToken alive = lifetime_.token();
    if (busy_) return;
    busy_ = true;
    // The same handling of busy_ as in run(), which cannot be used here because it takes
    // operations without arguments.
    spawn([this, alive, copy]() -> Task<void> {
      try {
        co_await editInterval(copy);
      } catch (...) {
        if (alive.alive()) busy_ = false;
        throw;
      }
      if (alive.alive()) busy_ = false;
    });
  });
  // The button may or may not see the release that ends a long press: the
  // mark is dropped once the release has been handled either way.
  press->signal_end().connect([this, alive = lifetime_.token()](GdkEventSequence*) {
    connectIdleOnce([this, alive] {
      if (alive.alive()) suppressTap_ = false;
    });
  });
  // In GTK 3 a widget does not own its gesture: without this reference it would be destroyed on
  // return and no long press would be recognised.
  presses_.push_back(press);
  return tile;
}

// Selects the tapped record, or clears the selection when it was selected already: with 7
// selected, tapping 7 leaves none and tapping 9 leaves 9. Only style classes change; a rebuild()
// here would destroy the button whose click is being handled.
void TimelineView::tap(std::int64_t recordId) {
  // The click that ends a long press is swallowed once, and the mark is used up with it.
  if (suppressTap_) {
    suppressTap_ = false;
    return;
  }
  if (selected_) {
    if (auto old = tiles_.find(*selected_); old != tiles_.end()) {
      old->second->get_style_context()->remove_class("qiv-timeline-selected");
    }
  }
  if (selected_ == recordId) {
    selected_.reset();
  } else {
    selected_ = recordId;
    if (auto tile = tiles_.find(recordId); tile != tiles_.end()) {
      tile->second->get_style_context()->add_class("qiv-timeline-selected");
    }
  }
  remove_.set_sensitive(selected_.has_value());
}

}  // namespace qiv
