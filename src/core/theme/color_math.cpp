/*
 * Implements the steps between 8-bit sRGB, linear RGB, XYZ and L*. Colours go through linear RGB
 * on the way to and from XYZ, and the two matrices are inverses up to rounding, so they must be
 * changed together. Clamping happens only on the way back to 8 bits, which lets inGamut judge the
 * unclamped values first.
 */
#include "core/theme/color_math.h"

#include <algorithm>
#include <cmath>

namespace qiv::color_math {
namespace {

// sRGB primaries with the D65 white, from IEC 61966-2-1.
constexpr std::array<Vec3, 3> kSrgbToXyz = {{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};
constexpr std::array<Vec3, 3> kXyzToSrgb = {{
    {3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
    {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
    {0.05562093689691305, -0.20395524564742123, 1.0571799111220335},
}};

// CIE L*a*b* constants in their exact rational form.
constexpr double kEpsilon = 216.0 / 24389.0;
// kKappa * kEpsilon is exactly 8, the L* at which the linear and cube-root branches meet.
constexpr double kKappa = 24389.0 / 27.0;

Vec3 multiply(const std::array<Vec3, 3>& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

double linearized(std::uint8_t channel) {
  double value = channel / 255.0;
  double linear = value <= 0.040449936 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  return linear * 100.0;
}

std::uint8_t delinearized(double linear) {
  // Clamping comes before the power, so a negative out-of-gamut channel becomes 0 instead of NaN.
  double value = std::clamp(linear / 100.0, 0.0, 1.0);
  double encoded = value <= 0.0031308 ? value * 12.92 : 1.055 * std::pow(value, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
}

}  // namespace

Vec3 linearRgbOf(Color color) {
  return {linearized(color.red), linearized(color.green), linearized(color.blue)};
}

Color colorOfLinearRgb(const Vec3& linear) {
  return Color{delinearized(linear[0]), delinearized(linear[1]), delinearized(linear[2])};
}

bool inGamut(const Vec3& linear, double tolerance) {
  // The tolerance is in units of the 0..100 scale; a NaN channel fails both comparisons and counts
  // as out of gamut.
  return std::all_of(linear.begin(), linear.end(), [tolerance](double channel) {
    return channel >= -tolerance && channel <= 100.0 + tolerance;
  });
}

Vec3 xyzOfLinearRgb(const Vec3& linear) { return multiply(kSrgbToXyz, linear); }

Vec3 linearRgbOfXyz(const Vec3& xyz) { return multiply(kXyzToSrgb, xyz); }

double lstarOfY(double y) {
  double t = y / 100.0;
  double f = t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0;
  return 116.0 * f - 16.0;
}

double yOfLstar(double lstar) {
  double f = (lstar + 16.0) / 116.0;
  double cube = f * f * f;
  // For L* 8, f is 6/29 and its cube is kEpsilon, the end of the linear branch. In that branch 116
  // * f - 16 is simply L* again.
  double t = cube > kEpsilon ? cube : (116.0 * f - 16.0) / kKappa;
  return t * 100.0;
}

}  // namespace qiv::color_math
