/*
 * Checks the colour maths from the seed outward: a tonal palette at fixed hue and chroma, then the
 * light and dark schemes. Colours are converted back to hue, chroma and tone to test general rules
 * within tolerances, while a table of literal values catches smaller shifts. The last test holds
 * the surface-only shortcut to the result of the full scheme.
 */
#include "core/theme/color_scheme.h"

#include <gtest/gtest.h>

#include "core/theme/app_theme.h"
#include "core/theme/hct.h"
#include "core/theme/tonal_palette.h"

namespace qiv {
namespace {

TEST(TonalPaletteTest, LighterTonesAreBrighterAndKeepTheHue) {
  Hct seed = Hct::fromColor(kThemeSeedColor);
  TonalPalette palette(seed.hue(), 36.0);
  // Black has luminance 0 and must pass the strict comparison too, so the start lies below it.
  double previous = -1.0;
  for (int tone = 0; tone <= 100; tone += 5) {
    Color color = palette.tone(tone);
    EXPECT_GT(color.relativeLuminance(), previous) << "tone " << tone;
    previous = color.relativeLuminance();
    Hct hct = Hct::fromColor(color);
    // Channels are whole numbers, so a colour converted back has a tone near the requested one,
    // not equal to it.
    EXPECT_NEAR(hct.tone(), tone, 0.6) << "tone " << tone;
    // Dark and light teals of chroma 36 lie outside sRGB: those tones
    // keep the hue and give up chroma only.
    EXPECT_LE(hct.chroma(), 37.0) << "tone " << tone;
    // Close to black and white a colour has almost no chroma, and one step in a channel can swing
    // its hue far, so the hue is checked in the middle tones only.
    if (tone >= 10 && tone <= 90) {
      EXPECT_NEAR(hct.hue(), seed.hue(), 2.0) << "tone " << tone;
    }
    // Here chroma 36 fits sRGB at the seed's hue, so it must be reached, not merely kept below the
    // limit.
    if (tone >= 45 && tone <= 70) {
      EXPECT_NEAR(hct.chroma(), 36.0, 1.0) << "tone " << tone;
    }
  }
}

// Text and icons drawn in an on-colour must stay readable on their colour.
TEST(ColorSchemeTest, OnColoursContrastWithTheirRoles) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    ColorScheme s = ColorScheme::fromSeed(kThemeSeedColor, brightness);
    struct Pair {
      const char* name;
      Color background, foreground;
    };
    const Pair pairs[] = {
        {"primary", s.primary, s.onPrimary},
        {"primaryContainer", s.primaryContainer, s.onPrimaryContainer},
        {"secondary", s.secondary, s.onSecondary},
        {"secondaryContainer", s.secondaryContainer, s.onSecondaryContainer},
        {"tertiary", s.tertiary, s.onTertiary},
        {"tertiaryContainer", s.tertiaryContainer, s.onTertiaryContainer},
        {"error", s.error, s.onError},
        {"errorContainer", s.errorContainer, s.onErrorContainer},
        {"surface", s.surface, s.onSurface},
        {"surfaceContainerHighest", s.surfaceContainerHighest, s.onSurfaceVariant},
        {"inverseSurface", s.inverseSurface, s.onInverseSurface},
    };
    for (const Pair& pair : pairs) {
      // 4.5 is the WCAG AA minimum for normal text. The light primary, for example, has tone 40
      // and so a luminance of about 0.113; against white that gives 1.05 / 0.163, or about 6.5.
      EXPECT_GE(Color::contrastRatio(pair.background, pair.foreground), 4.5)
          << pair.name << (brightness == Brightness::dark ? " dark" : " light");
    }
  }
}

TEST(ColorSchemeTest, RolesComeFromTheSeedsPalettes) {
  Hct seed = Hct::fromColor(kThemeSeedColor);
  ColorScheme light = ColorScheme::fromSeed(kThemeSeedColor, Brightness::light);
  ColorScheme dark = ColorScheme::fromSeed(kThemeSeedColor, Brightness::dark);

  EXPECT_NEAR(Hct::fromColor(light.primary).tone(), 40.0, 0.6);
  EXPECT_NEAR(Hct::fromColor(dark.primary).tone(), 80.0, 0.6);
  EXPECT_NEAR(Hct::fromColor(light.primary).hue(), seed.hue(), 2.0);
  // The sum is not wrapped at 360, so this comparison suits seeds with a hue below 300: one of 310
  // would expect 370 where the hue circle gives 10.
  EXPECT_NEAR(Hct::fromColor(light.tertiary).hue(), seed.hue() + 60.0, 2.0);
  EXPECT_LT(Hct::fromColor(light.surface).chroma(), 8.0);
  EXPECT_EQ(light.inversePrimary, dark.primary);
  EXPECT_EQ(light.surfaceTint, light.primary);
  EXPECT_EQ(light.onPrimary, Color::fromRgb(0xFFFFFF));
  EXPECT_EQ(light.shadow, Color::fromRgb(0x000000));
}

// The colours the seed gives, as users have them on screen: a change to the
// colour maths that moves any of them shows here.
TEST(ColorSchemeTest, TheSeedGivesTheSameColoursAsBefore) {
  const ColorScheme light = ColorScheme::fromSeed(kThemeSeedColor, Brightness::light);
  const ColorScheme dark = ColorScheme::fromSeed(kThemeSeedColor, Brightness::dark);
  struct Case {
    const char* role;
    Color light, dark;
    std::uint32_t lightRgb, darkRgb;
  };
  // Pinned results, not derived here: an intended change to the seed or the colour maths means
  // updating both RGB columns.
  const Case cases[] = {
      {"primary", light.primary, dark.primary, 0x00677C, 0x86D1E9},
      {"onPrimaryContainer", light.onPrimaryContainer, dark.onPrimaryContainer, 0x001F27, 0xB1ECFF},
      {"secondary", light.secondary, dark.secondary, 0x4B6269, 0xB2CAD3},
      {"tertiaryContainer", light.tertiaryContainer, dark.tertiaryContainer, 0xDFE0FF, 0x404565},
      {"error", light.error, dark.error, 0xBA1A1A, 0xFFB4AB},
      {"surface", light.surface, dark.surface, 0xF5FAFD, 0x0F1416},
      {"surfaceContainerHigh", light.surfaceContainerHigh, dark.surfaceContainerHigh, 0xE4E9EB, 0x252B2D},
      {"outline", light.outline, dark.outline, 0x70787C, 0x899296},
      {"inverseSurface", light.inverseSurface, dark.inverseSurface, 0x2C3133, 0xDEE3E6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.light, Color::fromRgb(c.lightRgb)) << c.role;
    EXPECT_EQ(c.dark, Color::fromRgb(c.darkRgb)) << c.role;
  }
}

TEST(ColorSchemeTest, TheSurfaceAloneIsTheSchemesSurface) {
  // The seeds include two pure primaries, at the edge of sRGB, and a grey, which has hardly any
  // hue of its own, so the shortcut has to agree in the extreme cases too.
  for (std::uint32_t seed : {0x4A90A4u, 0xFF0000u, 0x00FF00u, 0x123456u, 0x7F7F7Fu}) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      EXPECT_EQ(ColorScheme::surfaceFromSeed(Color::fromRgb(seed), brightness),
                ColorScheme::fromSeed(Color::fromRgb(seed), brightness).surface)
          << std::hex << seed << " dark " << (brightness == Brightness::dark);
    }
  }
}

}  // namespace
}  // namespace qiv
