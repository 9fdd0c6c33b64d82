// The window background of each theme, on its own: the launcher paints it
// before the library (and with it the rest of the theme) is loaded, so the
// library's first frame must come up on the same colour. Any thread.
#pragma once

#include "core/theme/brightness.h"
#include "core/theme/color.h"

namespace qiv {

// The colour both schemes are generated from.
inline constexpr Color kThemeSeedColor = Color::fromRgb(0x4A90A4);

// The dark theme's surface: a neutral grey rather than the seed's tint.
inline constexpr Color kDarkThemeSurface = Color::fromRgb(0x23282B);

// The "surface" colour of the theme of `brightness`.
Color themeSurfaceColor(Brightness brightness);

}  // namespace qiv
