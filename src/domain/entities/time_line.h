// One task's time records, start ascending. A plain value; the totals by
// day and month come with time tracking.
#pragma once

#include <vector>

#include "domain/entities/time_record.h"

namespace qiv {

struct TimeLine {
  std::vector<TimeRecord> records;
  bool stale = false;  // the time-line provider sets it false

  friend bool operator==(const TimeLine&, const TimeLine&) = default;
};

}  // namespace qiv
