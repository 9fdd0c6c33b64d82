/*
 * Converts stored time rows into domain records one at a time; the list version calls the
 * single-row one and moves across what it accepts.
 */
#include "data/database/time_record_mapping.h"

#include "data/database/qiv_database.h"

namespace qiv {

std::optional<domain::TimeRecord> timeRecordFromRow(const TimelineEntry& row) {
  const std::optional<Instant> start = QivDatabase::parseIso(row.startTime);
  if (!start) return std::nullopt;
  domain::TimeRecord record{.id = row.id,
                            .taskId = row.taskId,
                            .worldId = domain::WorldId::fromString(row.worldId),
                            .start = *start};
  // A row without an end keeps an empty `end`. An end that is there but unreadable rejects the
  // row, so it can't pass for a record without one.
  if (row.endTime) {
    record.end = QivDatabase::parseIso(*row.endTime);
    if (!record.end) return std::nullopt;
  }
  return record;
}

domain::TimeLine timeLineFromRows(const std::vector<TimelineEntry>& rows) {
  domain::TimeLine line;
  line.records.reserve(rows.size());
  for (const TimelineEntry& row : rows) {
    if (std::optional<domain::TimeRecord> record = timeRecordFromRow(row)) line.records.push_back(std::move(*record));
  }
  return line;
}

}  // namespace qiv
