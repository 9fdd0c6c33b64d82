/*
 * Checks the light and dark themes and the variants derived from them for a chosen interface font.
 * The dark theme is a color scheme generated from the seed with its surface roles replaced, and
 * the light one is the generated scheme as it is. Scaling works on a shared theme and returns
 * either that same object or a new one, so several checks compare pointers instead of contents.
 */
#include "core/theme/app_theme.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace qiv {
namespace {

TEST(AppThemeTest, DarkThemeReplacesTheGeneratedSurfaces) {
  // The reference goes into an object whose temporary pointer ends with this statement, so it
  // relies on dark() keeping the theme alive elsewhere.
  const ColorScheme& s = AppTheme::dark()->colorScheme;
  struct Role {
    const char* name;
    Color actual;
    std::uint32_t expected;
  };
  // The inverse pair mirrors the main one: inverseSurface equals onSurface, and onInverseSurface
  // equals surface. surfaceContainerLow has the surface color as well, so changing one of these
  // values means looking at its partner.
  const Role roles[] = {
      {"surface", s.surface, 0x23282B},
      {"onSurface", s.onSurface, 0xC6CBCE},
      {"onSurfaceVariant", s.onSurfaceVariant, 0xA3ABAF},
      {"surfaceDim", s.surfaceDim, 0x1E2325},
      {"surfaceBright", s.surfaceBright, 0x33393C},
      {"surfaceContainerLowest", s.surfaceContainerLowest, 0x1B2022},
      {"surfaceContainerLow", s.surfaceContainerLow, 0x23282B},
      {"surfaceContainer", s.surfaceContainer, 0x272D30},
      {"surfaceContainerHigh", s.surfaceContainerHigh, 0x2E3437},
      {"surfaceContainerHighest", s.surfaceContainerHighest, 0x373D40},
      {"outline", s.outline, 0x6B7377},
      {"outlineVariant", s.outlineVariant, 0x3D4447},
      {"inverseSurface", s.inverseSurface, 0xC6CBCE},
      {"onInverseSurface", s.onInverseSurface, 0x23282B},
  };
  for (const Role& role : roles) {
    EXPECT_EQ(role.actual, Color::fromRgb(role.expected)) << role.name;
  }
  // Every other role is the generated dark one.
  ColorScheme generated = ColorScheme::fromSeed(kThemeSeedColor, Brightness::dark);
  EXPECT_EQ(s.primary, generated.primary);
  EXPECT_EQ(s.primaryContainer, generated.primaryContainer);
  EXPECT_EQ(s.error, generated.error);
  EXPECT_EQ(AppTheme::dark()->brightness, Brightness::dark);
  // The whole scheme is compared, so replacing any light role would fail here.
  EXPECT_EQ(AppTheme::light()->colorScheme,
            ColorScheme::fromSeed(kThemeSeedColor, Brightness::light));
}

TEST(AppThemeTest, ThemesShareTheirComponentTraits) {
  for (const auto& theme : {AppTheme::light(), AppTheme::dark()}) {
    const ComponentTraits& t = theme->components;
    EXPECT_EQ(t.appBarElevation, 0.0);
    EXPECT_FALSE(t.appBarCentersTitle);
    EXPECT_EQ(t.dividerThickness, 1.0);
    EXPECT_EQ(t.dividerSpace, 1.0);
    EXPECT_TRUE(t.denseListRows);
    EXPECT_EQ(t.visualDensity, VisualDensity::compact);
    EXPECT_TRUE(t.textFieldOutlined);
    EXPECT_EQ(t.textFieldCornerRadius, 4.0);
    EXPECT_FALSE(t.textFieldDense);
    EXPECT_TRUE(t.textFieldLabelFloatsAutomatically);
    EXPECT_EQ(theme->textTheme.bodyMedium.size, 14.0);
    EXPECT_EQ(theme->textTheme.displayLarge.size, 57.0);
  }
  // Shared pointers compare by address: repeated calls must return one object, not equal copies.
  EXPECT_EQ(AppTheme::light(), AppTheme::light());
}

TEST(ChromeScaledThemeTest, DefaultFontLeavesTheVeryTheme) {
  std::shared_ptr<const AppTheme> light = AppTheme::light();
  // No family and a scale of 1.0 change nothing, so the input pointer itself comes back and no
  // theme is copied.
  EXPECT_EQ(chromeScaledTheme(light, std::nullopt, 1.0), light);
}

TEST(ChromeScaledThemeTest, ScaleMultipliesEveryAbsoluteSize) {
  std::shared_ptr<const AppTheme> base = AppTheme::dark();
  std::shared_ptr<const AppTheme> scaled = chromeScaledTheme(base, std::nullopt, 1.2);
  // A new object is required, since writing the sizes into the base would alter the shared dark
  // theme.
  ASSERT_NE(scaled, base);
  for (const TextTheme* pair : {&scaled->textTheme, &scaled->primaryTextTheme}) {
    auto styles = pair->styles();
    // Both scaled text themes are measured against the base's textTheme, which holds as long as
    // its primaryTextTheme has the same sizes and weights. Styles are paired by index, so styles()
    // must list them in a fixed order.
    auto original = base->textTheme.styles();
    ASSERT_EQ(styles.size(), 15u);
    for (std::size_t i = 0; i < styles.size(); ++i) {
      // At 1.2, a body size of 14 becomes 16.8 and a display size of 57 becomes 68.4; weight and
      // family stay as they were.
      EXPECT_DOUBLE_EQ(styles[i].second->size, original[i].second->size * 1.2) << styles[i].first;
      EXPECT_EQ(styles[i].second->family, std::nullopt);
      EXPECT_EQ(styles[i].second->weight, original[i].second->weight);
    }
  }
  EXPECT_EQ(scaled->colorScheme, base->colorScheme);
  EXPECT_EQ(scaled->chromeFontScale, 1.2);
}

TEST(ChromeScaledThemeTest, FamilyAloneKeepsSizes) {
  std::shared_ptr<const AppTheme> scaled =
      chromeScaledTheme(AppTheme::light(), std::string("Noto Sans"), 1.0);
  // A family alone is enough to need a new theme, even though the scale is 1.0.
  ASSERT_NE(scaled, AppTheme::light());
  EXPECT_EQ(scaled->textTheme.bodyMedium.family, "Noto Sans");
  EXPECT_EQ(scaled->primaryTextTheme.labelSmall.family, "Noto Sans");
  EXPECT_EQ(scaled->textTheme.bodyMedium.size, 14.0);
  EXPECT_EQ(scaled->chromeFontFamily, "Noto Sans");
  // The shared themes are untouched.
  EXPECT_EQ(AppTheme::light()->textTheme.bodyMedium.family, std::nullopt);
}

}  // namespace
}  // namespace qiv
