// The application's own title bar: the menus at the left, the window
// title (also the handle that moves the window) and the minimise,
// maximise/restore and close buttons. Shown by the wide main layout only.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qiv {

class ProviderContainer;
namespace engine {
class WindowManager;
}

// "Qiv" without an open database, else "Qiv — <file name>" (an em dash
// between blanks). Also the system window's title.
std::string windowTitleText(const std::optional<std::string>& databaseFileName);

// 32 logical pixels times `chromeFontScale` held within 1.0 and 1.5.
double titleBarHeightFor(double chromeFontScale);

class WindowTitleBar : public Gtk::Box {
 public:
  // Shows `menus` (not owned; it must outlive the bar) at the left. Window
  // operations go through the container's window-control plug-in; without
  // one the buttons do nothing. `container` outlives the bar.
  WindowTitleBar(ProviderContainer& container, Gtk::Widget& menus, std::string title, double height);
  ~WindowTitleBar() override;

  void setTitle(const std::string& title);
  void setBarHeight(double height);

  // Whether the bar shows the window as maximised (the restore button).
  bool showsMaximized() const { return maximized_; }

  // Test access to the parts a user clicks.
  Gtk::Button& minimizeButtonForTesting() { return minimize_; }
  Gtk::Button& maximizeButtonForTesting() { return maximize_; }
  Gtk::Button& closeButtonForTesting() { return close_; }

 private:
  void syncMaximizedState();
  void setMaximized(bool maximized);
  bool onTitlePressed(GdkEventButton* event);
  void onMaximizeClicked();

  std::shared_ptr<engine::WindowManager> window_;  // may be null
  std::uint64_t listener_ = 0;
  bool listening_ = false;
  bool maximized_ = false;

  Gtk::EventBox titleArea_;
  Gtk::Label title_;
  Gtk::Button minimize_;
  Gtk::Button maximize_;
  Gtk::Button close_;
};

}  // namespace qiv
