/*
 * Applies one width rule in both phases of GTK's layout: the size requests measure the child at
 * the capped width, and on_size_allocate then gives it a width by the same formula. If the two
 * differed, the child would get a height meant for another width. The child's own minimum takes
 * precedence over the limit.
 */
#include "presentation/widgets/max_width_bin.h"

#include <algorithm>

namespace qiv {

MaxWidthBin::MaxWidthBin(int maxWidth) : maxWidth_(maxWidth) { set_has_window(false); }

Gtk::SizeRequestMode MaxWidthBin::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void MaxWidthBin::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // Stays zero when there is no child or it is hidden.
  minimum = natural = 0;
  if (const Gtk::Widget* child = get_child(); child != nullptr && child->get_visible()) {
    child->get_preferred_width(minimum, natural);
  }
  // With a limit of 600, a natural width of 900 becomes 600, but a minimum of 700 yields 700.
  natural = std::max(minimum, std::min(natural, maxWidth_));
}

void MaxWidthBin::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  if (const Gtk::Widget* child = get_child(); child != nullptr && child->get_visible()) {
    int childMinimum = 0, childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    child->get_preferred_height_for_width(std::max(childMinimum, std::min(width, maxWidth_)), minimum, natural);
  }
}

void MaxWidthBin::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minimumWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minimumWidth, naturalWidth);
  // With no width given, the height is the one needed at the natural width.
  get_preferred_height_for_width_vfunc(naturalWidth, minimum, natural);
}

void MaxWidthBin::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  Gtk::Widget* child = get_child();
  if (child == nullptr || !child->get_visible()) return;
  int childMinimum = 0, childNatural = 0;
  child->get_preferred_width(childMinimum, childNatural);
  const int width = std::max(childMinimum, std::min(allocation.get_width(), maxWidth_));
  // A child of 600 in a space of 1000 starts 200 in; one wider than the space starts at its left
  // edge.
  Gtk::Allocation inner(allocation.get_x() + std::max(0, (allocation.get_width() - width) / 2), allocation.get_y(),
                        width, allocation.get_height());
  child->size_allocate(inner);
}

}  // namespace qiv
