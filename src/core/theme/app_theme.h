// The application's two themes, light and dark, and the interface ("chrome")
// font applied to them. Themes are immutable and shared; main loop or any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/theme/brightness.h"
#include "core/theme/color.h"
#include "core/theme/color_scheme.h"
#include "core/theme/text_theme.h"
#include "core/theme/theme_surface.h"

namespace qiv {

enum class VisualDensity { standard, comfortable, compact };

// What the themes share beyond colours and text.
struct ComponentTraits {
  double appBarElevation = 0.0;
  bool appBarCentersTitle = false;
  double dividerThickness = 1.0;
  double dividerSpace = 1.0;  // the divider's whole extent, line included
  bool denseListRows = true;
  VisualDensity visualDensity = VisualDensity::compact;
  bool textFieldOutlined = true;
  double textFieldCornerRadius = 4.0;
  bool textFieldDense = false;
  bool textFieldLabelFloatsAutomatically = true;

  bool operator==(const ComponentTraits&) const = default;
};

struct AppTheme {
  Brightness brightness = Brightness::light;
  ColorScheme colorScheme;
  TextTheme textTheme;
  // The styles of text drawn on the primary colour.
  TextTheme primaryTextTheme;
  ComponentTraits components;
  // The interface font chromeScaledTheme put in: its family (none: the
  // desktop's) and the factor every size was multiplied by.
  std::optional<std::string> chromeFontFamily;
  double chromeFontScale = 1.0;

  // The light theme from kThemeSeedColor. Built once; the same object on
  // every call.
  static std::shared_ptr<const AppTheme> light();
  // The dark theme: the dark scheme of kThemeSeedColor with the surfaces,
  // outlines and their text in the application's own greys. Built once.
  static std::shared_ptr<const AppTheme> dark();
};

// `theme` itself when `fontFamily` is none and `scale` is exactly 1.0;
// otherwise a new theme whose text theme and primary text theme have
// `fontFamily` (when given) and every size multiplied by `scale`.
std::shared_ptr<const AppTheme> chromeScaledTheme(std::shared_ptr<const AppTheme> theme,
                                                  const std::optional<std::string>& fontFamily,
                                                  double scale);

}  // namespace qiv
