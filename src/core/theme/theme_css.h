// The GTK style sheet of a theme. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/theme/app_theme.h"

namespace qiv {

// GTK CSS for the whole application in `theme`:
// - every colour role as a named colour "qiv_<role>" (@qiv_on_surface ...),
//   and GTK's own theme colours (@theme_bg_color ...) bound to the roles;
// - rules giving windows, menus, bars, entries, buttons, lists, selections
//   and separators the scheme's colours and the shared component traits;
// - one class per text style, ".qiv-<style>" (.qiv-body-medium ...), with
//   its family, absolute size in px, weight and slant;
// - when the theme carries an interface font (chromeScaledTheme), that
//   family and the medium body size on every top-level surface; otherwise
//   the desktop's interface font is left alone.
// Numbers are written the same in every locale.
std::string themeCss(const AppTheme& theme);

// `family` as a CSS string literal: quoted, with quotes and backslashes
// escaped and control characters dropped, so that no family name can end
// the declaration it stands in.
std::string cssFontFamily(std::string_view family);

}  // namespace qiv
