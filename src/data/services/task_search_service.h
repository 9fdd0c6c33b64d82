// The task search over the open store: the live tasks whose title or plain
// note text holds what was typed, with a snippet of the note.
//
// Main loop only. Borrows the open store, which must outlive it (the
// provider makes one anew with every database).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/task.h"

namespace qiv {

class QivDatabase;

struct SearchResult {
  std::int64_t taskId = 0;
  std::string title;    // "(untitled)" for an empty title
  std::string snippet;  // empty when only the title matches
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

class TaskSearchService {
 public:
  explicit TaskSearchService(QivDatabase& database) : database_(database) {}
  TaskSearchService(const TaskSearchService&) = delete;
  TaskSearchService& operator=(const TaskSearchService&) = delete;

  // The tasks whose title or plain note text holds `query` as typed
  // (blanks included), letter case folded (foldCase), in id order, at most
  // `limit`; none for a blank query. The store's word search finds the
  // candidates, page after page, so rows dropped here never hide later
  // matches. Yields to the main loop between pieces of the scan bounded in
  // time, however rare the match, and tests `cancel` there
  // (OperationCancelled); throws what the store throws.
  [[nodiscard]] Task<std::vector<SearchResult>> findTasks(std::string query, std::size_t limit = 500,
                                                          CancelToken cancel = {});

 private:
  QivDatabase& database_;
};

}  // namespace qiv
