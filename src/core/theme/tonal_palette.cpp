/*
 * Keeps a colour's hue and chroma, drops its tone, and solves each requested tone afresh.
 */
#include "core/theme/tonal_palette.h"

#include "core/theme/hct.h"

namespace qiv {

TonalPalette TonalPalette::of(Color color) {
  Hct hct = Hct::fromColor(color);
  return TonalPalette(hct.hue(), hct.chroma());
}

Color TonalPalette::tone(double tone) const { return Hct::solveToColor(hue_, chroma_, tone); }

}  // namespace qiv
