// One tracked interval of a task. A plain value with equality over every
// field. Built from a stored row by timeRecordFromRow (data/database).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/utils/instant.h"
#include "domain/entities/world_id.h"

namespace qiv::domain {

struct TimeRecord {
  std::int64_t id = 0;
  std::int64_t taskId = 0;
  WorldId worldId;
  Instant start{};
  std::optional<Instant> end;  // none while the record runs
  bool fromStore = true;       // every construction from a row sets it

  // `end` (or `now` while the record runs) minus `start`, to the
  // microsecond. Negative when the end lies before the start; nothing
  // clamps it.
  std::chrono::microseconds duration(Instant now) const { return end.value_or(now) - start; }
  // The same against the system clock read now, so a running record's
  // duration grows from one call to the next.
  std::chrono::microseconds duration() const;

  // "TimeRecord(id: 1, taskId: 2, start: ..., end: ...)", for diagnostics.
  std::string toString() const;

  friend bool operator==(const TimeRecord&, const TimeRecord&) = default;
};

}  // namespace qiv::domain
