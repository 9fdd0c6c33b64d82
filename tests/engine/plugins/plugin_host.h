// A stand-in for the launcher in plug-in tests: a toplevel GtkWindow holding
// one child widget as the engine view, and a plug-in registry over that view
// through which a plug-in is registered and found as the application would.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "qiv/engine/plugin_registry.h"

namespace qiv::test {

class PluginHost {
 public:
  PluginHost() {
    gtk_init_check(nullptr, nullptr);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    view_ = gtk_drawing_area_new();
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    gtk_widget_show(view_);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_window_set_default_size(window_, 640, 480);
    registry_ = std::make_unique<engine::PluginRegistry>(view_);
  }
  ~PluginHost() {
    registry_.reset();
    if (view_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    if (window_ != nullptr) {
      GtkWidget* window = GTK_WIDGET(window_);
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
      gtk_widget_destroy(window);
    }
  }
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Calls a plug-in's registration function as the launcher does and answers
  // what it published under `name` as a `T`.
  template <class T>
  std::shared_ptr<T> registerPlugin(void (*registerWithRegistrar)(engine::PluginRegistrar*), const char* name) {
    std::unique_ptr<engine::PluginRegistrar> registrar = registry_->registrarFor(name);
    registerWithRegistrar(registrar.get());
    return registry_->find<T>(name);
  }

  // Null once the window has been destroyed.
  GtkWindow* window() const { return window_; }
  GtkWidget* view() const { return view_; }

 private:
  GtkWindow* window_ = nullptr;  // weak
  GtkWidget* view_ = nullptr;    // weak
  std::unique_ptr<engine::PluginRegistry> registry_;
};

}  // namespace qiv::test
