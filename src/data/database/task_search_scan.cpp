#include "data/database/task_search_scan.h"

#include <algorithm>
#include <string>

#include "core/utils/case_fold.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/database/search_terms.h"

namespace qiv {

namespace {

constexpr std::size_t kMaxSliceRows = 500;

}  // namespace

TaskSearchSlice searchTasksUntil(QivDatabase& database, std::string_view query, std::int64_t afterId,
                                 std::size_t limit, std::chrono::steady_clock::time_point until,
                                 std::size_t minRows) {
  TaskSearchSlice slice{.scannedThroughId = afterId};
  const std::vector<std::string> terms = boundedSearchTerms(query);
  if (terms.empty()) {
    slice.finished = true;
    return slice;
  }
  // The match is a column, not a condition: every row looked at comes
  // back here, so the clock is read between rows. The terms are bound
  // folded; qiv_task_matches takes every character of them literally. Only
  // the few matches are read whole: a note copied out of every row would
  // cost about as much as the scan.
  std::string sql = "SELECT id, qiv_task_matches(title, content";
  for (std::size_t i = 0; i < terms.size(); ++i) sql += ", ?" + std::to_string(i + 2);
  sql += ") FROM tasks WHERE removed = 0 AND id > ?1 ORDER BY id";
  Statement statement = QivDatabaseInternals::connection(database).prepare(sql);
  statement.bind(1, afterId);
  for (std::size_t i = 0; i < terms.size(); ++i) statement.bind(static_cast<int>(i) + 2, foldCase(terms[i]));
  const std::size_t wanted = std::min(limit, kMaxSliceRows);
  for (std::size_t looked = 1; statement.step(); ++looked) {
    slice.scannedThroughId = statement.int64(0);
    if (statement.int64(1) != 0) {
      if (std::optional<TaskRow> row = database.getTaskById(slice.scannedThroughId)) {
        slice.rows.push_back(std::move(*row));
      }
    }
    if (slice.rows.size() >= wanted) return slice;
    if (looked >= minRows && std::chrono::steady_clock::now() >= until) return slice;
  }
  slice.finished = true;
  return slice;
}

}  // namespace qiv
