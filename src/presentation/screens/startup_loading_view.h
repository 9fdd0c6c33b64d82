// What the startup screen shows while it decides and opens: the tree
// symbol, the application's name and, once loading has taken a while, a
// spinning indicator. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "presentation/widgets/deferred_spinner.h"
#include "presentation/widgets/tree_symbol.h"

namespace qiv {

class StartupLoadingView : public Gtk::Box {
 public:
  StartupLoadingView();

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 16};
  TreeSymbol symbol_{64};
  Gtk::Label name_;
  DeferredSpinner spinner_;
  Gtk::Label loading_;
};

}  // namespace qiv
