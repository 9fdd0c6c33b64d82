/*
 * Reads two GTK settings in one call and answers dark when either the prefer-dark flag is set or
 * the theme name has the suffix.
 */
#include "presentation/widgets/theme/gtk_brightness.h"

#include <cctype>
#include <string_view>

namespace qiv {
namespace {

bool endsWithDark(std::string_view name) {
  constexpr std::string_view suffix = "-dark";
  // Guards the subtraction below, which would wrap around for "dark" (4 characters against 5).
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

Brightness gtkSettingsBrightness(GtkSettings* settings) {
  if (settings == nullptr) return Brightness::light;
  gboolean preferDark = FALSE;
  gchar* themeName = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &themeName, nullptr);
  bool dark = preferDark || (themeName != nullptr && endsWithDark(themeName));
  // g_object_get handed over a copy of the string; g_free accepts null.
  g_free(themeName);
  return dark ? Brightness::dark : Brightness::light;
}

}  // namespace qiv
