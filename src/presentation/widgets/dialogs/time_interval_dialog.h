// The dialog in which the user sets the start and the end of one interval
// of a task, each as a date and a time of day, tested against the task's
// other intervals. Writes nothing: it answers the chosen instants, and the
// caller stores them.
//
// Main loop only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/utils/qiv_date_utils.h"
#include "domain/entities/time_line.h"

namespace qiv {

enum class TimeIntervalMode { add, edit };

// The chosen interval. A side whose date and time the user left as they
// opened is the instant it opened with, fraction included; a changed side
// is in whole seconds.
struct TimeIntervalResult {
  Instant start;
  Instant end;
};

// What the dialog holds and checks; no widgets, so it runs in any test.
class TimeIntervalDialogState {
 public:
  // Shows the local dates, hours, minutes and seconds of `start` and `end`
  // (their fractions dropped), then validates against `timeLine` without
  // the record `recordId`, running records counting up to `now`.
  TimeIntervalDialogState(Instant start, Instant end, domain::TimeLine timeLine, std::optional<std::int64_t> recordId,
                          Instant now);

  LocalDateTime startDateTime() const { return start_; }
  LocalDateTime endDateTime() const { return end_; }
  // The instant a side's shown local time stands for: the one it opened
  // with while its date and time are as they opened; otherwise their
  // instant, and of the two a repeated hour names (the clocks going back)
  // the one nearer the instant it opened with.
  Instant startInstant() const;
  Instant endInstant() const;
  // The validation message, or none while the interval is valid.
  const std::optional<std::string>& errorText() const { return errorText_; }
  // "8 hours 15 minutes", "10 minutes", "2 hours": the valid interval's length.
  std::string durationText() const;

  // A picked date keeps that side's time of day and seconds.
  void pickStartDate(LocalDateTime date, Instant now);
  void pickEndDate(LocalDateTime date, Instant now);
  // A picked time replaces hour and minute and sets that side's seconds to 0.
  void pickStartTime(int hour, int minute, Instant now);
  void pickEndTime(int hour, int minute, Instant now);

  void validate(Instant now);

 private:
  // One side: what it shows, and what it opened with.
  struct Side {
    explicit Side(Instant opened);
    Instant instant(const LocalDateTime& shown) const;
    Instant opened;
    LocalDateTime openedFields;  // whole seconds
  };

  Side startSide_;
  Side endSide_;
  LocalDateTime start_;
  LocalDateTime end_;
  domain::TimeLine timeLine_;
  std::optional<std::int64_t> recordId_;
  std::optional<std::string> errorText_;
};

class TimeIntervalDialog {
 public:
  // Runs the dialog modally over the application window: "Add Time
  // Interval" or "Edit Time Interval". Answers the chosen interval on
  // "OK", none on "Cancel" or any other way of closing it.
  [[nodiscard]] static Task<std::optional<TimeIntervalResult>> show(Instant start, Instant end,
                                                                    domain::TimeLine timeLine, TimeIntervalMode mode,
                                                                    std::optional<std::int64_t> recordId);
};

// "Mar 5, 2025".
std::string abbreviatedEnglishDate(const LocalDateTime& date);

}  // namespace qiv
