/*
 * Builds the two base themes and derives font-scaled variants from them. Both start from schemes
 * generated out of the one seed colour; the dark one then has its surface group overwritten by
 * hand. They pass through makeTheme and are held in function-local statics, so callers share one
 * immutable object each, and chromeScaledTheme copies such an object before changing its fonts.
 */
#include "core/theme/app_theme.h"

#include <utility>

namespace qiv {
namespace {

// The generated dark surfaces are tinted by the seed; the application's
// are neutral greys that are easier on the eyes over a long evening.
ColorScheme darkScheme() {
  ColorScheme s = ColorScheme::fromSeed(kThemeSeedColor, Brightness::dark);
  // Only the roles assigned below leave the generated scheme; the accent, error, shadow, scrim and
  // tint roles keep their seed-derived colours.
  s.surface = kDarkThemeSurface;
  s.onSurface = Color::fromRgb(0xC6CBCE);
  s.onSurfaceVariant = Color::fromRgb(0xA3ABAF);
  s.surfaceDim = Color::fromRgb(0x1E2325);
  s.surfaceBright = Color::fromRgb(0x33393C);
  s.surfaceContainerLowest = Color::fromRgb(0x1B2022);
  s.surfaceContainerLow = Color::fromRgb(0x23282B);
  s.surfaceContainer = Color::fromRgb(0x272D30);
  s.surfaceContainerHigh = Color::fromRgb(0x2E3437);
  s.surfaceContainerHighest = Color::fromRgb(0x373D40);
  s.outline = Color::fromRgb(0x6B7377);
  s.outlineVariant = Color::fromRgb(0x3D4447);
  s.inverseSurface = Color::fromRgb(0xC6CBCE);
  s.onInverseSurface = Color::fromRgb(0x23282B);
  return s;
}

std::shared_ptr<const AppTheme> makeTheme(Brightness brightness, ColorScheme scheme) {
  auto theme = std::make_shared<AppTheme>();
  theme->brightness = brightness;
  theme->colorScheme = std::move(scheme);
  theme->textTheme = TextTheme::englishLike();
  theme->primaryTextTheme = TextTheme::englishLike();
  return theme;
}

}  // namespace

std::shared_ptr<const AppTheme> AppTheme::light() {
  // The language runs a local static's initializer once even when several threads arrive together,
  // so no lock is needed.
  static const std::shared_ptr<const AppTheme> theme =
      makeTheme(Brightness::light, ColorScheme::fromSeed(kThemeSeedColor, Brightness::light));
  return theme;
}

std::shared_ptr<const AppTheme> AppTheme::dark() {
  static const std::shared_ptr<const AppTheme> theme = makeTheme(Brightness::dark, darkScheme());
  return theme;
}

std::shared_ptr<const AppTheme> chromeScaledTheme(std::shared_ptr<const AppTheme> theme,
                                                  const std::optional<std::string>& fontFamily,
                                                  double scale) {
  if (!fontFamily && scale == 1.0) {
    return theme;
  }
  // The source theme is shared and const, so changes go into a copy.
  auto scaled = std::make_shared<AppTheme>(*theme);
  scaled->textTheme = theme->textTheme.apply(fontFamily, scale);
  scaled->primaryTextTheme = theme->primaryTextTheme.apply(fontFamily, scale);
  if (fontFamily) {
    scaled->chromeFontFamily = fontFamily;
  }
  // Factors accumulate: scaling a 1.2 theme by 1.5 records 1.8, matching text sizes that were
  // multiplied twice.
  scaled->chromeFontScale = theme->chromeFontScale * scale;
  return scaled;
}

}  // namespace qiv
