/*
 * Formats a colour as text and measures luminance and contrast by first undoing the sRGB transfer
 * curve of each channel.
 */
#include "core/theme/color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qiv {
namespace {

double linearChannel(std::uint8_t channel) {
  double value = channel / 255.0;
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

}  // namespace

std::string Color::hex() const {
  // Room for the hash sign, six digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", red, green, blue);
  return text;
}

double Color::relativeLuminance() const {
  return 0.2126 * linearChannel(red) + 0.7152 * linearChannel(green) +
         0.0722 * linearChannel(blue);
}

double Color::contrastRatio(Color a, Color b) {
  double lighter = std::max(a.relativeLuminance(), b.relativeLuminance());
  double darker = std::min(a.relativeLuminance(), b.relativeLuminance());
  // White on black gives 1.05 / 0.05 = 21; equal colours give 1.
  return (lighter + 0.05) / (darker + 0.05);
}

}  // namespace qiv
