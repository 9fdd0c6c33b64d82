/*
 * Overlays font settings on a base style; a false flag leaves the base alone, so a bold base stays
 * bold without the setting.
 */
#include "core/theme/font_styles.h"

namespace qiv {

TextStyle fontToStyle(const TextStyle& base, bool bold, const std::optional<std::string>& family,
                      bool italic, double size) {
  TextStyle style = base;
  if (family) {
    style.family = family;
  }
  if (size != kDefaultFontSize) {
    style.size = size;
  }
  if (bold) {
    style.weight = kFontWeightBold;
  }
  if (italic) {
    style.italic = true;
  }
  return style;
}

}  // namespace qiv
