// The thin vertical divider between the status bar's groups (1 x 16 pixels
// with 6 pixels on each side). Main loop only.
#pragma once

#include <gtkmm/separator.h>

namespace qiv {

class BarSeparator : public Gtk::Separator {
 public:
  BarSeparator();
};

}  // namespace qiv
