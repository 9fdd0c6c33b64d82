/*
 * Compares a window's current width with the compact threshold.
 */
#include "presentation/widgets/compact_layout.h"

#include <gtkmm/container.h>
#include <gtkmm/widget.h>

#include <cmath>

namespace qiv {

bool isCompactWidth(double width) { return !std::isnan(width) && width < kCompactLayoutWidth; }

bool isCompactLayout(const Gtk::Widget& context) {
  const Gtk::Widget* toplevel = context.get_toplevel();
  if (toplevel == nullptr) toplevel = &context;
  // A widget that GTK has not allocated yet reports a width of 1, so it counts as compact.
  return isCompactWidth(toplevel->get_allocated_width());
}

}  // namespace qiv
