#include "core/utils/format_bytes.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace qiv {

std::string formatBytes(std::int64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits{"B", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit < kUnits.size() - 1) {
    value /= 1024;
    ++unit;
  }
  // Byte counts divided by powers of 1024 are exact binary fractions, so
  // a tie here is a true half and rounds up, where printf would round it
  // to even (1280 bytes would read "1.2 KB").
  const bool whole = unit == 0 || value >= 100;
  const double scale = whole ? 1 : 10;
  const double rounded = std::floor(value * scale + 0.5) / scale;
  char text[64];
  std::snprintf(text, sizeof text, whole ? "%.0f %s" : "%.1f %s", rounded, kUnits[unit].data());
  return text;
}

}  // namespace qiv
