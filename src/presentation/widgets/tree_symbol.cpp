/*
 * Draws the symbol with cairo as filled and stroked shapes, scaled to the largest square that fits
 * the widget and centred in it.
 */
#include "presentation/widgets/tree_symbol.h"

#include <gtkmm/stylecontext.h>

#include <algorithm>

namespace qiv {

TreeSymbol::TreeSymbol(int size) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

bool TreeSymbol::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // An allocation of 30 by 20 gives a side of 20, with x0 = 5 and y0 = 0.
  const double side = std::min(get_allocated_width(), get_allocated_height());
  const double x0 = (get_allocated_width() - side) / 2.0;
  const double y0 = (get_allocated_height() - side) / 2.0;
  const Gdk::RGBA color = get_style_context()->get_color(get_state_flags());
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
  // On a 24-unit grid: the root node at the upper left, its stem running
  // down and branching right to two child nodes.
  cr->translate(x0, y0);
  // Scaling follows the translation because x0 and y0 are in pixels, not grid units. At a side of
  // 48 one unit is two pixels.
  cr->scale(side / 24.0, side / 24.0);
  auto node = [&](double x, double y, double w, double h) {
    const double r = 1.2;
    // Without a new sub-path cairo would draw a line from the current point to the first arc.
    cr->begin_new_sub_path();
    cr->arc(x + w - r, y + r, r, -G_PI / 2, 0);
    cr->arc(x + w - r, y + h - r, r, 0, G_PI / 2);
    cr->arc(x + r, y + h - r, r, G_PI / 2, G_PI);
    cr->arc(x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cr->close_path();
    cr->fill();
  };
  node(2, 3, 9, 6);
  node(13, 10, 9, 5);
  node(13, 17, 9, 5);
  cr->set_line_width(2.0);
  // The stem starts under the middle of the root (2 + 9 / 2 = 6.5); the branches meet the children
  // at mid-height, 10 + 5 / 2 = 12.5 and 17 + 5 / 2 = 19.5.
  cr->move_to(6.5, 9);
  cr->line_to(6.5, 19.5);
  cr->line_to(13, 19.5);
  cr->move_to(6.5, 12.5);
  cr->line_to(13, 12.5);
  cr->stroke();
  return true;
}

}  // namespace qiv
