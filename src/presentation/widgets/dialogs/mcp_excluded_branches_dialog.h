// Choosing the branches of the outline hidden from agents: a modal dialog
// of the outline with a tick per task, and the sorted list of hidden tasks
// the agent settings page summarises. A ticked task (flag bit 2) is hidden
// with everything under it.
//
// Main loop only.
#pragma once

#include <gtkmm/dialog.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/services/mcp/mcp_excluded_branches_service.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// The live tasks that carry the hiding flag themselves, fewer ancestors
// first, then by title (McpExcludedBranchesService::listBranches); empty
// without a database. Dropped when unwatched; reloads after commits that
// changed tasks, whoever made them, and when the database changes.
extern const FamilyProvider<std::vector<McpExcludedBranch>> mcpExcludedBranchesProvider;

// What the dialog shows and changes; separate from its widgets so the rules
// can be driven on their own.
class McpExcludedBranchesState {
 public:
  using OutlineRow = McpExcludedBranchesService::OutlineRow;

  struct VisibleRow {
    OutlineRow row;
    int depth = 0;
    bool hiddenWithParent = false;
  };

  // Reads the outline through `branches`, which it keeps for accept(); none:
  // no database is open.
  void load(std::shared_ptr<McpExcludedBranchesService> branches);
  std::vector<VisibleRow> visibleRows() const;
  // "No database is open." / "This outline has no tasks yet." when there is
  // no row to show; none otherwise.
  std::optional<std::string> emptyText() const;
  bool hasChildren(std::int64_t id) const;
  bool isTicked(std::int64_t id) const { return ticked_.count(id) != 0; }
  bool isExpanded(std::int64_t id) const { return expanded_.count(id) != 0; }
  void toggle(std::int64_t id, bool value);
  void setExpanded(std::int64_t id, bool expanded);
  bool changed() const { return ticked_ != initiallyTicked_; }
  // Writes the flag of every task whose tick changed, in outline order.
  // Answers whether anything changed.
  bool accept();

 private:
  std::shared_ptr<McpExcludedBranchesService> branches_;
  std::map<std::optional<std::int64_t>, std::vector<OutlineRow>> childrenByParent_;
  std::vector<OutlineRow> rows_;  // in the order read
  std::map<std::int64_t, std::size_t> indexById_;
  std::set<std::int64_t> ticked_, initiallyTicked_, expanded_;
};

// Opens the dialog modally over the application window; true when the user
// confirmed with changes (the flags are written and the outline reloaded).
[[nodiscard]] Task<bool> showMcpExcludedBranchesDialog(ProviderContainer& container, bool compact);

}  // namespace qiv
