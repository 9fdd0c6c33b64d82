// The branches of the outline hidden from agents: the tasks that carry the
// hiding flag (an agent sees neither them nor anything under them), as the
// agent settings page lists them and the branches dialog changes them.
//
// Main loop only. Borrows the open store, which must outlive it; held by
// mcpExcludedBranchesServiceProvider, which drops it with its store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"

namespace qiv {

struct McpExcludedBranch {
  std::string title;              // "(untitled)" for an empty title
  std::vector<std::string> path;  // ancestor titles, top-most first
  friend bool operator==(const McpExcludedBranch&, const McpExcludedBranch&) = default;
};

class McpExcludedBranchesService {
 public:
  using OutlineRow = QivDatabase::TaskOutlineRow;

  explicit McpExcludedBranchesService(QivDatabase& database) : database_(database) {}
  McpExcludedBranchesService(const McpExcludedBranchesService&) = delete;
  McpExcludedBranchesService& operator=(const McpExcludedBranchesService&) = delete;

  // The live tasks that carry the flag themselves, fewer ancestors first,
  // then by title; empty when none does.
  std::vector<McpExcludedBranch> listBranches();

  // One row per live task, by order key then id; empty for an empty outline.
  std::vector<OutlineRow> outline();

  // Whether `row` carries the flag itself (not through an ancestor).
  static bool isHidden(const OutlineRow& row) { return (row.flags & QivDatabase::kTaskMcpExcludedFlag) != 0; }

  // Sets or clears the flag of the task, leaving its other flags, with a
  // history row; writes nothing when it already is as wanted. False for a
  // missing task. Throws what the store throws.
  bool setHidden(std::int64_t taskId, bool hidden);

 private:
  QivDatabase& database_;
};

}  // namespace qiv
