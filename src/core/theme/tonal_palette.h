// The colours of one hue and chroma at every tone: the source of each
// colour role of a scheme. A plain value; any thread.
#pragma once

#include "core/theme/color.h"

namespace qiv {

class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}

  // The palette of `color`'s own hue and chroma.
  static TonalPalette of(Color color);

  // The colour of `tone` (0 black .. 100 white) with the palette's hue and
  // its chroma, reduced where sRGB cannot show it (Hct::solveToColor).
  Color tone(double tone) const;

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }

 private:
  double hue_;
  double chroma_;
};

}  // namespace qiv
