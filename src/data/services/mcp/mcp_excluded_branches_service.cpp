/*
 * Turns the store's flagged tasks into a sorted list of titles with their ancestor paths, and
 * passes outline reads and flag changes straight to the store. No rows are kept between calls, so
 * each listing reads the store afresh.
 */
#include "data/services/mcp/mcp_excluded_branches_service.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace qiv {

namespace {

// Deeper than any outline a person keeps; bounds the walk up a parent
// chain that loops.
constexpr int kMaxAncestors = 64;

std::string shownTitle(const std::string& title) { return title.empty() ? "(untitled)" : title; }

}  // namespace

std::vector<McpExcludedBranch> McpExcludedBranchesService::listBranches() {
  // Flagged tasks may share ancestors, so each id is looked up once per listing; a missing row is
  // remembered too.
  std::unordered_map<std::int64_t, std::optional<TaskRow>> cache;
  auto rowOf = [&](std::int64_t id) -> const std::optional<TaskRow>& {
    auto it = cache.find(id);
    if (it == cache.end()) it = cache.emplace(id, database_.getTaskById(id)).first;
    return it->second;
  };
  std::vector<McpExcludedBranch> branches;
  for (const TaskRow& task : database_.getMcpExcludedTasks()) {
    McpExcludedBranch branch{shownTitle(task.title), {}};
    std::optional<std::int64_t> parent = task.parentId;
    // Climbs towards the root, putting each ancestor in front: a task under B, itself under A,
    // gets the path {A, B}. A missing row or the step limit ends the climb and keeps the titles
    // gathered so far.
    for (int steps = 0; parent && steps < kMaxAncestors; ++steps) {
      const std::optional<TaskRow>& ancestor = rowOf(*parent);
      if (!ancestor) break;
      branch.path.insert(branch.path.begin(), shownTitle(ancestor->title));
      parent = ancestor->parentId;
    }
    branches.push_back(std::move(branch));
  }
  // Tasks equal in both depth and title keep the order the store gave them.
  std::stable_sort(branches.begin(), branches.end(), [](const McpExcludedBranch& a, const McpExcludedBranch& b) {
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.title < b.title;  // byte order of UTF-8 is code point order
  });
  return branches;
}

std::vector<McpExcludedBranchesService::OutlineRow> McpExcludedBranchesService::outline() {
  return database_.getTaskOutline();
}

bool McpExcludedBranchesService::setHidden(std::int64_t taskId, bool hidden) {
  return database_.setTaskMcpExcluded(taskId, hidden);
}

}  // namespace qiv
