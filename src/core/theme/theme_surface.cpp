/*
 * Gives the dark background as a constant and computes the light one from the seed colour.
 */
#include "core/theme/theme_surface.h"

#include "core/theme/color_scheme.h"

namespace qiv {

Color themeSurfaceColor(Brightness brightness) {
  if (brightness == Brightness::dark) return kDarkThemeSurface;
  return ColorScheme::surfaceFromSeed(kThemeSeedColor, Brightness::light);
}

}  // namespace qiv
