// One history row as the sync engine sees it, built by the history service
// from a row of `history_task`, `history_file` or `history_timeline`. An
// immutable value compared by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/utils/instant.h"
#include "domain/entities/history_entity_type.h"

namespace qiv::domain {

struct HistoryEntry {
  std::int64_t id = 0;        // the history row's id in its table
  std::int64_t entityId = 0;  // the task, file row or time record
  HistoryEntityType entityType = HistoryEntityType::task;
  std::string field;          // the changed field's name
  std::optional<std::string> oldValue;
  std::optional<std::string> newValue;
  Instant timestamp;          // the row's timestamp text, parsed
  std::optional<std::string> worldId;  // none when the row holds an empty one

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

}  // namespace qiv::domain
