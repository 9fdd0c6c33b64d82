// A clickable chip of the status bar: an icon, a value with tabular
// figures, an optional red dot; "selected" gives it a filled background.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <string>

namespace qiv {

struct StatusChipLook {
  std::string iconName;
  std::string iconClass;  // the icon's colour class; empty: the muted colour
  std::string value;
  bool selected = false;
  bool dot = false;
  std::string tooltip;
};

class StatusChip : public Gtk::Button {
 public:
  explicit StatusChip(const StatusChipLook& look);

  void setValue(const std::string& value) { value_.set_text(value); }
  Glib::ustring value() const { return value_.get_text(); }
  bool selected() const { return selected_; }
  bool hasDot() const { return dot_.get_visible(); }

 private:
  bool drawDot(const Cairo::RefPtr<Cairo::Context>& cr);

  bool selected_;
  Gtk::Box box_;
  Gtk::Image icon_;
  Gtk::Label value_;
  Gtk::DrawingArea dot_;
};

}  // namespace qiv
