// How a run of text is drawn: family, absolute size, weight and slant.
// A plain value; any thread.
#pragma once

#include <optional>
#include <string>

namespace qiv {

struct TextStyle {
  // None: the font the desktop chose for the application.
  std::optional<std::string> family;
  double size = 14.0;  // logical pixels
  int weight = 400;    // 100 (thin) .. 900 (black); 400 regular, 700 bold
  bool italic = false;

  bool operator==(const TextStyle&) const = default;
};

inline constexpr int kFontWeightRegular = 400;
inline constexpr int kFontWeightMedium = 500;
inline constexpr int kFontWeightBold = 700;

}  // namespace qiv
