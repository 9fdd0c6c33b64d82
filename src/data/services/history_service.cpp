#include "data/services/history_service.h"

#include <algorithm>
#include <string>
#include <utility>

#include "data/database/qiv_database.h"

namespace qiv {

namespace {

// Takes the row's texts: the rows are read for this call alone.
template <class Row>
domain::HistoryEntry toEntry(Row& row, std::int64_t entityId, domain::HistoryEntityType type) {
  const std::optional<Instant> time = QivDatabase::parseIso(row.timestamp);
  if (!time) {
    throw InvalidDataError("history row " + std::to_string(row.id) + " of " +
                           std::string(domain::historyEntityTypeName(type)) + " has an unreadable time: " + row.timestamp);
  }
  return domain::HistoryEntry{.id = row.id,
                      .entityId = entityId,
                      .entityType = type,
                      .field = std::move(row.field),
                      .oldValue = std::move(row.oldValue),
                      .newValue = std::move(row.newValue),
                      .timestamp = *time,
                      .worldId = row.worldId.empty() ? std::nullopt
                                                     : std::optional<std::string>(std::move(row.worldId))};
}

}  // namespace

std::vector<domain::HistoryEntry> HistoryService::getLocalHistoryAfterIds(const HistoryWatermarks& after,
                                                                          HistoryValues values) {
  std::vector<HistoryTaskData> tasks = database_.getLocalTaskHistoryAfterId(after.taskHistoryId, values);
  std::vector<HistoryFileData> files = database_.getLocalFileHistoryAfterId(after.fileHistoryId, values);
  std::vector<HistoryTimelineData> records =
      database_.getLocalTimelineHistoryAfterId(after.timelineHistoryId, values);
  std::vector<domain::HistoryEntry> entries;
  entries.reserve(tasks.size() + files.size() + records.size());
  for (HistoryTaskData& row : tasks) entries.push_back(toEntry(row, row.taskId, domain::HistoryEntityType::task));
  for (HistoryFileData& row : files) entries.push_back(toEntry(row, row.fileId, domain::HistoryEntityType::file));
  for (HistoryTimelineData& row : records) {
    entries.push_back(toEntry(row, row.timelineId, domain::HistoryEntityType::timeline));
  }
  // Stable, so equal times keep the read order and packaging is deterministic.
  // Rows of one table are mostly in time order already; then nothing moves.
  const auto earlier = [](const domain::HistoryEntry& a, const domain::HistoryEntry& b) {
    return a.timestamp < b.timestamp;
  };
  if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
    std::stable_sort(entries.begin(), entries.end(), earlier);
  }
  return entries;
}

}  // namespace qiv
