// The compact layout's app bar, 48 pixels high: the database file name (or
// "Qiv") and four buttons: find, sync now, the menu and close. The buttons
// and menu items activate the main screen's "main." actions.
// Main loop only.
#pragma once

#include <giomm/menumodel.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>

#include <optional>
#include <string>

namespace qiv {

class CompactAppBar : public Gtk::Box {
 public:
  // `menu` is the compact menu (its items name "main." actions).
  explicit CompactAppBar(const Glib::RefPtr<Gio::MenuModel>& menu);

  // The title: `fileName`, or "Qiv" without one; cut with an ellipsis and
  // repeated as the tooltip.
  void setTitle(const std::optional<std::string>& fileName);
  // Shows the search symbol struck through while the search panel is shown.
  void setSearchShown(bool shown);

  Glib::ustring title() const { return title_.get_text(); }

 private:
  bool drawStrike(const Cairo::RefPtr<Cairo::Context>& cr);

  Gtk::Label title_;
  Gtk::Button search_;
  // The strike is drawn over the symbol rather than by a widget of its own:
  // a windowed widget over the button would take the button's clicks.
  Gtk::Image searchImage_;
  bool searchShown_ = false;
  Gtk::Button sync_;
  Gtk::MenuButton menu_;
  Gtk::Button close_;
};

}  // namespace qiv
