// The top of the wide main layout: the window title bar with the menu bar
// in it, titled after the open file and as high as the chrome font scale
// asks; both follow their providers. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include <sigc++/connection.h>

#include <vector>

namespace qiv {

class AppMenuBar;
class ProviderContainer;
class WindowTitleBar;

class MenuTitleBar : public Gtk::Box {
 public:
  // `container` outlives the bar.
  explicit MenuTitleBar(ProviderContainer& container);
  ~MenuTitleBar() override;

  // Children of this bar, valid while it lives.
  WindowTitleBar& titleBar() { return *titleBar_; }
  AppMenuBar& menuBar() { return *menuBar_; }

 private:
  // Gives the title bar the current title and height.
  void update();

  ProviderContainer& container_;
  AppMenuBar* menuBar_;        // managed, inside the title bar
  WindowTitleBar* titleBar_;   // managed child
  std::vector<sigc::connection> watches_;
};

}  // namespace qiv
