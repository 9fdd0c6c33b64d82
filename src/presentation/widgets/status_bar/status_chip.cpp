/*
 * Assembles a button from an icon, a value label and a hand-drawn dot, then leaves it to the style
 * classes to colour them. The look is read only at construction; afterwards setValue can replace
 * the text without building a new chip.
 */
#include "presentation/widgets/status_bar/status_chip.h"
#include "presentation/widgets/shown_by_state.h"

#include <atkmm/object.h>

#include <cmath>

namespace qiv {

StatusChip::StatusChip(const StatusChipLook& look)
    : selected_(look.selected), box_(Gtk::ORIENTATION_HORIZONTAL, 4), value_(look.value) {
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  get_style_context()->add_class("qiv-status-chip");
  if (look.selected) get_style_context()->add_class("qiv-selected");
  set_tooltip_text(look.tooltip);
  // Screen readers get what the icon and the bare number mean.
  get_accessible()->set_name(look.tooltip);
  icon_.set_from_icon_name(look.iconName, Gtk::ICON_SIZE_MENU);
  icon_.set_pixel_size(15);
  icon_.get_style_context()->add_class(look.iconClass.empty() ? "qiv-muted" : look.iconClass);
  value_.get_style_context()->add_class("qiv-status-value");
  dot_.set_size_request(6, 6);
  dot_.set_valign(Gtk::ALIGN_CENTER);
  dot_.get_style_context()->add_class("qiv-danger");
  // Connected ahead of the default draw handler; drawDot returns true, which ends the handling
  // there.
  dot_.signal_draw().connect(sigc::mem_fun(*this, &StatusChip::drawDot), false);
  box_.pack_start(icon_, Gtk::PACK_SHRINK);
  box_.pack_start(value_, Gtk::PACK_SHRINK);
  box_.pack_start(dot_, Gtk::PACK_SHRINK);
  add(box_);
  show_all_children();
  // show_all_children has just made the dot visible, so the look's choice is applied last.
  showWhen(dot_, look.dot);
}

bool StatusChip::drawDot(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Taken from the style on each draw, so the dot follows the theme.
  const Gdk::RGBA color = dot_.get_style_context()->get_color(dot_.get_state_flags());
  const double w = dot_.get_allocated_width(), h = dot_.get_allocated_height();
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
  // At 6 x 6 pixels this is a circle of radius 3 around (3, 3).
  cr->arc(w / 2, h / 2, std::min(w, h) / 2, 0, 2 * M_PI);
  cr->fill();
  return true;
}

}  // namespace qiv
