#include "presentation/widgets/shell_styles.h"

#include <gdkmm/screen.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace qiv {

namespace {

// Named colours come from the theme's sheet; where it is missing GTK falls
// back to the inherited colour, so the classes stay harmless.
constexpr const char* kShellCss = R"(
.qiv-primary-symbol { color: @qiv_primary; }
.qiv-error-symbol { color: @qiv_error; }
.qiv-muted { color: @qiv_on_surface_variant; }
.qiv-semibold { font-weight: 600; }
.qiv-monospace { font-family: monospace; }
.qiv-path-box {
  background-color: @qiv_surface_container_high;
  border-radius: 8px;
  padding: 8px 10px;
}
.qiv-error-box {
  background-color: @qiv_error_container;
  color: @qiv_on_error_container;
  border-radius: 8px;
  padding: 8px 10px;
}
.qiv-error-box image { color: @qiv_error; }
button.qiv-option-card {
  background-image: none;
  background-color: @qiv_surface_container_low;
  border: 1px solid @qiv_outline_variant;
  border-radius: 12px;
  box-shadow: none;
  padding: 12px 16px;
}
button.qiv-option-card:hover { background-color: @qiv_surface_container_high; }
)";

}  // namespace

void ensureShellStyles() {
  static bool installed = false;
  if (installed) return;
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kShellCss);
  // Above the theme's sheet, so the classes win over its general rules.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

}  // namespace qiv
