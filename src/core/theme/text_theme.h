// The fifteen text styles of a theme, from the large display style down to
// the small label style, each with its absolute size. A plain value; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/theme/text_style.h"

namespace qiv {

struct TextTheme {
  TextStyle displayLarge, displayMedium, displaySmall;
  TextStyle headlineLarge, headlineMedium, headlineSmall;
  TextStyle titleLarge, titleMedium, titleSmall;
  TextStyle bodyLarge, bodyMedium, bodySmall;
  TextStyle labelLarge, labelMedium, labelSmall;

  // The styles of the typography for English-like scripts, in the theme's
  // default family.
  static TextTheme englishLike();

  // A copy in which every style has `family` (when given) and its size
  // multiplied by `scale`.
  TextTheme apply(const std::optional<std::string>& family, double scale) const;

  // Every style with its name in kebab case ("body-medium"), largest first.
  std::vector<std::pair<std::string_view, const TextStyle*>> styles() const;

  bool operator==(const TextTheme&) const = default;
};

}  // namespace qiv
