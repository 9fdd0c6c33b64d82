// One tracked interval of a task. A plain value.
#pragma once

#include <cstdint>
#include <optional>

#include "core/utils/instant.h"
#include "domain/entities/world_id.h"

namespace qiv {

struct TimeRecord {
  std::int64_t id = 0;
  std::int64_t taskId = 0;
  WorldId worldId;
  Instant start{};
  std::optional<Instant> end;  // none while the record runs
  bool fromStore = true;       // every construction from a row sets it

  friend bool operator==(const TimeRecord&, const TimeRecord&) = default;
};

}  // namespace qiv
