/*
 * Carries the tree state between a database property and TreeUiState as JSON text, turning a
 * std::exception on the way into no state or a skipped write.
 */
#include "data/services/ui_state_store.h"

#include <exception>

#include "core/utils/bounded_json.h"
#include "data/database/qiv_database.h"

namespace qiv {

std::optional<TreeUiState> UiStateStore::load() {
  try {
    const std::optional<std::string> text = database_.getProperty(kPropertyKey);
    if (!text || text->empty()) return std::nullopt;
    const nlohmann::json value = parseBoundedJson<nlohmann::json>(*text);
    if (value.is_discarded()) return std::nullopt;
    return TreeUiState::fromJson(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void UiStateStore::save(const TreeUiState& state) {
  try {
    // The replace handler writes U+FFFD for invalid UTF-8; the default strict one would throw, and
    // the whole save would be lost.
    database_.setProperty(kPropertyKey,
                          state.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception&) {
    // Dropped: the next save writes the whole state again.
  }
}

}  // namespace qiv
