/*
 * Connects settings, desktop colour scheme, open file name and window events to one widget.
 * Changes of settings or scheme both end in applyTheme(), which works out the theme afresh from
 * current values, and a new file name ends in updateTitle(). Window events either schedule a save
 * of the window state or start the close coroutine, which may outlive this view and so works on
 * local copies. Joining a window's widget tree publishes that window as the root window, and
 * leaving it or destruction withdraws it.
 */
#include "app/qiv_app.h"

#include <gdkmm/screen.h>
#include <gtkmm/window.h>

#include <exception>

#include "app/app_providers.h"
#include "app/edge_resize_band.h"
#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "presentation/widgets/theme/system_color_scheme.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "platform/window_state_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/screens/startup_screen.h"
#include "presentation/widgets/window_title_bar.h"
#include "qiv/engine/plugins/window_manager.h"

namespace qiv {

using engine::WindowEvent;

QivApp::QivApp(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      window_(container.read(windowManagerProvider)),
      windowState_(container.read(windowStateStoreProvider)) {
  // Both helpers must exist before applyTheme(), which dereferences them.
  systemScheme_ = std::make_unique<SystemColorScheme>();
  themeCss_ = std::make_unique<ThemeCssInstaller>(Gdk::Screen::get_default());
  applyTheme();
  settingsChanged_ = container_.listen(settingsProvider, sigc::mem_fun(*this, &QivApp::applyTheme));
  systemSchemeChanged_ = systemScheme_->signalChanged().connect([this](Brightness) { applyTheme(); });

  if (window_) {
    listener_ = window_->addListener([this](WindowEvent event) { onWindowEvent(event); });
    listening_ = true;
  }
  fileNameChanged_ = container_.listen(currentDatabaseFileNameProvider, sigc::mem_fun(*this, &QivApp::updateTitle));
  updateTitle();

  band_ = Gtk::make_managed<EdgeResizeBand>(window_);
  home_ = Gtk::make_managed<StartupScreen>(container_);
  band_->add(*home_);
  home_->show();
  band_->show();
  pack_start(*band_, Gtk::PACK_EXPAND_WIDGET);

  signal_hierarchy_changed().connect(sigc::mem_fun(*this, &QivApp::onHierarchyChanged));
}

// The callbacks capture this view, so they are cut off while the members they use still exist. The
// listening_ flag, not the value of listener_, tells whether there is a listener to remove.
QivApp::~QivApp() {
  settingsChanged_.disconnect();
  fileNameChanged_.disconnect();
  systemSchemeChanged_.disconnect();
  if (listening_) window_->removeListener(listener_);
  forgetRootWindow();
}

void QivApp::applyTheme() {
  const AppSettings& settings = *container_.read(settingsProvider).settings();
  Brightness brightness = Brightness::light;
  switch (settings.themeMode) {
    case ThemeMode::light: brightness = Brightness::light; break;
    case ThemeMode::dark: brightness = Brightness::dark; break;
    case ThemeMode::system: brightness = systemScheme_->brightness(); break;
  }
  std::shared_ptr<const AppTheme> base = brightness == Brightness::dark ? AppTheme::dark() : AppTheme::light();
  std::shared_ptr<const AppTheme> next =
      chromeScaledTheme(std::move(base), settings.chromeFontFamily, settings.chromeFontScale);
  // Compares pointers, not contents: the CSS is left alone only when the very same theme object
  // comes back.
  if (next == theme_) return;
  theme_ = std::move(next);
  themeCss_->apply(*theme_);
}

void QivApp::updateTitle() {
  if (window_) window_->setTitle(windowTitleText(container_.read(currentDatabaseFileNameProvider)));
}

void QivApp::onWindowEvent(WindowEvent event) {
  switch (event) {
    case WindowEvent::close:
      // The handler cannot wait, so the coroutine runs on its own and closing_ keeps a second
      // request out.
      spawn(handleCloseRequest());
      break;
    case WindowEvent::resized:
    case WindowEvent::moved:
    case WindowEvent::maximize:
    case WindowEvent::unmaximize:
    case WindowEvent::enterFullScreen:
    case WindowEvent::leaveFullScreen:
      if (windowState_) windowState_->scheduleSave();
      break;
    default:
      break;
  }
}

Task<void> QivApp::handleCloseRequest() {
  if (closing_) co_return;
  closing_ = true;
  // Locals, not members: destroying the window destroys this view.
  LifetimeToken alive = lifetime_.token();
  std::shared_ptr<engine::WindowManager> window = window_;
  std::shared_ptr<WindowStateStore> windowState = windowState_;
  ExitSequence exitSequence = container_.read(exitSequenceProvider);
  ProviderContainer& container = container_;
  bool proceed = true;
  try {
    // If this save throws, the exit sequence is skipped and proceed is still true, so the window
    // goes.
    if (windowState) co_await windowState->save();
    if (exitSequence) proceed = co_await exitSequence(container);
  } catch (const std::exception& failure) {
    // A window that cannot be closed would be worse than a skipped step.
    g_warning("exit sequence failed: %s", failure.what());
    proceed = true;
  } catch (...) {
    proceed = true;
  }
  if (proceed) {
    if (window) window->destroy();
    co_return;
  }
  // The view may have died during the awaits, so its member is touched only if the token is alive.
  // After a refusal, this lets the next close request through.
  if (alive.alive()) closing_ = false;
}

void QivApp::onHierarchyChanged(Gtk::Widget*) {
  Gtk::Widget* toplevel = get_toplevel();
  // GTK returns the topmost ancestor even when it is no window, hence the extra check.
  auto* window = (toplevel != nullptr && toplevel->get_is_toplevel()) ? dynamic_cast<Gtk::Window*>(toplevel) : nullptr;
  if (window == rootWindow_) return;
  forgetRootWindow();
  if (window != nullptr) {
    rootWindow_ = window;
    setRootWindow(window);
  }
}

void QivApp::forgetRootWindow() {
  // Clears the shared root window only if it is still the one set here, so another view's window
  // stays.
  if (rootWindow_ != nullptr && rootWindow() == rootWindow_) setRootWindow(nullptr);
  rootWindow_ = nullptr;
}

}  // namespace qiv
