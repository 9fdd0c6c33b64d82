/*
 * Builds the default text styles, derives rescaled copies of them and lists them by name.
 * englishLike() leaves each family unset, so the desktop's font applies until apply() puts one in.
 * styles() lends pointers to the fields, from which theme_css.cpp writes one CSS class per style.
 */
#include "core/theme/text_theme.h"

namespace qiv {
namespace {

TextStyle style(double size, int weight) {
  return TextStyle{.family = std::nullopt, .size = size, .weight = weight, .italic = false};
}

}  // namespace

TextTheme TextTheme::englishLike() {
  return TextTheme{
      .displayLarge = style(57, kFontWeightRegular),
      .displayMedium = style(45, kFontWeightRegular),
      .displaySmall = style(36, kFontWeightRegular),
      .headlineLarge = style(32, kFontWeightRegular),
      .headlineMedium = style(28, kFontWeightRegular),
      .headlineSmall = style(24, kFontWeightRegular),
      .titleLarge = style(22, kFontWeightRegular),
      .titleMedium = style(16, kFontWeightMedium),
      .titleSmall = style(14, kFontWeightMedium),
      .bodyLarge = style(16, kFontWeightRegular),
      .bodyMedium = style(14, kFontWeightRegular),
      .bodySmall = style(12, kFontWeightRegular),
      .labelLarge = style(14, kFontWeightMedium),
      .labelMedium = style(12, kFontWeightMedium),
      .labelSmall = style(11, kFontWeightMedium),
  };
}

TextTheme TextTheme::apply(const std::optional<std::string>& family, double scale) const {
  TextTheme result = *this;
  // The pointers lead into the copy, so one loop changes every field and leaves *this as it was. A
  // style left out of this list would keep its old family and size.
  for (TextStyle* s :
       {&result.displayLarge, &result.displayMedium, &result.displaySmall, &result.headlineLarge,
        &result.headlineMedium, &result.headlineSmall, &result.titleLarge, &result.titleMedium,
        &result.titleSmall, &result.bodyLarge, &result.bodyMedium, &result.bodySmall,
        &result.labelLarge, &result.labelMedium, &result.labelSmall}) {
    // Without a family each style keeps the one it had.
    if (family) {
      s->family = family;
    }
    // Not rounded, and relative to the current size: applying 1.5 twice to 12 gives 18, then 27.
    s->size *= scale;
  }
  return result;
}

// The pointers lead into this theme, so they must not be used after it is gone.
std::vector<std::pair<std::string_view, const TextStyle*>> TextTheme::styles() const {
  return {
      {"display-large", &displayLarge},   {"display-medium", &displayMedium},
      {"display-small", &displaySmall},   {"headline-large", &headlineLarge},
      {"headline-medium", &headlineMedium}, {"headline-small", &headlineSmall},
      {"title-large", &titleLarge},       {"title-medium", &titleMedium},
      {"title-small", &titleSmall},       {"body-large", &bodyLarge},
      {"body-medium", &bodyMedium},       {"body-small", &bodySmall},
      {"label-large", &labelLarge},       {"label-medium", &labelMedium},
      {"label-small", &labelSmall},
  };
}

}  // namespace qiv
