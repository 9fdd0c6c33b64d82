// The first screen of the root view: decides which database opens at start
// and shows the main screen once one is open. Main loop only.
#pragma once

#include <gtkmm/box.h>

namespace qiv {

class ProviderContainer;

class StartupScreen : public Gtk::Box {
 public:
  // `container` outlives the screen.
  explicit StartupScreen(ProviderContainer& container);
  ~StartupScreen() override;

 private:
  ProviderContainer& container_;
};

}  // namespace qiv
