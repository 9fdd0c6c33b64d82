// The modal "please wait" dialog of long commands (vault export and import,
// compaction): a spinning indicator and a text. Neither a click outside,
// Escape nor the window's close button closes it; only close() does.
//
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

class ProgressDialog {
 public:
  explicit ProgressDialog(std::string text);
  ~ProgressDialog();
  ProgressDialog(const ProgressDialog&) = delete;
  ProgressDialog& operator=(const ProgressDialog&) = delete;

  // Shows the dialog modally over the application window and returns at
  // once.
  void open();
  // Hides it; nothing when it is not open.
  void close();
  // Shows `detail` (how far the work has come) on a line below the text;
  // an empty text hides the line.
  void setDetail(const std::string& detail);

  bool isOpen() const { return running_.has_value(); }
  Gtk::Dialog& dialog() { return dialog_; }

 private:
  Gtk::Dialog dialog_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Spinner spinner_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label label_;
  Gtk::Label detail_;
  std::optional<Task<int>> running_;  // the dialog's wait; dropping it hides the dialog
};

}  // namespace qiv
