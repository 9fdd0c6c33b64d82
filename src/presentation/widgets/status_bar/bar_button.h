// A small icon button of the status bar (at least 26 x 22 pixels).
// Main loop only.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/image.h>

#include <string>

namespace qiv {

class BarButton : public Gtk::Button {
 public:
  // `colorClass` empty: the theme's text colour.
  BarButton(const std::string& iconName, const std::string& tooltip, const std::string& colorClass = {});

 private:
  Gtk::Image icon_;
};

}  // namespace qiv
