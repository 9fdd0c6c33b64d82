#include "data/services/task_search_service.h"

#include <algorithm>
#include <chrono>

#include "core/async/next_idle.h"
#include "core/utils/case_fold.h"
#include "core/utils/note_content.h"
#include "data/database/qiv_database.h"
#include "data/database/task_search_scan.h"

namespace qiv {

namespace {

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

constexpr std::size_t kStorePage = 500;
// How long one piece of the store's scan may run; the filter of what it
// found runs in the same turn and costs about as much again. Each
// piece looks at some rows whatever the clock says: on a loaded machine
// the wall clock runs on while the process waits for a core, and pieces of
// a row or two would then leave a search waiting on idle turns.
constexpr auto kScanSlice = std::chrono::milliseconds(8);
constexpr std::size_t kScanMinRows = 200;

}  // namespace

Task<std::vector<SearchResult>> TaskSearchService::findTasks(std::string query, std::size_t limit, CancelToken cancel) {
  std::vector<SearchResult> results;
  if (isBlank(query)) co_return results;
  const std::string needle = foldCase(query);
  std::int64_t afterId = 0;
  while (results.size() < limit) {
    const TaskSearchSlice slice =
        searchTasksUntil(database_, query, afterId, kStorePage, std::chrono::steady_clock::now() + kScanSlice,
                         kScanMinRows);
    for (const TaskRow& row : slice.rows) {
      const std::string plain = extractPlaintext(row.content);
      const bool inNote = foldCase(plain).find(needle) != std::string::npos;
      if (!inNote && foldCase(row.title).find(needle) == std::string::npos) continue;
      results.push_back({row.id, row.title.empty() ? "(untitled)" : row.title,
                         inNote ? extractSnippet(plain, query) : std::string()});
      if (results.size() == limit) break;
    }
    if (slice.finished) break;
    afterId = slice.scannedThroughId;
    if (results.size() < limit) {
      co_await nextIdle();
      cancel.throwIfCancelled();
    }
  }
  co_return results;
}

}  // namespace qiv
