/*
 * Sets up a flat icon button entirely in its constructor: one text serves as both tooltip and
 * accessible name, and the optional colour class goes on the icon, not on the button.
 */
#include "presentation/widgets/status_bar/bar_button.h"

#include <atkmm/object.h>

namespace qiv {

BarButton::BarButton(const std::string& iconName, const std::string& tooltip, const std::string& colorClass) {
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  set_size_request(26, 22);
  set_tooltip_text(tooltip);
  // A symbol alone names nothing to a screen reader.
  get_accessible()->set_name(tooltip);
  get_style_context()->add_class("qiv-bar-button");
  icon_.set_from_icon_name(iconName, Gtk::ICON_SIZE_MENU);
  icon_.set_pixel_size(16);
  if (!colorClass.empty()) icon_.get_style_context()->add_class(colorClass);
  add(icon_);
  icon_.show();
}

}  // namespace qiv
