/*
 * Converts the tree state to and from JSON: writing puts both lists out as they stand, while
 * reading drops unusable elements, so an empty text that was written does not come back.
 */
#include "data/services/tree_ui_state.h"

namespace qiv {

namespace {

std::vector<std::string> nonEmptyTexts(const nlohmann::json& object, const char* key) {
  std::vector<std::string> texts;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_array()) return texts;
  for (const nlohmann::json& item : *member) {
    // Unusable elements are skipped singly and don't spoil the list: ["a", 5, "", "b"] yields "a"
    // and "b".
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

nlohmann::ordered_json TreeUiState::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = 1;
  json["expanded"] = expanded;
  json["selectedPath"] = selectedPath;
  return json;
}

std::optional<TreeUiState> TreeUiState::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  TreeUiState state{.expanded = nonEmptyTexts(value, "expanded"), .selectedPath = nonEmptyTexts(value, "selectedPath")};
  if (state.expanded.empty() && state.selectedPath.empty()) return std::nullopt;
  return state;
}

}  // namespace qiv
