// An opaque sRGB colour with 8 bits per channel. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qiv {

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  // From 0xRRGGBB; higher bits are ignored.
  static constexpr Color fromRgb(std::uint32_t rgb) {
    return Color{static_cast<std::uint8_t>((rgb >> 16) & 0xFF),
                 static_cast<std::uint8_t>((rgb >> 8) & 0xFF), static_cast<std::uint8_t>(rgb & 0xFF)};
  }
  constexpr std::uint32_t rgb() const {
    return (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | std::uint32_t{blue};
  }
  // "#rrggbb", lower case.
  std::string hex() const;

  // WCAG relative luminance, 0 (black) to 1 (white).
  double relativeLuminance() const;
  // WCAG contrast ratio of two colours, 1 to 21, symmetric.
  static double contrastRatio(Color a, Color b);

  bool operator==(const Color&) const = default;
};

}  // namespace qiv
