#include "core/theme/hct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/theme/tonal_palette.h"

namespace qiv {
namespace {

// Published reference values of the hue-chroma-tone model for the sRGB
// primaries and white.
TEST(HctTest, MatchesReferenceValuesOfThePrimaries) {
  struct Case {
    std::uint32_t rgb;
    double hue, chroma, tone;
  };
  const Case cases[] = {
      {0xFF0000, 27.408, 113.357, 53.233},
      {0x00FF00, 142.139, 108.410, 87.737},
      {0x0000FF, 282.788, 87.230, 32.302},
      {0xFFFFFF, 209.492, 2.869, 100.0},
  };
  for (const Case& c : cases) {
    Hct hct = Hct::fromColor(Color::fromRgb(c.rgb));
    EXPECT_NEAR(hct.hue(), c.hue, 0.01) << std::hex << c.rgb;
    EXPECT_NEAR(hct.chroma(), c.chroma, 0.01) << std::hex << c.rgb;
    EXPECT_NEAR(hct.tone(), c.tone, 0.01) << std::hex << c.rgb;
  }
}

TEST(HctTest, SolvingGivesBackInGamutColours) {
  for (std::uint32_t rgb : {0x4A90A4u, 0xFF0000u, 0x123456u, 0xFEDCBAu, 0x808080u, 0x00FF00u}) {
    Hct hct = Hct::fromColor(Color::fromRgb(rgb));
    EXPECT_EQ(Hct::solveToColor(hct.hue(), hct.chroma(), hct.tone()).rgb(), rgb) << std::hex << rgb;
  }
}

TEST(HctTest, OutOfGamutChromaKeepsHueAndTone) {
  Color color = Hct::solveToColor(200.0, 150.0, 60.0);
  Hct hct = Hct::fromColor(color);
  EXPECT_NEAR(hct.tone(), 60.0, 0.5);
  EXPECT_NEAR(hct.hue(), 200.0, 1.5);
  EXPECT_LT(hct.chroma(), 150.0);
  EXPECT_GT(hct.chroma(), 20.0);
}

// Largest difference of one channel.
int channelDistance(Color a, Color b) {
  return std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

// Reference tones of the palette of pure blue; at the gamut's edge the
// last bit of a channel depends on where the search stops.
TEST(TonalPaletteTest, BlueMatchesReferenceTones) {
  TonalPalette blue = TonalPalette::of(Color::fromRgb(0x0000FF));
  struct Case {
    int tone;
    std::uint32_t rgb;
  };
  const Case cases[] = {{100, 0xFFFFFF}, {95, 0xF1EFFF}, {90, 0xE0E0FF}, {80, 0xBEC2FF},
                        {70, 0x9DA3FF},  {60, 0x7C84FF}, {50, 0x5A64FF}, {40, 0x343DFF},
                        {30, 0x0000EF},  {20, 0x0001AC}, {10, 0x00006E}, {0, 0x000000}};
  for (const Case& c : cases) {
    EXPECT_LE(channelDistance(blue.tone(c.tone), Color::fromRgb(c.rgb)), 1)
        << "tone " << c.tone << ": " << blue.tone(c.tone).hex();
  }
}

}  // namespace
}  // namespace qiv
