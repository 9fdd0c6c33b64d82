// Key presses typed ahead of a text field: a command that opens one (Ctrl+N
// and its rename field) answers only after the store has written and a
// frame has been drawn, and whatever the user typed meanwhile went to the
// widget that had the focus, and was lost. While held, the presses that
// reach the window (those without Control, Alt or Super: shortcuts still
// act at once) are kept, and typed into the field once it has the focus.
//
// Main loop only. Owned by the widget that opens the field; holds no
// reference to the window beyond a signal connection that dies with it.
#pragma once

#include <gdk/gdk.h>
#include <sigc++/connection.h>

#include <cstddef>
#include <vector>

#include "core/async/scoped_connection.h"

namespace Gtk {
class Window;
}

namespace qiv {

class TypedAheadKeys {
 public:
  // Beyond this many presses the rest go their usual way.
  static constexpr std::size_t kMaxHeld = 256;
  // A field that has not come by then is not coming: what is held goes its
  // usual way.
  static constexpr unsigned kMaxHoldMs = 10000;

  TypedAheadKeys() = default;
  ~TypedAheadKeys();
  TypedAheadKeys(const TypedAheadKeys&) = delete;
  TypedAheadKeys& operator=(const TypedAheadKeys&) = delete;

  // Starts holding the presses that reach `window`; already holding, it
  // keeps what it holds.
  void hold(Gtk::Window& window);
  // Hands the held presses, in order, to the window's focused widget (the
  // field, now) and its ancestors, up to the one that ends a field (Enter,
  // Escape, Tab). With `keepRest`, what follows stays held for the next
  // field; else it goes its usual way and holding stops.
  void deliverToFocus(bool keepRest);
  // Stops holding; the held presses go through the window as if they had
  // just come, to whatever has the focus.
  void release();
  // Stops holding and drops what is held.
  void discard();
  bool holding() const { return window_ != nullptr; }

 private:
  bool onKeyPress(GdkEventKey* event);
  std::vector<GdkEvent*> takeHeld();

  Gtk::Window* window_ = nullptr;  // while holding
  ScopedConnection press_, windowGone_, limit_;
  std::vector<GdkEvent*> held_;  // owned copies
};

}  // namespace qiv
