// Control of the application window that holds the engine view: title,
// bounds, title-bar style, closing, minimised/maximised/full-screen state,
// moving and resizing by pointer, and the window's events.
//
// Main loop only. The window is found lazily: it is the toplevel GtkWindow of
// the engine view, which may be added to its window after the plug-in was
// registered. Until the view sits in a window, queries answer false, an empty
// text or zero bounds, and commands do nothing; the same holds after the
// window has been destroyed.
//
// Commands are requests to the window system: a change of state (maximised,
// moved, ...) becomes visible in the queries once the window system has
// answered, which the matching event announces. Without a window manager
// some requests on a mapped window have no effect at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qiv/engine/plugin_registry.h"
#include "qiv/engine/plugins/geometry.h"

namespace qiv::engine {

enum class TitleBarStyle {
  // The system's title bar (window-manager decorations or the window's
  // header bar).
  normal,
  // No system title bar and no decorations: the application draws its own.
  hidden,
};

enum class ResizeEdge { top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight };

enum class WindowEvent {
  // A close request (close button, window-manager close key, `close()`).
  // With prevent-close on, this event is all that happens. While a modal
  // dialog over the window holds the input, a window-manager close request
  // brings that dialog forward instead and is not reported.
  close,
  // The size changed. GTK tells no end of an interactive resize, so every
  // change is reported as `resize` followed by `resized`.
  resize,
  resized,
  // The position changed; `move` then `moved`, as for the size.
  move,
  moved,
  maximize,
  unmaximize,
  minimize,
  // Left the minimised state.
  restore,
  enterFullScreen,
  leaveFullScreen,
  focus,
  blur,
};

class WindowManager : public Plugin {
 public:
  using ListenerId = std::uint64_t;
  using Listener = std::function<void(WindowEvent)>;

  ~WindowManager() override;

  // Resolves the window and starts following its events. True when the view
  // sits in a window now; every other operation calls it too.
  virtual bool ensureInitialized() = 0;

  // The window title; empty when there is none.
  virtual std::string title() = 0;
  virtual void setTitle(const std::string& title) = 0;

  // The current bounds (the maximised ones while maximised): position of the
  // window frame's top-left corner on the desktop and the size of the
  // window's content, without decorations.
  virtual LogicalRect bounds() = 0;
  // Moves and resizes. Fractions are rounded to whole logical pixels.
  virtual void setBounds(const LogicalRect& bounds) = 0;
  virtual void setSize(double width, double height) = 0;
  // Centres the window within the visible area of the display holding the
  // pointer, else of the primary display.
  virtual void center() = 0;

  // `windowButtonsVisible` shows or hides the close button of the window's
  // header bar, when it has one; decorations drawn by the window manager
  // follow the style alone.
  virtual void setTitleBarStyle(TitleBarStyle style, bool windowButtonsVisible) = 0;

  // With prevent-close on, a close request of any origin is reported as the
  // `close` event and the window stays open; only `destroy()` ends it. Off
  // (the default), the `close` event is reported and the window closes.
  virtual void setPreventClose(bool preventClose) = 0;
  virtual bool isPreventClose() = 0;
  // Asks the window to close as its close button would. The request is
  // delivered from the main loop after this call returns; a window that is
  // not realised yet gets none.
  virtual void close() = 0;
  // Destroys the window for good; the application ends with it.
  virtual void destroy() = 0;

  virtual bool isMinimized() = 0;
  virtual void minimize() = 0;
  // Brings a minimised window back; does nothing to a maximised one.
  virtual void restore() = 0;

  virtual bool isMaximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;

  virtual bool isFullScreen() = 0;
  virtual void setFullScreen(bool fullScreen) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void focus() = 0;
  virtual bool isVisible() = 0;
  virtual bool isFocused() = 0;

  // Starts moving, or resizing by `edge`, the window with the pointer: call
  // from a button-press handler, whose event the drag continues. Without a
  // current button event the drag starts at the pointer's position with the
  // primary button.
  virtual void startDragging() = 0;
  virtual void startResizing(ResizeEdge edge) = 0;

  // Calls `listener` on the main loop for every window event from now on,
  // until removed. A listener may add or remove listeners, itself included;
  // one removed during an event is not called again for it.
  virtual ListenerId addListener(Listener listener) = 0;
  // Unknown ids are ignored.
  virtual void removeListener(ListenerId id) = 0;
};

}  // namespace qiv::engine
