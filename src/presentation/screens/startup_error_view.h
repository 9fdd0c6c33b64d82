// What the startup screen shows when opening failed for a reason other
// than a password: the message and the ways on. Reports the user's choice
// through its signals. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <string>

#include "presentation/widgets/max_width_bin.h"

namespace qiv {

class StartupErrorView : public Gtk::Box {
 public:
  StartupErrorView();

  void setMessage(const std::string& message);
  std::string message() const { return message_.get_text(); }

  // "Open another database…" was pressed.
  sigc::signal<void()>& signalOpenAnother() { return openAnother_; }
  // "Retry" was pressed.
  sigc::signal<void()>& signalRetry() { return retry_; }

 private:
  MaxWidthBin limit_{560};
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 16};
  Gtk::Image symbol_;
  Gtk::Label heading_;
  Gtk::Label message_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Button openAnotherButton_;
  Gtk::Button retryButton_;
  sigc::signal<void()> openAnother_;
  sigc::signal<void()> retry_;
};

}  // namespace qiv
