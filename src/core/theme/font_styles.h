// The text styles of the note editor and of the outline, from the font
// settings. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "core/theme/text_style.h"

namespace qiv {

// The size the settings hold by default: at that size a style keeps the
// theme's own size, so the default follows the theme.
inline constexpr double kDefaultFontSize = 14.0;

// A copy of `base` with `family` when it is set (else the base's), `size`
// when it differs from kDefaultFontSize (else the base's), weight 700 when
// `bold` (else the base's) and italic when `italic` (else the base's slant).
TextStyle fontToStyle(const TextStyle& base, bool bold, const std::optional<std::string>& family,
                      bool italic, double size);

// The editor's style from any settings record with the fields fontFamily,
// fontSize, fontBold and fontItalic.
template <typename Settings>
TextStyle fontSettingsToStyle(const Settings& settings, const TextStyle& base) {
  return fontToStyle(base, settings.fontBold, settings.fontFamily, settings.fontItalic,
                     settings.fontSize);
}

// The outline's style from any settings record with the fields
// treeFontFamily, treeFontSize, treeFontBold and treeFontItalic.
template <typename Settings>
TextStyle treeFontSettingsToStyle(const Settings& settings, const TextStyle& base) {
  return fontToStyle(base, settings.treeFontBold, settings.treeFontFamily,
                     settings.treeFontItalic, settings.treeFontSize);
}

}  // namespace qiv
