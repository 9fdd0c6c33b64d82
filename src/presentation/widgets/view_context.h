// The view a command was started from: where its dialogs and message bars
// open, and whether it is still shown after an awaited step.
//
// Main loop only. Copyable; holds a weak link to the widget, so a context
// kept across a co_await never dangles.
#pragma once

#include <memory>

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace qiv {

class ViewContext {
 public:
  // A context that is never mounted.
  ViewContext() = default;
  // Implicit, so a widget can be passed where a context is asked for.
  ViewContext(Gtk::Widget& widget);  // NOLINT(google-explicit-constructor)

  // The application window's own context (rootWindow()); never mounted when
  // there is no application window.
  static ViewContext ofRootWindow();

  // True while the widget exists and sits inside a toplevel window.
  bool mounted() const;
  // The toplevel window of the widget; null when not mounted.
  Gtk::Window* window() const;

 private:
  struct Link;
  std::shared_ptr<Link> link_;
};

}  // namespace qiv
