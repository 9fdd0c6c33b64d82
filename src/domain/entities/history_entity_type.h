// The kind of entity a history row belongs to.
#pragma once

#include <optional>
#include <string_view>

namespace qiv::domain {

enum class HistoryEntityType { task, file, timeline };

// "task", "file" or "timeline".
std::string_view historyEntityTypeName(HistoryEntityType type);

// The type named `name` (exactly as historyEntityTypeName writes it);
// nullopt for any other text.
std::optional<HistoryEntityType> historyEntityTypeFromName(std::string_view name);

}  // namespace qiv::domain
