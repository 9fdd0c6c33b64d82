#include "presentation/screens/startup_loading_view.h"

#include <glibmm/main.h>

#include "presentation/widgets/shell_styles.h"

namespace qiv {

StartupLoadingView::StartupLoadingView() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  ensureShellStyles();
  symbol_.get_style_context()->add_class("qiv-primary-symbol");
  name_.set_text("Qiv");
  name_.get_style_context()->add_class("qiv-headline-medium");
  Pango::AttrList bold;
  Pango::AttrInt weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
  bold.insert(weight);
  name_.set_attributes(bold);
  spinner_.set_size_request(32, 32);
  // The slot keeps the spinner's place, so the column does not move when
  // it appears.
  spinnerSlot_.set_size_request(32, 32);
  spinnerSlot_.set_halign(Gtk::ALIGN_CENTER);
  spinnerSlot_.pack_start(spinner_, Gtk::PACK_SHRINK);
  spinner_.set_no_show_all(true);
  loading_.set_text("Loading...");
  loading_.get_style_context()->add_class("qiv-muted");
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.pack_start(symbol_, Gtk::PACK_SHRINK);
  column_.pack_start(name_, Gtk::PACK_SHRINK);
  column_.pack_start(spinnerSlot_, Gtk::PACK_SHRINK);
  column_.pack_start(loading_, Gtk::PACK_SHRINK);
  pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

// The spinner turns only while it can be seen, and shows only once loading
// has taken a while: its first draw loads the SVG loader and the icon
// theme's index (a measured ~23 ms) for a view that a quick start replaces
// at once.
void StartupLoadingView::on_map() {
  Gtk::Box::on_map();
  revealSpinner_ = Glib::signal_timeout().connect(
      [this] {
        spinner_.show();
        spinner_.start();
        return false;
      },
      kSpinnerDelayMs);
}

void StartupLoadingView::on_unmap() {
  revealSpinner_.disconnect();
  spinner_.stop();
  spinner_.hide();
  Gtk::Box::on_unmap();
}

}  // namespace qiv
