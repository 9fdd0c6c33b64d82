// The root view: applies the theme, keeps the window title on the open
// database, lays the edge-resize band over its screens and answers the
// window's close requests. Its home screen is the startup screen.
//
// Main loop only. One per process, added as the engine view's child; it
// lives until the window is destroyed.
#pragma once

#include <gtkmm/box.h>
#include <sigc++/connection.h>

#include <cstdint>
#include <memory>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/theme/app_theme.h"

namespace Gtk {
class Window;
}

namespace qiv {

class EdgeResizeBand;
class ProviderContainer;
class StartupScreen;
class SystemColorScheme;
class ThemeCssInstaller;
class WindowStateStore;
namespace engine {
class WindowManager;
enum class WindowEvent;
}  // namespace engine

class QivApp : public Gtk::Box {
 public:
  // Reads the window-control plug-in, the window-state store and the exit
  // sequence from `container` (which outlives the view), listens to the
  // window's events, sets the title and applies the theme at once.
  explicit QivApp(ProviderContainer& container);
  ~QivApp() override;
  QivApp(const QivApp&) = delete;
  QivApp& operator=(const QivApp&) = delete;

  // True from a close request until its exit sequence is cancelled.
  bool isClosing() const { return closing_; }

  // The theme applied now (mode and interface font of the settings).
  const std::shared_ptr<const AppTheme>& theme() const { return theme_; }

 private:
  void onWindowEvent(engine::WindowEvent event);
  // The close request: saves the window state, runs the exit sequence and
  // destroys the window unless the sequence answered false; any failure
  // destroys it too. A request while one runs is ignored.
  [[nodiscard]] Task<void> handleCloseRequest();
  void applyTheme();
  void updateTitle();
  void onHierarchyChanged(Gtk::Widget* previousToplevel);
  void forgetRootWindow();

  ProviderContainer& container_;
  // Fixed after construction; any may be null (no window in some tests).
  std::shared_ptr<engine::WindowManager> window_;
  std::shared_ptr<WindowStateStore> windowState_;

  std::uint64_t listener_ = 0;
  bool listening_ = false;
  bool closing_ = false;
  std::shared_ptr<const AppTheme> theme_;
  std::unique_ptr<SystemColorScheme> systemScheme_;
  std::unique_ptr<ThemeCssInstaller> themeCss_;
  Gtk::Window* rootWindow_ = nullptr;  // what this view gave setRootWindow
  sigc::connection settingsChanged_;
  sigc::connection fileNameChanged_;
  sigc::connection systemSchemeChanged_;

  // Children, owned by GTK: they go with this view's widget.
  EdgeResizeBand* band_ = nullptr;
  StartupScreen* home_ = nullptr;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
