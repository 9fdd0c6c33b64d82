// One choice of a chooser screen: a card with a symbol, a title, a subtitle
// and a chevron; clicking anywhere on it runs its action. Without an action
// it is disabled. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>

namespace qiv {

class OptionCard : public Gtk::Button {
 public:
  // `isPath`: the subtitle is a file path, shown in monospace with the whole
  // path as tooltip. An empty `action` makes the card do nothing.
  OptionCard(const std::string& symbol, const std::string& title, const std::string& subtitle, bool isPath,
             std::function<void()> action);

  void setSubtitle(const std::string& subtitle, bool isPath);
  void setAction(std::function<void()> action);

 protected:
  void on_clicked() override;

 private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Image symbol_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Image chevron_;
  std::function<void()> action_;
};

}  // namespace qiv
