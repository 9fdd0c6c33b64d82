/*
 * Loads one fixed style sheet and adds it to the default screen for the rest of the process. Its
 * rules use colour names such as @qiv_error that are not defined here, so they depend on another
 * sheet on the same screen to define them.
 */
#include "presentation/widgets/time_tracking/time_tracking_styles.h"

#include <gdkmm/screen.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace qiv {

namespace {

// Tabular digits keep a ticking clock from shifting sideways.
constexpr const char* kCss = R"(
.qiv-tabular { font-feature-settings: "tnum"; }
.qiv-time-stats { border-top: 1px solid @qiv_outline_variant; padding: 8px 12px; }
.qiv-recording-box {
  background-color: alpha(@qiv_error, 0.08);
  border-radius: 8px;
  padding: 6px 10px;
}
.qiv-recording-dot { color: @qiv_error; }
.qiv-time-bold { font-weight: bold; }
.qiv-timeline-running { color: @qiv_error; }
.qiv-timeline-idle { color: @qiv_on_surface_variant; }
.qiv-timeline-today { color: @qiv_primary; }
.qiv-timeline-selected { background-color: alpha(@qiv_primary, 0.14); border-radius: 6px; }
.qiv-timeline-duration { color: @qiv_on_surface_variant; font-size: smaller; }
.qiv-error-text { color: @qiv_error; }
.qiv-report-box { border: 1px solid @qiv_outline_variant; border-radius: 8px; }
.qiv-report-text { font-family: monospace; font-size: 13px; }
.qiv-section-title { font-weight: bold; }
.qiv-small-muted { color: @qiv_on_surface_variant; font-size: smaller; }
)";

}  // namespace

void installTimeTrackingStyles() {
  // Set only at the very end: a call made before there is a screen, or one whose sheet failed to
  // load, leaves it false and the next call tries again.
  static bool installed = false;
  if (installed) return;
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(kCss);
  } catch (const Glib::Error&) {
    return;  // a theme without the named colours: the widgets stay plain
  }
  // One step above the application priority that ThemeCssInstaller uses, so these rules win where
  // both set the same property.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

}  // namespace qiv
