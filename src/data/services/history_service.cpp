#include "data/services/history_service.h"

#include <algorithm>
#include <string>
#include <utility>

#include "data/database/qiv_database.h"

namespace qiv {

std::vector<domain::HistoryEntry> HistoryService::getLocalHistoryAfterIds(const HistoryWatermarks& after,
                                                                          HistoryValues values) {
  std::vector<domain::HistoryEntry> entries =
      database_.getLocalHistoryAfterIds(after.taskHistoryId, after.fileHistoryId, after.timelineHistoryId, values);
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
