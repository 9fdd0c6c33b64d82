/*
 * Generates a complete colour scheme from one seed. Only the seed's hue is used: it is combined
 * with fixed chromas into palettes, and each role then picks a tone from one palette according to
 * the brightness. surfaceFromSeed takes a shortcut to a single role and shares its chroma and
 * tones with fromSeed, so both give the same surface. The finished scheme can be listed by role
 * name through roles.
 */
#include "core/theme/color_scheme.h"

#include "core/theme/hct.h"
#include "core/theme/tonal_palette.h"

namespace qiv {
namespace {

// The tone of each role in the light and in the dark scheme.
struct Tones {
  double light;
  double dark;
};

// Enough colour for accents, while surfaces stay calm whatever the seed.
constexpr double kNeutralChroma = 6.0;
// Used by both surfaceFromSeed and fromSeed; keeping the pair in one place stops the early surface
// colour from differing from the full theme's.
constexpr Tones kSurfaceTones{98, 6};

double pickTone(Tones tones, Brightness brightness) {
  return brightness == Brightness::dark ? tones.dark : tones.light;
}

}  // namespace

Color ColorScheme::surfaceFromSeed(Color seed, Brightness brightness) {
  // Builds only the neutral palette, which spares the work for the five others.
  return TonalPalette(Hct::fromColor(seed).hue(), kNeutralChroma).tone(pickTone(kSurfaceTones, brightness));
}

ColorScheme ColorScheme::fromSeed(Color seed, Brightness brightness) {
  Hct source = Hct::fromColor(seed);
  double hue = source.hue();
  // Chromas of the palettes.
  const TonalPalette primaryPalette(hue, 36.0);
  const TonalPalette secondaryPalette(hue, 16.0);
  // The sum is passed on without wrapping, so a seed hue of 330 arrives as 390 and the palette has
  // to accept that.
  const TonalPalette tertiaryPalette(hue + 60.0, 24.0);
  const TonalPalette neutralPalette(hue, kNeutralChroma);
  const TonalPalette neutralVariantPalette(hue, 8.0);
  // Hue and chroma are fixed here, so error colours do not follow the seed.
  const TonalPalette errorPalette(25.0, 84.0);

  // Each pair reads light tone first, then dark: {40, 80} gives tone 40 in a light scheme and tone
  // 80 in a dark one.
  auto pick = [brightness](const TonalPalette& palette, Tones tones) {
    return palette.tone(pickTone(tones, brightness));
  };

  ColorScheme s;
  s.brightness = brightness;
  s.primary = pick(primaryPalette, {40, 80});
  // An "on" role is drawn over the role it names, so their tones are kept far apart: 100 over 40
  // in light, 20 over 80 in dark. Changing one tone of such a pair alters the contrast of text on
  // it.
  s.onPrimary = pick(primaryPalette, {100, 20});
  s.primaryContainer = pick(primaryPalette, {90, 30});
  s.onPrimaryContainer = pick(primaryPalette, {10, 90});
  // The tones of primary swapped, to suit the inverse surface, which is dark in a light scheme and
  // light in a dark one.
  s.inversePrimary = pick(primaryPalette, {80, 40});
  s.secondary = pick(secondaryPalette, {40, 80});
  s.onSecondary = pick(secondaryPalette, {100, 20});
  s.secondaryContainer = pick(secondaryPalette, {90, 30});
  s.onSecondaryContainer = pick(secondaryPalette, {10, 90});
  s.tertiary = pick(tertiaryPalette, {40, 80});
  s.onTertiary = pick(tertiaryPalette, {100, 20});
  s.tertiaryContainer = pick(tertiaryPalette, {90, 30});
  s.onTertiaryContainer = pick(tertiaryPalette, {10, 90});
  s.error = pick(errorPalette, {40, 80});
  s.onError = pick(errorPalette, {100, 20});
  s.errorContainer = pick(errorPalette, {90, 30});
  s.onErrorContainer = pick(errorPalette, {10, 90});
  s.surface = pick(neutralPalette, kSurfaceTones);
  s.onSurface = pick(neutralPalette, {10, 90});
  s.onSurfaceVariant = pick(neutralVariantPalette, {30, 80});
  s.surfaceDim = pick(neutralPalette, {87, 6});
  s.surfaceBright = pick(neutralPalette, {98, 24});
  // From lowest to highest the containers darken in a light scheme (100 down to 90) and lighten in
  // a dark one (4 up to 22).
  s.surfaceContainerLowest = pick(neutralPalette, {100, 4});
  s.surfaceContainerLow = pick(neutralPalette, {96, 10});
  s.surfaceContainer = pick(neutralPalette, {94, 12});
  s.surfaceContainerHigh = pick(neutralPalette, {92, 17});
  s.surfaceContainerHighest = pick(neutralPalette, {90, 22});
  s.outline = pick(neutralVariantPalette, {50, 60});
  s.outlineVariant = pick(neutralVariantPalette, {80, 30});
  s.inverseSurface = pick(neutralPalette, {20, 90});
  s.onInverseSurface = pick(neutralPalette, {95, 20});
  // Tone 0 for both brightnesses, so pick is not needed.
  s.shadow = neutralPalette.tone(0);
  s.scrim = neutralPalette.tone(0);
  // Copies the colour, so it must come after primary is assigned.
  s.surfaceTint = s.primary;
  return s;
}

// The names view string literals and stay valid after the scheme is gone, while the colours are
// copies. A role added to the struct must be added here by hand too.
std::vector<std::pair<std::string_view, Color>> ColorScheme::roles() const {
  return {
      {"primary", primary},
      {"on_primary", onPrimary},
      {"primary_container", primaryContainer},
      {"on_primary_container", onPrimaryContainer},
      {"inverse_primary", inversePrimary},
      {"secondary", secondary},
      {"on_secondary", onSecondary},
      {"secondary_container", secondaryContainer},
      {"on_secondary_container", onSecondaryContainer},
      {"tertiary", tertiary},
      {"on_tertiary", onTertiary},
      {"tertiary_container", tertiaryContainer},
      {"on_tertiary_container", onTertiaryContainer},
      {"error", error},
      {"on_error", onError},
      {"error_container", errorContainer},
      {"on_error_container", onErrorContainer},
      {"surface", surface},
      {"on_surface", onSurface},
      {"on_surface_variant", onSurfaceVariant},
      {"surface_dim", surfaceDim},
      {"surface_bright", surfaceBright},
      {"surface_container_lowest", surfaceContainerLowest},
      {"surface_container_low", surfaceContainerLow},
      {"surface_container", surfaceContainer},
      {"surface_container_high", surfaceContainerHigh},
      {"surface_container_highest", surfaceContainerHighest},
      {"outline", outline},
      {"outline_variant", outlineVariant},
      {"inverse_surface", inverseSurface},
      {"on_inverse_surface", onInverseSurface},
      {"shadow", shadow},
      {"scrim", scrim},
      {"surface_tint", surfaceTint},
  };
}

}  // namespace qiv
