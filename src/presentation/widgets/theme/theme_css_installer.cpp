/*
 * Loads each theme's generated CSS into a fresh provider and swaps it for the one on the screen;
 * the destructor takes the last one off.
 */
#include "presentation/widgets/theme/theme_css_installer.h"

#include <glib.h>
#include <gtkmm/stylecontext.h>

#include <utility>

#include "core/theme/theme_css.h"

namespace qiv {

ThemeCssInstaller::ThemeCssInstaller(Glib::RefPtr<Gdk::Screen> screen)
    : screen_(std::move(screen)) {}

ThemeCssInstaller::~ThemeCssInstaller() {
  if (provider_) {
    Gtk::StyleContext::remove_provider_for_screen(screen_, provider_);
  }
}

bool ThemeCssInstaller::apply(const AppTheme& theme) {
  // A new provider for each call, so a sheet that fails to load leaves the installed one
  // untouched.
  Glib::RefPtr<Gtk::CssProvider> provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(themeCss(theme));
  } catch (const Glib::Error& error) {
    g_warning("theme style sheet refused: %s", error.what().c_str());
    return false;
  }
  // Add before removing, so no frame is drawn with the desktop's colours.
  Gtk::StyleContext::add_provider_for_screen(screen_, provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Null on the first successful call, when there is no earlier sheet to take off.
  if (provider_) {
    Gtk::StyleContext::remove_provider_for_screen(screen_, provider_);
  }
  provider_ = std::move(provider);
  return true;
}

}  // namespace qiv
