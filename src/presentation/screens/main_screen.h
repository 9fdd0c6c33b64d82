// The screen of an open database, in its wide and compact layouts.
// Main loop only.
#pragma once

#include <gtkmm/box.h>

namespace qiv {

class ProviderContainer;

class MainScreen : public Gtk::Box {
 public:
  // `container` outlives the screen.
  explicit MainScreen(ProviderContainer& container);
  ~MainScreen() override;

 private:
  ProviderContainer& container_;
};

}  // namespace qiv
