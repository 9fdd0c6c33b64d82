/*
 * Registers style sheets for the whole default screen, so widgets need only carry the right class
 * names. Both functions keep a static record of what they installed, and update it only once a
 * screen exists. A call made too early therefore does nothing and can be repeated later.
 */
#include "presentation/widgets/widget_styles.h"

#include <set>

#include <gdkmm/screen.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace qiv {

namespace {

// Below the theme's sheet would lose to its generic button rules, so these
// go one step above application priority.
constexpr const char* kRules = R"(
.qiv-status-bar { padding: 0 6px; min-height: 26px; border-top: 1px solid @qiv_outline_variant; }
.qiv-muted { color: @qiv_on_surface_variant; }
.qiv-status-strong { color: @qiv_on_surface; }
.qiv-status-text, .qiv-status-small { font-size: 12px; }
.qiv-status-value { font-size: 12px; font-feature-settings: "tnum"; }
button.qiv-status-chip { padding: 0 6px; min-height: 22px; border-radius: 6px; background: transparent; border: none; box-shadow: none; }
button.qiv-status-chip.qiv-selected { background-color: @qiv_surface_container_highest; }
button.qiv-bar-button, button.qiv-sync-indicator { padding: 0 4px; min-height: 22px; min-width: 26px; border-radius: 11px; border: none; box-shadow: none; background: transparent; }
.qiv-tracked { color: @qiv_primary; }
.qiv-danger { color: @qiv_error; }
.qiv-sync-grey { color: #9e9e9e; }
.qiv-sync-green { color: #43a047; }
.qiv-sync-orange { color: #fb8c00; }
.qiv-sync-red { color: @qiv_error; }
separator.qiv-bar-separator { min-width: 1px; min-height: 16px; margin: 0; background-color: @qiv_outline_variant; }
.qiv-splitter { min-width: 4px; background-color: @qiv_outline_variant; }
.qiv-app-bar { min-height: 48px; padding: 0 4px 0 16px; background-color: @qiv_surface_container; }
.qiv-app-bar-title { font-size: 18px; }
.qiv-app-bar-title, .qiv-app-bar button { color: @qiv_on_surface; }
)";

}  // namespace

void installWidgetStyles() {
  static bool installed = false;
  if (installed) return;
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  if (!screen) return;
  // Set after the screen check, so a call without a display does not block later ones.
  installed = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kRules);
  // The screen keeps its own reference, so the provider outlives this local pointer.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

void installScreenStyles(const char* css) {
  // Holds addresses, not text: two arrays with equal contents count as two sheets, and a reused
  // buffer would be taken for one already installed. This is why the sheet needs static storage.
  static std::set<const char*> installed;
  if (installed.contains(css)) return;
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(css);
  } catch (const Glib::Error&) {
    // The sheet is not recorded, so a later call with it parses it again.
    return;
  }
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed.insert(css);
}

}  // namespace qiv
