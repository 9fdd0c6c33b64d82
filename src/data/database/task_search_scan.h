// A search of the tasks table in pieces bounded in time, for a caller on
// the main loop that yields between them: a rare word would otherwise keep
// the engine inside one step for the whole table. Main loop only, like the
// store it reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "data/database/tables.h"

namespace qiv {

class QivDatabase;

// One piece of a scan, by id.
struct TaskSearchSlice {
  std::vector<TaskRow> rows;          // the matches looked at, by id
  std::int64_t scannedThroughId = 0;  // every id up to this one was looked at
  bool finished = false;              // no id above scannedThroughId is left
};

// Looks at the live tasks with an id above `afterId`, by id, and keeps
// those QivDatabase::searchTasks would answer for `query` (the same terms,
// the same match), until `limit` (at most 500) matched or, once `minRows`
// tasks (at least one) were looked at, `until` has passed, whichever comes
// first. A blank query answers a finished, empty slice without touching
// the file. Throws what the store throws.
TaskSearchSlice searchTasksUntil(QivDatabase& database, std::string_view query, std::int64_t afterId,
                                 std::size_t limit, std::chrono::steady_clock::time_point until,
                                 std::size_t minRows = 1);

}  // namespace qiv
