// What the startup screen shows while it decides and opens: the tree
// symbol, the application's name and, once loading has taken 300 ms, a
// spinning indicator. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <sigc++/connection.h>

#include "presentation/widgets/tree_symbol.h"

namespace qiv {

class StartupLoadingView : public Gtk::Box {
 public:
  StartupLoadingView();

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 16};
  TreeSymbol symbol_{64};
  Gtk::Label name_;
  static constexpr unsigned kSpinnerDelayMs = 300;

  Gtk::Box spinnerSlot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Spinner spinner_;
  sigc::connection revealSpinner_;
  Gtk::Label loading_;
};

}  // namespace qiv
