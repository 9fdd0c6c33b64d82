// The window manager plug-in over GTK 3: follows the toplevel GtkWindow of
// the engine view. Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <optional>

#include "qiv/engine/plugins/window_manager.h"

namespace qiv::plugins {

class GtkWindowManager final : public engine::WindowManager {
 public:
  // Follows `view` (not owned; may be destroyed first) into whichever window
  // it is added to.
  explicit GtkWindowManager(GtkWidget* view);
  ~GtkWindowManager() override;
  GtkWindowManager(const GtkWindowManager&) = delete;
  GtkWindowManager& operator=(const GtkWindowManager&) = delete;

  bool ensureInitialized() override;
  std::string title() override;
  void setTitle(const std::string& title) override;
  engine::LogicalRect bounds() override;
  void setBounds(const engine::LogicalRect& bounds) override;
  void setSize(double width, double height) override;
  void center() override;
  void setTitleBarStyle(engine::TitleBarStyle style, bool windowButtonsVisible) override;
  void setPreventClose(bool preventClose) override;
  bool isPreventClose() override;
  void close() override;
  void destroy() override;
  bool isMinimized() override;
  void minimize() override;
  void restore() override;
  bool isMaximized() override;
  void maximize() override;
  void unmaximize() override;
  bool isFullScreen() override;
  void setFullScreen(bool fullScreen) override;
  void show() override;
  void hide() override;
  void focus() override;
  bool isVisible() override;
  bool isFocused() override;
  void startDragging() override;
  void startResizing(engine::ResizeEdge edge) override;
  ListenerId addListener(Listener listener) override;
  void removeListener(ListenerId id) override;

 private:
  GtkWindow* window();
  void attach(GtkWindow* window);
  void detach();
  void emit(engine::WindowEvent event);
  void scheduleGeometryCheck();
  void checkGeometry();
  GdkWindowState windowState();

  static void onHierarchyChanged(GtkWidget* view, GtkWidget* previousToplevel, gpointer self);
  static gboolean onDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
  static gboolean onConfigureEvent(GtkWidget* window, GdkEvent* event, gpointer self);
  static gboolean onWindowStateEvent(GtkWidget* window, GdkEventWindowState* event, gpointer self);
  static gboolean onFocusIn(GtkWidget* window, GdkEvent* event, gpointer self);
  static gboolean onFocusOut(GtkWidget* window, GdkEvent* event, gpointer self);
  static void onWindowDestroy(GtkWidget* window, gpointer self);
  static gboolean onGeometryIdle(gpointer self);

  GtkWidget* view_;        // weak: cleared when the view is finalised
  GtkWindow* window_ = nullptr;  // weak: the followed window, cleared at destroy
  gulong hierarchyHandler_ = 0;
  gulong windowHandlers_[6] = {};
  guint geometryIdle_ = 0;

  bool preventClose_ = false;
  // The window-state flags seen last, for the state queries before the
  // window is realised (GTK keeps them only on its GdkWindow).
  GdkWindowState knownState_ = GdkWindowState(0);
  std::optional<engine::LogicalRect> lastBounds_;

  ListenerId nextListenerId_ = 1;
  std::map<ListenerId, Listener> listeners_;
};

}  // namespace qiv::plugins
