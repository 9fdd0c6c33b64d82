#include "core/theme/hct.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/theme/cam16.h"
#include "core/theme/color_math.h"

namespace qiv {
namespace {

using color_math::Vec3;

// Linear RGB channels may stray this far (on the 0..100 scale) and still
// count as in gamut: below what 8-bit rounding can show.
constexpr double kGamutTolerance = 0.01;

// Linear RGB of the colour with `chroma` and `hue` whose relative luminance
// is `targetY`, found by bisection on CAM16 lightness (luminance rises
// with lightness at fixed chroma and hue). None when no lightness reaches
// that luminance.
std::optional<Vec3> linearRgbAtLuminance(const Cam16::HueTerms& hue, double chroma, double targetY) {
  double low = 0.0;
  double high = 150.0;
  if (Cam16::toXyz(high, chroma, hue)[1] < targetY) {
    return std::nullopt;
  }
  for (int i = 0; i < 40; ++i) {
    double middle = (low + high) / 2.0;
    if (Cam16::toXyz(middle, chroma, hue)[1] < targetY) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return color_math::linearRgbOfXyz(Cam16::toXyz(high, chroma, hue));
}

}  // namespace

Hct Hct::fromColor(Color color) {
  Vec3 xyz = color_math::xyzOfLinearRgb(color_math::linearRgbOf(color));
  Cam16 cam = Cam16::fromXyz(xyz);
  return Hct(cam.hue, cam.chroma, color_math::lstarOfY(xyz[1]));
}

Color Hct::solveToColor(double hue, double chroma, double tone) {
  tone = std::clamp(tone, 0.0, 100.0);
  if (tone < 1e-4) {
    return Color{0, 0, 0};
  }
  if (tone > 100.0 - 1e-4) {
    return Color{255, 255, 255};
  }
  hue = std::fmod(hue, 360.0);
  if (hue < 0) {
    hue += 360.0;
  }
  double targetY = color_math::yOfLstar(tone);
  Vec3 grey = {targetY, targetY, targetY};
  if (chroma < 1e-4) {
    return color_math::colorOfLinearRgb(grey);
  }
  const Cam16::HueTerms hueTerms = Cam16::HueTerms::of(hue);
  auto inGamutAt = [&](double candidate) -> std::optional<Vec3> {
    std::optional<Vec3> linear = linearRgbAtLuminance(hueTerms, candidate, targetY);
    if (linear && color_math::inGamut(*linear, kGamutTolerance)) {
      return linear;
    }
    return std::nullopt;
  };
  if (std::optional<Vec3> exact = inGamutAt(chroma)) {
    return color_math::colorOfLinearRgb(*exact);
  }
  // The grey of this tone is always in gamut; narrow down to the edge.
  double low = 0.0;
  double high = chroma;
  Vec3 best = grey;
  for (int i = 0; i < 24; ++i) {
    double middle = (low + high) / 2.0;
    if (std::optional<Vec3> linear = inGamutAt(middle)) {
      low = middle;
      best = *linear;
    } else {
      high = middle;
    }
  }
  return color_math::colorOfLinearRgb(best);
}

}  // namespace qiv
