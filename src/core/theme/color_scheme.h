// The colour roles of a theme, generated from one seed colour: each role is
// a tone of one of the seed's tonal palettes (primary at the seed's hue,
// secondary muted, tertiary turned 60 degrees, neutral and neutral-variant
// nearly grey, error red). A plain value; any thread.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/theme/brightness.h"
#include "core/theme/color.h"

namespace qiv {

struct ColorScheme {
  Brightness brightness = Brightness::light;

  Color primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
  Color secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Color tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Color error, onError, errorContainer, onErrorContainer;
  Color surface, onSurface, onSurfaceVariant;
  Color surfaceDim, surfaceBright;
  Color surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  Color outline, outlineVariant;
  Color inverseSurface, onInverseSurface;
  Color shadow, scrim, surfaceTint;

  // The scheme of `brightness` generated from `seed`.
  static ColorScheme fromSeed(Color seed, Brightness brightness);
  // The surface role alone, as fromSeed gives it: what the launcher paints
  // before the rest of the theme exists.
  static Color surfaceFromSeed(Color seed, Brightness brightness);

  // Every role with its name in snake case ("on_primary_container"), in
  // declaration order.
  std::vector<std::pair<std::string_view, Color>> roles() const;

  bool operator==(const ColorScheme&) const = default;
};

}  // namespace qiv
