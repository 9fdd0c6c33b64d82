/*
 * Stacks symbol, name, spinner and text in a centred column that needs no further calls once
 * built.
 */
#include "presentation/screens/startup_loading_view.h"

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
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  // Started here once; the spinner type handles the delay before it appears.
  spinner_.start();
  loading_.set_text("Loading...");
  loading_.get_style_context()->add_class("qiv-muted");
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.pack_start(symbol_, Gtk::PACK_SHRINK);
  column_.pack_start(name_, Gtk::PACK_SHRINK);
  column_.pack_start(spinner_, Gtk::PACK_SHRINK);
  column_.pack_start(loading_, Gtk::PACK_SHRINK);
  pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  // The view itself stays hidden until its owner shows it.
  show_all_children();
}

}  // namespace qiv
