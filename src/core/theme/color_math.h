// Conversions between sRGB, linear RGB, CIE XYZ and CIE L* that the
// perceptual colour model builds on. Pure functions; any thread.
// Linear RGB and XYZ are on the 0..100 scale (Y = 100 is the white point).
#pragma once

#include <array>

#include "core/theme/color.h"

namespace qiv::color_math {

using Vec3 = std::array<double, 3>;

// D65 white point in XYZ.
inline constexpr Vec3 kWhitePointD65 = {95.047, 100.0, 108.883};

// Linear RGB of an sRGB colour, each channel 0..100.
Vec3 linearRgbOf(Color color);
// The sRGB colour of linear RGB, channels clamped into 0..100 and rounded.
Color colorOfLinearRgb(const Vec3& linear);
// True when every channel lies in 0..100, give or take `tolerance`.
bool inGamut(const Vec3& linear, double tolerance);

Vec3 xyzOfLinearRgb(const Vec3& linear);
Vec3 linearRgbOfXyz(const Vec3& xyz);

// CIE L* (0..100) of a relative luminance Y (0..100), and back.
double lstarOfY(double y);
double yOfLstar(double lstar);

}  // namespace qiv::color_math
