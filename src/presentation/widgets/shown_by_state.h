// Visibility that a widget's owner decides from its state. Main loop only.
#pragma once

#include <gtkmm/widget.h>

namespace qiv {

// Shows `widget` (with its children, except those that decide their own
// visibility the same way) when `shown`, else hides it, and keeps it out of
// every later show_all() of a parent: a container's show_all() would
// otherwise bring back what the state hid (a "Copied." note, an empty error
// row, a stale marker dot).
void showWhen(Gtk::Widget& widget, bool shown);

}  // namespace qiv
