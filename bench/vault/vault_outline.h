// The outline the vault benchmarks export and import. Header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"

namespace qiv::bench {

// N notes: a tenth of them top-level with nine children each, formatted Delta
// notes, a time record on every fifth.
inline void fillVaultOutline(QivDatabase& db, int count) {
  db.transaction([&] {
    std::int64_t parent = 0;
    for (int i = 0; i < count; ++i) {
      const bool top = i % 10 == 0;
      const std::string content = R"([{"insert":"Note )" + std::to_string(i) +
                                  R"( has "},{"insert":"bold","attributes":{"bold":true}},)"
                                  R"({"insert":" and "},{"insert":"code","attributes":{"code":true}},)"
                                  R"({"insert":" words, and a longer line of plain text that follows them.\n"}])";
      const std::int64_t id = db.createTask({.orderId = i,
                                             .parentId = top ? std::nullopt : std::optional<std::int64_t>(parent),
                                             .title = "Note number " + std::to_string(i),
                                             .worldId = qiv::generateUuidV4(),
                                             .content = content});
      if (top) parent = id;
      if (i % 5 == 0) {
        db.createTimeRecord({.taskId = id, .startTime = "2024-03-01T08:00:00.000000Z",
                             .worldId = qiv::generateUuidV4(), .endTime = "2024-03-01T09:30:15.000000Z"});
      }
    }
  });
}

}  // namespace qiv::bench
