/*
 * Fixes the divider's look at construction; centring keeps it from stretching to the bar's full
 * height.
 */
#include "presentation/widgets/status_bar/bar_separator.h"

namespace qiv {

BarSeparator::BarSeparator() : Gtk::Separator(Gtk::ORIENTATION_VERTICAL) {
  set_size_request(1, 16);
  set_valign(Gtk::ALIGN_CENTER);
  set_margin_start(6);
  set_margin_end(6);
  get_style_context()->add_class("qiv-bar-separator");
}

}  // namespace qiv
