// The top bar a dialog shows in the compact layout, where it fills the
// window instead of floating over it: a close button at the start, the
// title filling the middle, and the dialog's own actions at the end in the
// order they are added. Main loop only; the bar belongs to the widget that
// holds it (a member, or managed by the dialog's content area).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <string>

namespace qiv {

// Makes `button` an icon-only bar button with `tooltip`.
void setUpBarIconButton(Gtk::Button& button, const char* icon, const char* tooltip);

class CompactDialogBar : public Gtk::Box {
 public:
  // The close button answers `closeResponse` on `dialog`, which must
  // outlive the bar. An empty `closeTooltip` leaves the tooltip to the
  // owner (one that changes with the dialog's state).
  CompactDialogBar(Gtk::Dialog& dialog, const std::string& title, const char* closeTooltip, int closeResponse);

  void setTitle(const std::string& title) { title_.set_text(title); }
  Gtk::Button& closeButton() { return close_; }
  const Gtk::Button& closeButton() const { return close_; }

  // Packs `action` at the end, after the actions added before; `action`
  // must live as long as the bar.
  void addAction(Gtk::Widget& action);
  // Adds an icon button (owned by the bar) as the next action.
  Gtk::Button& addIconAction(const char* icon, const char* tooltip);

  // Puts the bar at the top of the dialog's content area (before anything
  // packed after this call), hides the action area, whose buttons the bar
  // replaces, and sizes the dialog to fill `window` (nullptr: its own
  // default size).
  void install(Gtk::Window* window);

 private:
  Gtk::Dialog& dialog_;
  Gtk::Button close_;
  Gtk::Label title_;
};

}  // namespace qiv
