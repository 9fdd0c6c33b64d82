#include "core/utils/format_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qiv {
namespace {

TEST(FormatBytesTest, PicksTheUnitAndRoundsHalfUp) {
  constexpr std::int64_t KB = 1024, MB = KB * KB, GB = MB * KB;
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {KB, "1.0 KB"},
      {1075, "1.0 KB"},            // 1.0498...
      {1280, "1.3 KB"},            // exactly 1.25: half up, not to even
      {1536, "1.5 KB"},
      {KB * 99 + 972, "99.9 KB"},  // 99.949...
      {KB * 99 + 973, "100.0 KB"}, // 99.950...: still below 100, so one decimal
      {100 * KB, "100 KB"},
      {100 * KB + 512, "101 KB"},  // 100.5: half up
      {KB * KB - 1, "1024 KB"},    // just below 1 MB
      {MB, "1.0 MB"},
      {5 * MB / 2, "2.5 MB"},
      {GB, "1.0 GB"},
      {1536 * GB, "1536 GB"},
      {5 * GB * KB, "5120 GB"},    // GB is the largest unit
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(formatBytes(bytes), expected) << bytes;
}

}  // namespace
}  // namespace qiv
