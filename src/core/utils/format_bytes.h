// Byte sizes as people read them. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qiv {

// `bytes` in the largest of B, KB, MB, GB (steps of 1024) that keeps the
// number at least 1: whole bytes, and for the larger units one decimal
// below 100 and none from 100 on, rounded half up. 0 -> "0 B",
// 1536 -> "1.5 KB", 102400 -> "100 KB"; GB is the largest unit, so
// 5 TiB reads "5120 GB".
std::string formatBytes(std::int64_t bytes);

}  // namespace qiv
