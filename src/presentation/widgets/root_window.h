// The application window, for code that has no widget of its own to start
// from: dialogs opened by the exit sequence, the menus' static commands.
// Main loop only. Set by the root view when it is added to the window.
#pragma once

namespace Gtk {
class Window;
}

namespace qiv {

// The application window; nullptr before the root view exists and after
// the window is gone.
Gtk::Window* rootWindow();
// Not owned; the caller clears it (nullptr) before the window goes.
void setRootWindow(Gtk::Window* window);

}  // namespace qiv
