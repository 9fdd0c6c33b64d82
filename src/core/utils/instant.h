// A point in UTC time with microsecond resolution: the resolution of every
// timestamp the store writes. Texts are made and parsed only by the store's
// timestamp functions (QivDatabase::nowIso, formatIso, parseIso).
#pragma once

#include <chrono>

namespace qiv {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The wall clock now, at the store's resolution.
inline Instant instantNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace qiv
