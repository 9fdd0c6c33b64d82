// The large outline the outline benchmarks load. Header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"

namespace qiv::bench {

inline constexpr int kWideChildren = 10000;

// A root "Wide" with 10k children, the rest as roots of ten children with
// up to 99 grandchildren each; `count` tasks in all, in one transaction.
inline std::int64_t makeOutline(QivDatabase& db, int count) {
  std::int64_t wide = 0;
  db.transaction([&] {
    int made = 0;
    auto add = [&](std::optional<std::int64_t> parent, std::int64_t order, const std::string& title) {
      ++made;
      return db.createTask({.orderId = order, .parentId = parent, .title = title, .worldId = generateUuidV4()});
    };
    wide = add(std::nullopt, 0, "Wide");
    for (int i = 0; i < kWideChildren && made < count; ++i) add(wide, i, "Child " + std::to_string(i));
    // A while loop: `made` grows inside `add`, where clang's loop analysis
    // does not look.
    std::int64_t root = 0;
    while (made < count) {
      ++root;
      const std::int64_t r = add(std::nullopt, root, "Project " + std::to_string(root));
      for (int c = 0; c < 10 && made < count; ++c) {
        const std::int64_t child = add(r, c, "Area " + std::to_string(c));
        for (int g = 0; g < 99 && made < count; ++g) add(child, g, "Task " + std::to_string(g));
      }
    }
  });
  return wide;
}

}  // namespace qiv::bench
