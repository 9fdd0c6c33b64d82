#include "data/services/history_service.h"

#include <algorithm>
#include <string>

#include "data/database/qiv_database.h"

namespace qiv {

namespace {

template <class Row>
HistoryEntry toEntry(const Row& row, std::int64_t entityId, HistoryEntityType type) {
  const std::optional<Instant> time = QivDatabase::parseIso(row.timestamp);
  if (!time) {
    throw InvalidDataError("history row " + std::to_string(row.id) + " of " +
                           std::string(historyEntityTypeName(type)) + " has an unreadable time: " + row.timestamp);
  }
  return HistoryEntry{.id = row.id,
                      .entityId = entityId,
                      .entityType = type,
                      .field = row.field,
                      .oldValue = row.oldValue,
                      .newValue = row.newValue,
                      .timestamp = *time,
                      .worldId = row.worldId.empty() ? std::nullopt : std::optional<std::string>(row.worldId)};
}

}  // namespace

std::vector<HistoryEntry> HistoryService::getLocalHistoryAfterIds(const HistoryWatermarks& after) {
  std::vector<HistoryEntry> entries;
  for (const HistoryTaskData& row : database_.getLocalTaskHistoryAfterId(after.taskHistoryId)) {
    entries.push_back(toEntry(row, row.taskId, HistoryEntityType::task));
  }
  for (const HistoryFileData& row : database_.getLocalFileHistoryAfterId(after.fileHistoryId)) {
    entries.push_back(toEntry(row, row.fileId, HistoryEntityType::file));
  }
  for (const HistoryTimelineData& row : database_.getLocalTimelineHistoryAfterId(after.timelineHistoryId)) {
    entries.push_back(toEntry(row, row.timelineId, HistoryEntityType::timeline));
  }
  // Stable, so equal times keep the read order and packaging is deterministic.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.timestamp < b.timestamp; });
  return entries;
}

}  // namespace qiv
