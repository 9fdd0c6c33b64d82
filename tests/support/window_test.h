// Helpers of window tests under Xvfb: GTK set-up, real input through
// xdotool, widget look-up and screenshots. Main loop only. Header-only.
#pragma once

#include <gdk/gdkx.h>
#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/container.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/async_test.h"

namespace qiv::test {

inline void initGtkForTests() {
  static bool done = false;
  if (done) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
  Gtk::Main::init_gtkmm_internals();
  done = true;
}

// Runs xdotool with `arguments` (keys go to the focused window) and lets
// the main loop deliver what it caused.
inline void xdotool(const std::string& arguments) {
  ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
  runMainLoopFor(std::chrono::milliseconds(150));
}

// Every widget below `root` (itself included), internal children too,
// depth first, for which `accept` holds.
inline std::vector<Gtk::Widget*> findWidgets(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& accept) {
  std::vector<Gtk::Widget*> found;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    Gtk::Widget* wrapped = Glib::wrap(widget);
    if (accept(*wrapped)) found.push_back(wrapped);
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(
          GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { (*static_cast<decltype(visit)*>(data))(child); },
          &visit);
    }
  };
  visit(root.gobj());
  return found;
}

template <typename T>
std::vector<T*> findAll(Gtk::Widget& root) {
  std::vector<T*> typed;
  for (Gtk::Widget* w : findWidgets(root, [](Gtk::Widget& w) { return dynamic_cast<T*>(&w) != nullptr; })) {
    typed.push_back(dynamic_cast<T*>(w));
  }
  return typed;
}

// The visible widgets whose tooltip is `tooltip`.
inline std::vector<Gtk::Widget*> findByTooltip(Gtk::Widget& root, const std::string& tooltip) {
  return findWidgets(root, [&](Gtk::Widget& w) { return w.is_visible() && w.get_tooltip_text() == tooltip; });
}

// Clicks the middle of `widget` with the real pointer.
inline void click(Gtk::Widget& widget) {
  int x = 0, y = 0;
  widget.get_window()->get_origin(x, y);
  const Gtk::Allocation a = widget.get_allocation();
  if (!widget.get_has_window()) {
    x += a.get_x();
    y += a.get_y();
  }
  xdotool("mousemove " + std::to_string(x + a.get_width() / 2) + " " + std::to_string(y + a.get_height() / 2) +
          " click 1");
}

// Whether a dialog titled `title` is on screen.
inline bool dialogShown(const std::string& title) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_title() == title && window->get_mapped()) return true;
  }
  return false;
}

// Answers every open dialog as Escape would, and lets their awaiters finish.
inline void closeDialogs() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_mapped()) {
      dialog->response(Gtk::RESPONSE_DELETE_EVENT);
    }
  }
  runMainLoopFor(std::chrono::milliseconds(100));
}

// Saves what `window` shows as a PNG under the build tree's screenshots/.
inline void screenshot(Gtk::Window& window, const std::string& name) {
  runMainLoopFor(std::chrono::milliseconds(300));
  const std::filesystem::path dir = std::filesystem::path(QIV_SCREENSHOT_DIR);
  std::filesystem::create_directories(dir);
  GdkWindow* gdkWindow = window.get_window()->gobj();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                                 gdk_window_get_height(gdkWindow));
  ASSERT_NE(pixbuf, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, (dir / (name + ".png")).c_str(), "png", &error, nullptr));
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
}

}  // namespace qiv::test
