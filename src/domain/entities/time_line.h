// One task's time records, start ascending. A plain value; the totals by
// day and month come with time tracking.
#pragma once

#include <chrono>
#include <vector>

#include "domain/entities/time_record.h"

namespace qiv::domain {

struct TimeLine {
  std::vector<TimeRecord> records;
  bool stale = false;  // the time-line provider sets it false

  // The summed durations of the records whose start lies on the local
  // date of `now`; a running record counts up to `now`.
  std::chrono::microseconds today(Instant now) const;

  friend bool operator==(const TimeLine&, const TimeLine&) = default;
};

}  // namespace qiv::domain
