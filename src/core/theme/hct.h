// A colour in hue, chroma and tone: the CAM16 hue and chroma (cam16.h) with
// CIE L* as tone, so that tone alone decides contrast while hue and chroma
// carry the colour's character. A plain value; any thread.
#pragma once

#include "core/theme/color.h"

namespace qiv {

class Hct {
 public:
  // The hue, chroma and tone of `color`.
  static Hct fromColor(Color color);

  // The sRGB colour of `hue` (any degrees, wrapped into 0..360), `tone`
  // (clamped into 0..100) and `chroma`, or, when that chroma is out of
  // the sRGB gamut at this hue and tone, of the largest chroma below it
  // that is in gamut. Tone 0 is black and tone 100 white at any chroma.
  static Color solveToColor(double hue, double chroma, double tone);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }

 private:
  Hct(double hue, double chroma, double tone) : hue_(hue), chroma_(chroma), tone_(tone) {}

  double hue_;
  double chroma_;
  double tone_;
};

}  // namespace qiv
