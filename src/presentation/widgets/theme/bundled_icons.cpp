/*
 * Builds the icon path from the bundle directory and appends it rather than prepending it, so the
 * directories already searched keep precedence.
 */
#include "presentation/widgets/theme/bundled_icons.h"

#include <gtk/gtk.h>

namespace qiv {

std::filesystem::path bundledIconsDirectory(const std::filesystem::path& bundleDir) {
  return bundleDir / "data" / "assets" / "icons";
}

void addBundledIconsToTheme(const std::filesystem::path& bundleDir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gtk_icon_theme_append_search_path(theme, bundledIconsDirectory(bundleDir).c_str());
}

}  // namespace qiv
