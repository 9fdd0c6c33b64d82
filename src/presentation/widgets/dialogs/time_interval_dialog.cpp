/*
 * Lets the user set the start and finish of a time interval and hands back both instants, or
 * nothing when the dialog isn't confirmed. The state object holds the edited date and time fields
 * and checks them again after each pick; the view turns that state into labels, an error row and
 * the OK button's sensitivity. A click opens a picker coroutine, whose result goes into the state
 * and then through refresh(). show() owns both objects for as long as the dialog runs.
 */
#include "presentation/widgets/dialogs/time_interval_dialog.h"
#include "core/utils/count_text.h"
#include "core/utils/instant.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <chrono>

#include "presentation/widgets/dialogs/date_time_pickers.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/time_tracking/time_tracking_styles.h"

namespace qiv {

namespace {

constexpr int kDialogWidth = 400;
constexpr int kLabelColumnWidth = 90;

// Drops the microseconds but keeps the seconds, so the fields can be compared with the opened ones
// after edits.
LocalDateTime wholeSeconds(LocalDateTime value) {
  value.microsecond = 0;
  return value;
}

const LocalDateTime kFirstDate = LocalDateTime::date(2000, 1, 1);
const LocalDateTime kLastDate = LocalDateTime::date(2100, 1, 1);

}  // namespace

std::string abbreviatedEnglishDate(const LocalDateTime& date) {
  return std::string(englishMonthAbbreviation(date.month)) + " " + std::to_string(date.day) + ", " +
         std::to_string(date.year);
}

TimeIntervalDialogState::Side::Side(Instant opened)
    : opened(opened), openedFields(wholeSeconds(LocalDateTime::fromInstant(opened))) {}

// Fields equal to those at opening give back the original instant, fraction included: opened at
// 10:15:30.25 and left alone, the side stays at 10:15:30.25 instead of becoming 10:15:30. Other
// fields are converted with the opened instant as the reference.
Instant TimeIntervalDialogState::Side::instant(const LocalDateTime& shown) const {
  return shown == openedFields ? opened : shown.toInstantNear(opened);
}

// start_ and end_ are copied from the sides, so startSide_ and endSide_ must be declared before
// them in the class. Validating here means an interval that is already in conflict opens with its
// error.
TimeIntervalDialogState::TimeIntervalDialogState(Instant start, Instant end, domain::TimeLine timeLine,
                                                 std::optional<std::int64_t> recordId, Instant now)
    : startSide_(start),
      endSide_(end),
      start_(startSide_.openedFields),
      end_(endSide_.openedFields),
      timeLine_(std::move(timeLine)),
      recordId_(recordId) {
  validate(now);
}

Instant TimeIntervalDialogState::startInstant() const { return startSide_.instant(start_); }

Instant TimeIntervalDialogState::endInstant() const { return endSide_.instant(end_); }

// Sets or clears errorText_ for the current fields, so every change to them must be followed by a
// call. The order check comes first because the overlap test below needs an interval of positive
// length.
void TimeIntervalDialogState::validate(Instant now) {
  const Instant start = startInstant();
  const Instant end = endInstant();
  if (end <= start) {
    errorText_ = "End time must be after start time";
    return;
  }
  for (const domain::TimeRecord& record : timeLine_.records) {
    // The record being edited would otherwise collide with itself.
    if (recordId_ && record.id == *recordId_) continue;
    // A record without an end counts as running until now.
    const Instant recordEnd = record.end.value_or(now);
    // Touching ends are allowed: beside a record from 9:00 to 10:00, an interval starting at 10:00
    // passes, while one starting at 9:59 is an overlap.
    if (start < recordEnd && end > record.start) {
      errorText_ = "Overlaps with an existing interval";
      return;
    }
  }
  errorText_.reset();
}

// Cuts off partial minutes: 2 h 5 min 40 s gives 125 minutes, shown as 2 hours and 5 minutes.
// Under a minute the count is 0 minutes. refresh() asks for this text just when there is no error,
// so the length is positive.
std::string TimeIntervalDialogState::durationText() const {
  const auto length = std::chrono::duration_cast<std::chrono::minutes>(endInstant() - startInstant());
  const long long hours = length.count() / 60;
  const long long minutes = length.count() % 60;
  if (hours == 0) return countText(minutes, "minute", "minutes");
  if (minutes == 0) return countText(hours, "hour", "hours");
  return countText(hours, "hour", "hours") + " " + countText(minutes, "minute", "minutes");
}

// Replaces the date alone and keeps the time of day. The other side doesn't move along, so a start
// date past the end is an error until the end is changed too.
void TimeIntervalDialogState::pickStartDate(LocalDateTime date, Instant now) {
  start_.year = date.year;
  start_.month = date.month;
  start_.day = date.day;
  validate(now);
}

void TimeIntervalDialogState::pickEndDate(LocalDateTime date, Instant now) {
  end_.year = date.year;
  end_.month = date.month;
  end_.day = date.day;
  validate(now);
}

void TimeIntervalDialogState::pickStartTime(int hour, int minute, Instant now) {
  start_.hour = hour;
  start_.minute = minute;
  // The picker yields hour and minute alone, so old seconds are cleared. Picking 10:15 on a side
  // opened at 10:15:30 therefore moves it to 10:15:00.
  start_.second = 0;
  validate(now);
}

void TimeIntervalDialogState::pickEndTime(int hour, int minute, Instant now) {
  end_.hour = hour;
  end_.minute = minute;
  end_.second = 0;
  validate(now);
}

namespace {

// The dialog's widgets over one state.
class IntervalDialogView {
 public:
  IntervalDialogView(TimeIntervalDialogState& state, TimeIntervalMode mode)
      : state_(state),
        dialog_(mode == TimeIntervalMode::add ? "Add Time Interval" : "Edit Time Interval", true) {
    installTimeTrackingStyles();
    dialog_.set_default_size(kDialogWidth, -1);
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    body->set_margin_start(16);
    body->set_margin_end(16);
    body->set_margin_top(16);
    body->set_margin_bottom(8);
    body->pack_start(*row("Start time:", startDate_, startTime_), Gtk::PACK_SHRINK);
    body->pack_start(*row("Finish time:", endDate_, endTime_), Gtk::PACK_SHRINK);

    auto* durationLabel = Gtk::make_managed<Gtk::Label>("Duration:");
    durationLabel->set_size_request(kLabelColumnWidth, -1);
    durationLabel->set_xalign(0);
    durationRow_.pack_start(*durationLabel, Gtk::PACK_SHRINK);
    duration_.set_xalign(0);
    durationRow_.pack_start(duration_, Gtk::PACK_SHRINK);
    body->pack_start(durationRow_, Gtk::PACK_SHRINK);

    auto* warning = Gtk::make_managed<Gtk::Image>();
    warning->set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_BUTTON);
    warning->get_style_context()->add_class("qiv-error-text");
    errorRow_.pack_start(*warning, Gtk::PACK_SHRINK);
    error_.get_style_context()->add_class("qiv-error-text");
    error_.set_xalign(0);
    errorRow_.pack_start(error_, Gtk::PACK_SHRINK);
    body->pack_start(errorRow_, Gtk::PACK_SHRINK);
    dialog_.get_content_area()->pack_start(*body);

    dialog_.add_button("Cancel", Gtk::RESPONSE_CANCEL);
    ok_ = dialog_.add_button("OK", Gtk::RESPONSE_OK);
    ok_->get_style_context()->add_class("suggested-action");

    // The flag passed to pick() selects the side: true for the start, false for the finish.
    startDate_.signal_clicked().connect([this] { pick(&IntervalDialogView::pickDateOf, true); });
    endDate_.signal_clicked().connect([this] { pick(&IntervalDialogView::pickDateOf, false); });
    startTime_.signal_clicked().connect([this] { pick(&IntervalDialogView::pickTimeOf, true); });
    endTime_.signal_clicked().connect([this] { pick(&IntervalDialogView::pickTimeOf, false); });
    // This makes the duration row and the error row both visible; refresh() must come after it to
    // leave just the one that fits.
    dialog_.show_all_children();
    refresh();
  }

  // A suspended picker would resume into state_ and the widgets, so it is dropped while they still
  // exist.
  ~IntervalDialogView() { picking_ = Task<void>(); }

  Gtk::Dialog& dialog() { return dialog_; }

 private:
  Gtk::Box* row(const char* label, Gtk::Button& date, Gtk::Button& time) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* text = Gtk::make_managed<Gtk::Label>(label);
    text->set_size_request(kLabelColumnWidth, -1);
    text->set_xalign(0);
    box->pack_start(*text, Gtk::PACK_SHRINK);
    box->pack_start(date, Gtk::PACK_EXPAND_WIDGET);
    box->pack_start(time, Gtk::PACK_EXPAND_WIDGET);
    return box;
  }

  // One picker at a time; the dialog's own task owns it, so closing the
  // dialog drops a picker left open.
  void pick(Task<void> (IntervalDialogView::*picker)(bool), bool start) {
    // Assigning picking_ during an open picker would destroy that picker's task, so further clicks
    // are ignored.
    if (pickerOpen_) return;
    // Set before the call because the coroutine clears it; set afterwards, it could stay true if
    // the picker finished at once.
    pickerOpen_ = true;
    picking_ = (this->*picker)(start);
  }

  Task<void> pickDateOf(bool start) {
    const LocalDateTime current = start ? state_.startDateTime() : state_.endDateTime();
    std::optional<LocalDateTime> date = co_await pickDate(current, kFirstDate, kLastDate);
    // Cleared before the result is looked at, so that a cancelled picker lets the next one open.
    pickerOpen_ = false;
    if (!date) co_return;
    if (start) {
      // The time is read after the wait, so a running record is checked up to the moment of the
      // pick.
      state_.pickStartDate(*date, instantNow());
    } else {
      state_.pickEndDate(*date, instantNow());
    }
    refresh();
  }

  Task<void> pickTimeOf(bool start) {
    const LocalDateTime current = start ? state_.startDateTime() : state_.endDateTime();
    std::optional<std::pair<int, int>> time = co_await pickTime(current.hour, current.minute);
    pickerOpen_ = false;
    if (!time) co_return;
    if (start) {
      state_.pickStartTime(time->first, time->second, instantNow());
    } else {
      state_.pickEndTime(time->first, time->second, instantNow());
    }
    refresh();
  }

  void refresh() {
    startDate_.set_label(abbreviatedEnglishDate(state_.startDateTime()));
    endDate_.set_label(abbreviatedEnglishDate(state_.endDateTime()));
    startTime_.set_label(state_.startDateTime().timeText(false));
    endTime_.set_label(state_.endDateTime().timeText(false));
    const bool valid = !state_.errorText();
    showWhen(durationRow_, valid);
    showWhen(errorRow_, !valid);
    if (valid) {
      duration_.set_text(state_.durationText());
    } else {
      error_.set_text(*state_.errorText());
    }
    ok_->set_sensitive(valid);
  }

  // Held by reference: the state must outlive the view, which show() ensures by declaring it
  // first.
  TimeIntervalDialogState& state_;
  Gtk::Dialog dialog_;
  Gtk::Button startDate_, startTime_, endDate_, endTime_;
  Gtk::Box durationRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label duration_;
  Gtk::Box errorRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label error_;
  Gtk::Button* ok_ = nullptr;
  bool pickerOpen_ = false;
  Task<void> picking_;
};

}  // namespace

Task<std::optional<TimeIntervalResult>> TimeIntervalDialog::show(Instant start, Instant end,
                                                                 domain::TimeLine timeLine, TimeIntervalMode mode,
                                                                 std::optional<std::int64_t> recordId) {
  TimeIntervalDialogState state(start, end, std::move(timeLine), recordId, instantNow());
  IntervalDialogView view(state, mode);
  const int response = co_await runDialog(view.dialog());
  // Any response but OK gives no result, and an interval with an error is never returned, even if
  // OK arrives.
  if (response != Gtk::RESPONSE_OK || state.errorText()) co_return std::nullopt;
  co_return TimeIntervalResult{.start = state.startInstant(), .end = state.endInstant()};
}

}  // namespace qiv
