// CAM16 colour appearance correlates (lightness J, chroma C, hue h) under
// the one set of viewing conditions the tonal palettes use: the D65 white,
// an adapting luminance of 200/pi times the luminance of a mid-grey
// (L* 50) background, an average surround, no discounting of the
// illuminant. Pure functions; any thread.
#pragma once

#include "core/theme/color_math.h"

namespace qiv {

struct Cam16 {
  double hue = 0.0;        // degrees, 0 <= hue < 360
  double chroma = 0.0;     // >= 0
  double lightness = 0.0;  // J, 0 (black) to about 100 (white)

  // The correlates of XYZ on the 0..100 scale.
  static Cam16 fromXyz(const color_math::Vec3& xyz);
  // What the conversion to XYZ needs of a hue: computed once for a search
  // over lightness or chroma at one hue.
  struct HueTerms {
    double sin = 0.0;
    double cos = 0.0;
    double eccentricity = 0.0;
    static HueTerms of(double hue);
  };

  // XYZ (0..100 scale, possibly outside the sRGB gamut) of the colour with
  // these correlates.
  static color_math::Vec3 toXyz(double lightness, double chroma, const HueTerms& hue);
};

}  // namespace qiv
