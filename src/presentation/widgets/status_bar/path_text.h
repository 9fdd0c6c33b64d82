// A one-line path in the status bar: an optional icon, a muted prefix and a
// stronger last part, both cut with an ellipsis; the full text is its
// tooltip. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <string>

namespace qiv {

class PathText : public Gtk::Box {
 public:
  // `iconName` empty: no icon.
  PathText(const std::string& prefix, const std::string& lastPart, const std::string& fullText,
           const std::string& iconName = {});

  Glib::ustring prefix() const { return prefix_.get_text(); }
  Glib::ustring lastPart() const { return lastPart_.get_text(); }

 private:
  Gtk::Label prefix_;
  Gtk::Label lastPart_;
};

}  // namespace qiv
