// A point in UTC time with microsecond resolution: the resolution of every
// timestamp the store writes. Texts are made and parsed only by the store's
// timestamp functions (QivDatabase::nowIso, formatIso, parseIso).
#pragma once

#include <chrono>

namespace qiv {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

}  // namespace qiv
