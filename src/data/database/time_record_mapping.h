// Turning stored time-record rows into the domain's TimeRecord and TimeLine:
// the one conversion every reader of time records uses. Any thread.
#pragma once

#include <optional>
#include <vector>

#include "data/database/tables.h"
#include "domain/entities/time_line.h"

namespace qiv {

// `row` as a TimeRecord; nullopt when its start or end text does not parse
// as ISO 8601 (any form parseIso reads: with or without a fraction, with Z,
// an offset, or no zone, which is local time).
std::optional<domain::TimeRecord> timeRecordFromRow(const TimelineEntry& row);

// The records of `rows` in their order. A row whose times do not parse is
// left out, so that one bad record from another device does not hide the
// rest of the task's time.
domain::TimeLine timeLineFromRows(const std::vector<TimelineEntry>& rows);

}  // namespace qiv
