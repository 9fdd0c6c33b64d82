/*
 * Converts between XYZ and the hue, chroma and lightness of CAM16, in both directions. A single
 * ViewingConditions object, computed on first use, supplies the constants to fromXyz and toXyz, so
 * the two stay inverses of each other only while they read the same values. The forward path goes
 * from cone responses through adaptation and compression to opponent axes a and b and then to the
 * correlates. The reverse path undoes those steps in the opposite order, taking its hue as
 * precomputed HueTerms.
 */
#include "core/theme/cam16.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qiv {
namespace {

using color_math::Vec3;

// The CAM16 cone-response matrix and its inverse.
constexpr std::array<Vec3, 3> kM16 = {{
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
}};
constexpr std::array<Vec3, 3> kM16Inverse = {{
    {1.8620678, -1.0112547, 0.14918678},
    {0.38752654, 0.62144744, -0.00897398},
    {-0.01584150, -0.03412294, 1.0499644},
}};

Vec3 multiply(const std::array<Vec3, 3>& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

double signum(double value) { return value < 0 ? -1.0 : (value > 0 ? 1.0 : 0.0); }

double toRadians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Values derived once from the viewing conditions.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;
  // (1.64 - 0.29^n)^0.73, a factor of every chroma conversion.
  double chromaFactor;
  Vec3 rgbD;

  ViewingConditions() {
    const Vec3& white = color_math::kWhitePointD65;
    const double adaptingLuminance = (200.0 / std::numbers::pi) * color_math::yOfLstar(50.0) / 100.0;
    const double backgroundY = color_math::yOfLstar(50.0);
    const double surround = 2.0;  // average

    Vec3 rgbW = multiply(kM16, white);
    double f = 0.8 + surround / 10.0;
    // With surround 2.0, f is 1.0, so the first branch applies: c = 0.59 + 0.10 * 1.0 = 0.69, and
    // nc below is 1.0.
    c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                 : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    nc = f;
    for (int i = 0; i < 3; ++i) {
      // Blends between no adaptation (d = 0, factor 1) and full adaptation (d = 1, where the
      // factor brings the white's response to 100 in each channel).
      rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    }
    double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    double k4 = k * k * k * k;
    double k4F = 1.0 - k4;
    fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    flRoot = std::pow(fl, 0.25);
    // The L* 50 background has Y of about 18.4 against a white of 100, so n is about 0.184 and z
    // about 1.91.
    n = backgroundY / white[1];
    z = 1.48 + std::sqrt(n);
    nbb = 0.725 / std::pow(n, 0.2);
    ncb = nbb;
    Vec3 rgbA;
    for (int i = 0; i < 3; ++i) {
      double factor = std::pow(fl * rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * factor / (factor + 27.13);
    }
    // These weights equal those of p2 in fromXyz, (40, 20, 1) / 20, so the white point gives ac =
    // aw and therefore lightness 100.
    aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
    chromaFactor = std::pow(1.64 - std::pow(0.29, n), 0.73);
  }
};

const ViewingConditions& conditions() {
  static const ViewingConditions instance;
  return instance;
}

}  // namespace

Cam16 Cam16::fromXyz(const Vec3& xyz) {
  const ViewingConditions& vc = conditions();
  Vec3 cone = multiply(kM16, xyz);
  Vec3 adapted;
  for (int i = 0; i < 3; ++i) {
    double discounted = vc.rgbD[i] * cone[i];
    // The power is taken of the magnitude and the sign put back afterwards, because a negative
    // base with a fractional exponent gives NaN.
    double factor = std::pow(vc.fl * std::abs(discounted) / 100.0, 0.42);
    adapted[i] = signum(discounted) * 400.0 * factor / (factor + 27.13);
  }
  double a = (11.0 * adapted[0] - 12.0 * adapted[1] + adapted[2]) / 11.0;
  double b = (adapted[0] + adapted[1] - 2.0 * adapted[2]) / 9.0;
  double u = (20.0 * adapted[0] + 20.0 * adapted[1] + 21.0 * adapted[2]) / 20.0;
  double p2 = (40.0 * adapted[0] + 20.0 * adapted[1] + adapted[2]) / 20.0;

  // atan2 yields -180 to 180 degrees, so negative angles gain a full turn: -90 becomes 270.
  double hue = std::atan2(b, a) * 180.0 / std::numbers::pi;
  if (hue < 0) {
    hue += 360.0;
  } else if (hue >= 360.0) {
    hue -= 360.0;
  }
  double ac = p2 * vc.nbb;
  double lightness = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);

  double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  double eccentricity = 0.25 * (std::cos(toRadians(huePrime) + 2.0) + 3.8);
  double p1 = 50000.0 / 13.0 * eccentricity * vc.nc * vc.ncb;
  double t = p1 * std::hypot(a, b) / (u + 0.305);
  double alpha = std::pow(t, 0.9) * vc.chromaFactor;
  double chroma = alpha * std::sqrt(lightness / 100.0);
  return Cam16{.hue = hue, .chroma = chroma, .lightness = lightness};
}

// The extra turn that fromXyz gives hues below 20.14 is not needed here, since the cosine repeats
// every 360 degrees and the eccentricity comes out the same.
Cam16::HueTerms Cam16::HueTerms::of(double hue) {
  const double hueRadians = toRadians(hue);
  return HueTerms{.sin = std::sin(hueRadians),
                  .cos = std::cos(hueRadians),
                  .eccentricity = 0.25 * (std::cos(hueRadians + 2.0) + 3.8)};
}

Vec3 Cam16::toXyz(double lightness, double chroma, const HueTerms& hue) {
  const ViewingConditions& vc = conditions();
  // Zero lightness would divide by zero. An alpha of 0 makes t, gamma, a and b zero as well, which
  // leaves a colour without chroma.
  double alpha =
      (chroma == 0.0 || lightness == 0.0) ? 0.0 : chroma / std::sqrt(lightness / 100.0);
  double t = std::pow(alpha / vc.chromaFactor, 1.0 / 0.9);
  double ac = vc.aw * std::pow(lightness / 100.0, 1.0 / vc.c / vc.z);
  double p1 = hue.eccentricity * (50000.0 / 13.0) * vc.nc * vc.ncb;
  double p2 = ac / vc.nbb;
  double hSin = hue.sin;
  double hCos = hue.cos;
  // Solves the forward formula for t for the distance from grey, given p2 and the hue direction; a
  // and b are then that distance along cosine and sine.
  double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  double a = gamma * hCos;
  double b = gamma * hSin;
  Vec3 adapted = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                  (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                  (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  Vec3 cone;
  for (int i = 0; i < 3; ++i) {
    // Inverts x = 400 * f / (f + 27.13) into f = 27.13 * x / (400 - x). A magnitude above 400
    // would turn f negative, and the clamp keeps the power below from giving NaN.
    double base = std::max(0.0, 27.13 * std::abs(adapted[i]) / (400.0 - std::abs(adapted[i])));
    cone[i] = signum(adapted[i]) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42) / vc.rgbD[i];
  }
  return multiply(kM16Inverse, cone);
}

}  // namespace qiv
