// Conflict copies of a task: the copy that keeps a losing value beside the
// task, made by sync when a remote value loses to a local edit and by a
// note save that finds the stored note changed underneath it. Main loop
// only, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/instant.h"
#include "data/database/tables.h"

namespace qiv {

class QivDatabase;

// A conflict copy as made: its row, world id and name.
struct MadeConflictCopy {
  std::int64_t id = 0;
  std::string worldId;
  std::string title;
};

// Makes the copy of live or removed `task` holding `title` and `content`:
// beside the task (at the top level when its parent is gone), named
// "<title> (conflict <stamp(when)>)", hidden from agents as the task is,
// with the world id conflictCopyWorldId gives. nullopt, making nothing, when
// a task with that world id exists (the same copy made before, here or
// elsewhere). An empty `stamp` writes `when` as conflictCopyLocalStamp
// does. Call it inside a transaction; throws what the store throws.
std::optional<MadeConflictCopy> createConflictCopy(QivDatabase& database, const TaskRow& task,
                                                   const std::string& title,
                                                   const std::optional<std::string>& content, Instant when,
                                                   const std::function<std::string(Instant)>& stamp = {});

// The world id of the copy of task `worldId` with `content`, told apart by
// `key` (the losing title and the conflict's time in UTC): a name-based
// UUID (version 5), the same on every device.
std::string conflictCopyWorldId(std::string_view worldId, std::string_view key,
                                const std::optional<std::string>& content);

// `time` in local time as "YYYY-MM-DD HH:MM", as copies are named.
std::string conflictCopyLocalStamp(Instant time);

}  // namespace qiv
