// One task's time records, start ascending (the store's order), and the
// totals and calendar sets the time views draw from them. A plain value.
// Local means the process's time zone at the moment of the call; a record
// belongs wholly to the local day and month of its start. Nothing is
// cached: every call walks the records once.
#pragma once

#include <chrono>
#include <set>
#include <vector>

#include "core/utils/qiv_date_utils.h"
#include "domain/entities/time_record.h"

namespace qiv::domain {

struct TimeLine {
  std::vector<TimeRecord> records;
  bool stale = false;  // the time-line provider sets it false

  // timeForDay / timeForMonth of the local date of `now`; a running record
  // counts up to `now`.
  std::chrono::microseconds today(Instant now) const;
  std::chrono::microseconds thisMonth(Instant now) const;
  // The same against the system clock.
  std::chrono::microseconds today() const;
  std::chrono::microseconds thisMonth() const;

  // Sums of the durations of the records whose local start lies on the
  // day (month) of `day` (`month`); running records count up to `now`.
  std::chrono::microseconds timeForDay(const LocalDateTime& day, Instant now) const;
  std::chrono::microseconds timeForMonth(const LocalDateTime& month, Instant now) const;

  // The years, months (1 to 12) of `year`, and days (1 to 31) of `year`
  // and `month` of the records' local starts.
  std::set<int> getYears() const;
  std::set<int> getMonths(int year) const;
  std::set<int> getDays(int year, int month) const;

  friend bool operator==(const TimeLine& a, const TimeLine& b) { return a.records == b.records; }
};

}  // namespace qiv::domain
