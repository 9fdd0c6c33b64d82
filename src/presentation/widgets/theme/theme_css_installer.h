// Puts the style sheet of the current theme on a screen, replacing the
// previous one on every theme change. Main loop only; owned by the root view.
#pragma once

#include <gdkmm/screen.h>
#include <glibmm/refptr.h>
#include <gtkmm/cssprovider.h>

#include "core/theme/app_theme.h"

namespace qiv {

class ThemeCssInstaller {
 public:
  // Installs nothing yet. `screen` is held until destruction.
  explicit ThemeCssInstaller(Glib::RefPtr<Gdk::Screen> screen);
  ~ThemeCssInstaller();
  ThemeCssInstaller(const ThemeCssInstaller&) = delete;
  ThemeCssInstaller& operator=(const ThemeCssInstaller&) = delete;

  // Replaces the installed style sheet by themeCss(theme), at application
  // priority. False (and the previous sheet kept) when GTK refused the
  // sheet, which would be a fault of the generator.
  bool apply(const AppTheme& theme);

 private:
  Glib::RefPtr<Gdk::Screen> screen_;
  Glib::RefPtr<Gtk::CssProvider> provider_;  // null until the first apply
};

}  // namespace qiv
