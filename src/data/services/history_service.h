// The one reader of local change history for the sync engine: every row of
// history_task, history_file and history_timeline that this device wrote
// itself above the engine's watermarks, as HistoryEntry values. Rows
// recorded for remote changes are never answered, so they are never sent
// back.
//
// Main loop only. Holds no state of its own; borrows the open store, which
// must outlive it (the provider rebuilds the service with each database).
#pragma once

#include <cstdint>
#include <vector>

#include "data/database/sync_records.h"
#include "domain/entities/history_entry.h"

namespace qiv {

class QivDatabase;

// The id of the last history row already packaged, per history table.
struct HistoryWatermarks {
  std::int64_t fileHistoryId = 0;
  std::int64_t taskHistoryId = 0;
  std::int64_t timelineHistoryId = 0;
};

class HistoryService {
 public:
  explicit HistoryService(QivDatabase& database) : database_(database) {}

  // Every local history row above `after`, sorted by timestamp ascending;
  // rows of equal time keep the order task rows, file rows, time-record
  // rows, each by id, so a packet made from them is the same every time.
  // No paging. Throws InvalidDataError when a row's time text does not
  // parse (damaged data), and what the store throws. Packaging and the
  // pending preview only ask whether a value was there (`presence`).
  std::vector<domain::HistoryEntry> getLocalHistoryAfterIds(const HistoryWatermarks& after,
                                                            HistoryValues values = HistoryValues::full);

 private:
  QivDatabase& database_;
};

}  // namespace qiv
