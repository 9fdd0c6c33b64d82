// A labelled password input: the entry with a button at its end that shows
// or hides the characters, and a line below it for the field's validation
// message. Starts hidden and empty. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

namespace qiv {

class PasswordField : public Gtk::Box {
 public:
  explicit PasswordField(const std::string& caption);

  // The text as typed (UTF-8), not trimmed.
  std::string text() const;
  // Shows `message` below the input, or hides the line for none.
  void setError(std::optional<std::string> message);
  bool textVisible() const { return visible_; }

  Gtk::Entry& entry() { return entry_; }
  // Enter in the input.
  Glib::SignalProxy<void> signalActivate() { return entry_.signal_activate(); }
  // Every change of the text.
  Glib::SignalProxy<void> signalChanged() { return entry_.signal_changed(); }

 private:
  void toggleVisibility();
  void showVisibility();

  Gtk::Label caption_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Entry entry_;
  Gtk::Button toggle_;
  Gtk::Image toggleImage_;
  Gtk::Label error_;
  bool visible_ = false;
};

}  // namespace qiv
