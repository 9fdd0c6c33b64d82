#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/container.h>

namespace qiv {

void showWhen(Gtk::Widget& widget, bool shown) {
  widget.set_no_show_all(true);
  if (!shown) {
    widget.hide();
    return;
  }
  if (widget.get_visible()) return;
  // show_all() stops at every child that set no_show_all, so the children
  // hidden by their own state stay hidden.
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) child->show_all();
  }
  widget.show();
}

}  // namespace qiv
