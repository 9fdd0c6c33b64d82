/*
 * Keeps one process-wide window pointer that the two functions read and replace.
 */
#include "presentation/widgets/root_window.h"

namespace qiv {

namespace {
Gtk::Window* g_rootWindow = nullptr;
}  // namespace

Gtk::Window* rootWindow() { return g_rootWindow; }
void setRootWindow(Gtk::Window* window) { g_rootWindow = window; }

}  // namespace qiv
