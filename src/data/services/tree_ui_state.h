// Which branches of the outline were expanded and which task was selected:
// the tree state saved per database file (UiStateStore). A plain value;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiv {

struct TreeUiState {
  std::vector<std::string> expanded;      // world ids of the expanded tasks
  std::vector<std::string> selectedPath;  // world ids from the top-level task down to the selected one

  // {"version": 1, "expanded": [...], "selectedPath": [...]}, in this key
  // order.
  nlohmann::ordered_json toJson() const;

  // The state in `value`: of "expanded" and "selectedPath" each, the
  // non-empty texts in order (a member that is not an array counts as
  // empty); other keys, "version" included, are ignored. nullopt when
  // `value` is not an object or both lists come out empty.
  static std::optional<TreeUiState> fromJson(const nlohmann::json& value);

  friend bool operator==(const TreeUiState&, const TreeUiState&) = default;
};

}  // namespace qiv
