/*
 * Tells whether a widget still exists inside a window, and which window that is. Copies of a
 * context share one Link, so all of them see the widget vanish at the same moment.
 */
#include "presentation/widgets/view_context.h"

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "presentation/widgets/root_window.h"

namespace qiv {

// Cleared by GObject when the widget is finalised.
struct ViewContext::Link {
  explicit Link(GtkWidget* widget) : widget(widget) {
    // GObject keeps the address of this member, so a Link must stay where it is, which the deleted
    // copies and the shared_ptr ensure.
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&this->widget));
  }
  ~Link() {
    // A weak pointer left registered would make GObject write into freed memory when the widget
    // goes.
    if (widget) g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  GtkWidget* widget;
};

ViewContext::ViewContext(Gtk::Widget& widget) : link_(std::make_shared<Link>(widget.gobj())) {}

ViewContext ViewContext::ofRootWindow() {
  Gtk::Window* window = rootWindow();
  return window ? ViewContext(*window) : ViewContext();
}

bool ViewContext::mounted() const { return window() != nullptr; }

Gtk::Window* ViewContext::window() const {
  if (!link_ || !link_->widget) return nullptr;
  if (gtk_widget_in_destruction(link_->widget)) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(link_->widget);
  // gtk_widget_get_toplevel() returns the topmost ancestor even when that is no window, as for a
  // widget not yet placed in one.
  if (!top || !gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top)) return nullptr;
  return Glib::wrap(GTK_WINDOW(top));
}

}  // namespace qiv
