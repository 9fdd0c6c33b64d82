// Driving real GTK widgets as a user would, for window tests under Xvfb:
// pointer clicks and typing go through the X server (xdotool), widgets are
// found by type and text. Main loop only. Header-only.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/container.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "support/async_test.h"

namespace qiv::test {

// Initialises GTK and gtkmm once; false without an X display.
inline bool initGtkForTests() {
  static const bool ready = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();
    return true;
  }();
  return ready;
}

// Every widget below `root` (internal children included), depth first,
// `root` first.
inline void forEachWidget(Gtk::Widget& root, const std::function<void(Gtk::Widget&)>& visit) {
  visit(root);
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    std::vector<Gtk::Widget*> children;
    gtk_container_forall(
        container->gobj(),
        [](GtkWidget* child, gpointer out) {
          static_cast<std::vector<Gtk::Widget*>*>(out)->push_back(Glib::wrap(child));
        },
        &children);
    for (Gtk::Widget* child : children) forEachWidget(*child, visit);
  }
}

// The first widget of type T below `root` that is drawn and satisfies
// `match`; nullptr when none.
template <typename T>
T* findWidget(Gtk::Widget& root, const std::function<bool(T&)>& match = {}) {
  T* found = nullptr;
  forEachWidget(root, [&](Gtk::Widget& widget) {
    if (found != nullptr || !widget.get_is_drawable()) return;
    if (auto* typed = dynamic_cast<T*>(&widget); typed != nullptr && (!match || match(*typed))) found = typed;
  });
  return found;
}

// Every widget below `root` (itself and internal children included), depth
// first, for which `accept` holds, drawn or not.
inline std::vector<Gtk::Widget*> findWidgets(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& accept) {
  std::vector<Gtk::Widget*> found;
  forEachWidget(root, [&](Gtk::Widget& widget) {
    if (accept(widget)) found.push_back(&widget);
  });
  return found;
}

template <typename T>
std::vector<T*> findAll(Gtk::Widget& root) {
  std::vector<T*> typed;
  forEachWidget(root, [&](Gtk::Widget& widget) {
    if (auto* t = dynamic_cast<T*>(&widget)) typed.push_back(t);
  });
  return typed;
}

// The visible widgets whose tooltip is `tooltip`.
inline std::vector<Gtk::Widget*> findByTooltip(Gtk::Widget& root, const std::string& tooltip) {
  return findWidgets(root, [&](Gtk::Widget& w) { return w.is_visible() && w.get_tooltip_text() == tooltip; });
}

inline Gtk::Label* findLabel(Gtk::Widget& root, const std::string& text) {
  return findWidget<Gtk::Label>(root, [&](Gtk::Label& label) { return label.get_text() == text; });
}

// A button showing `text`, as its own label or in a label inside it.
inline Gtk::Button* findButton(Gtk::Widget& root, const std::string& text) {
  return findWidget<Gtk::Button>(root, [&](Gtk::Button& button) {
    return button.get_label() == text || findLabel(button, text) != nullptr;
  });
}

// The first shown top-level window of type T; nullptr when none.
template <typename T>
T* findWindow() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (auto* typed = dynamic_cast<T*>(window); typed != nullptr && typed->get_mapped()) return typed;
  }
  return nullptr;
}

// Whether a window titled `title` is on screen.
inline bool dialogShown(const std::string& title) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_title() == title && window->get_mapped()) return true;
  }
  return false;
}

// Generous: a loaded machine running the sanitised suite in parallel is slow.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  return runMainLoopUntil(condition, timeout);
}

inline void settle(std::chrono::milliseconds pause = std::chrono::milliseconds(150)) { runMainLoopFor(pause); }

// Lets GTK handle every X event caused so far, by this process or by an X
// client that has finished (xdotool closes its display, which waits for the
// server), and then what that made due on the main loop. The server sends
// all events it generated before it answers a round trip, so none is still
// on its way afterwards: no pause needed.
inline void deliverXEvents() {
  gdk_display_sync(gdk_display_get_default());
  runWhatIsDue();
}

// Waits until `widget` is drawn with a size, and then for a frame of its
// window that painted it: what was laid out or changed before the call is
// then on the screen and its place known. False when that does not happen
// within `timeout`.
inline bool waitUntilDrawn(Gtk::Widget& widget, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  auto placed = [&] {
    return widget.get_is_drawable() && widget.get_allocated_width() > 1 && widget.get_allocated_height() > 1 &&
           gtk_widget_get_frame_clock(widget.gobj()) != nullptr;
  };
  if (!waitFor(placed, timeout)) return false;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget.gobj());
  bool painted = false;
  const gulong watch = g_signal_connect_swapped(
      clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
  widget.queue_draw();
  const bool drawn = waitFor([&] { return painted; }, timeout);
  g_signal_handler_disconnect(clock, watch);
  deliverXEvents();  // the window's place on the screen, when it was just mapped or moved
  return drawn && placed();
}

// Runs xdotool with `arguments` (keys go to the focused window) and lets the
// main loop deliver what it caused. The loop keeps running while xdotool
// works, so each key and click is handled as it comes, as for a user: a
// widget that reacts to typing (a completing entry) sees the keys one by
// one, not as one late burst.
inline bool xdotool(const std::string& arguments) {
  struct Run {
    bool done = false;
    int status = -1;
  };
  auto* run = new Run;  // outlives this call if xdotool hangs and is killed
  const std::string command = "exec xdotool " + arguments;
  gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()),
                   nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
    ADD_FAILURE() << "xdotool " << arguments << ": " << error->message;
    g_error_free(error);
    delete run;
    return false;
  }
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto* finished = static_cast<Run*>(data);
        finished->status = status;
        finished->done = true;
        g_spawn_close_pid(child);
      },
      run);
  if (!runMainLoopUntil([run] { return run->done; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    runMainLoopUntil([run] { return run->done; }, std::chrono::seconds(10));
  }
  const bool ok = run->done && g_spawn_check_wait_status(run->status, nullptr);
  if (run->done) delete run;
  EXPECT_TRUE(ok) << "xdotool " << arguments;
  deliverXEvents();
  return ok;
}

// Where the middle of `widget` is on the screen; none while it is not drawn.
inline std::optional<std::pair<int, int>> screenCentre(Gtk::Widget& widget) {
  Glib::RefPtr<Gdk::Window> window = widget.get_window();
  if (!window || !widget.get_is_drawable()) return std::nullopt;
  Gtk::Allocation area = widget.get_allocation();
  if (area.get_width() <= 1 || area.get_height() <= 1) return std::nullopt;  // not laid out yet
  int x = 0, y = 0;
  // A widget without its own window is placed in its parent's window.
  window->get_root_coords(area.get_x() + area.get_width() / 2, area.get_y() + area.get_height() / 2, x, y);
  return std::make_pair(x, y);
}

inline bool clickAt(const std::pair<int, int>& at) {
  return xdotool("mousemove 1919 1079 mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
                 " click 1");
}

// A real pointer click in the middle of `widget`.
inline bool click(Gtk::Widget& widget) {
  if (!waitUntilDrawn(widget)) return false;
  std::optional<std::pair<int, int>> at = screenCentre(widget);
  return at && clickAt(*at);
}

// A real pointer click in the middle of the widget `find` answers, found
// anew until it is drawn and stays in place: for views that rebuild their parts, where a
// widget found earlier may be gone by the time of the click.
inline bool clickFound(const std::function<Gtk::Widget*()>& find) {
  std::optional<std::pair<int, int>> at, before;
  for (int look = 0; look < 600; ++look) {  // 30 s
    before = at;
    Gtk::Widget* widget = find();
    at = widget ? screenCentre(*widget) : std::nullopt;
    if (at && at == before) return clickAt(*at);  // in place on two looks in a row
    settle(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives `window` the keyboard focus, as a window manager does when the
// user clicks it (Xvfb runs none); true once the window has it.
inline bool focusWindow(Gtk::Window& window) {
  if (!window.get_window()) return false;
  // Without a window manager GDK sets the X input focus itself.
  window.get_window()->focus(GDK_CURRENT_TIME);
  return waitFor([&] { return window.has_toplevel_focus(); }, std::chrono::seconds(10));
}

// Types `text` into whatever has the keyboard focus.
inline bool typeText(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return xdotool("type --delay 15 -- " + quoted);
}

// Presses one key (an X keysym name such as "Return" or "ctrl+a").
inline bool pressKey(const std::string& key) {
  return xdotool("key " + key);
}

// Saves what the screen shows inside `window` (dialogs over it included)
// as a PNG at `file`.
inline bool saveScreenshot(Gtk::Window& window, const std::string& file) {
  if (!waitUntilDrawn(window)) return false;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  int x = 0, y = 0;
  window.get_window()->get_origin(x, y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, window.get_allocated_width(),
                                               window.get_allocated_height());
  if (shot == nullptr) return false;
  bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
}

// Answers the shown open-file chooser by typing `path` into its location
// entry and pressing Return, as a user does; true once the chooser is gone.
// Keys typed before the location entry is there are lost, so typing is
// repeated until the entry holds the whole path; the entry may complete
// what was typed, and then the first Return only accepts the completion.
inline bool answerFileChooser(const std::string& path) {
  auto chooser = [] { return findWindow<Gtk::FileChooserDialog>(); };
  if (!waitFor([&] { return chooser() != nullptr; })) {
    ADD_FAILURE() << "no file chooser opened";
    return false;
  }
  auto locationShows = [&] {
    auto* entry = chooser() ? dynamic_cast<Gtk::Entry*>(chooser()->get_focus()) : nullptr;
    return entry != nullptr && entry->get_text() == path;
  };
  for (int attempt = 0; attempt < 3 && !locationShows(); ++attempt) {
    if (!waitUntilDrawn(*chooser())) break;
    focusWindow(*chooser());
    pressKey("ctrl+l");
    waitFor([&] { return chooser() && dynamic_cast<Gtk::Entry*>(chooser()->get_focus()) != nullptr; },
            std::chrono::seconds(5));
    pressKey("ctrl+a");
    typeText(path);
    waitFor(locationShows, std::chrono::seconds(3));
  }
  for (int press = 0; press < 3 && chooser() != nullptr; ++press) {
    pressKey("Return");
    waitFor([&] { return chooser() == nullptr; }, std::chrono::seconds(3));
  }
  if (Gtk::FileChooserDialog* left = chooser()) {
    auto* entry = dynamic_cast<Gtk::Entry*>(left->get_focus());
    ADD_FAILURE() << "the file chooser stayed, its location showing \"" << (entry ? entry->get_text() : "") << "\"";
    return false;
  }
  return true;
}

// Answers every open dialog as Escape would, and lets their awaiters finish.
inline void closeDialogs() {
  std::vector<Gtk::Dialog*> answered;
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_mapped()) {
      answered.push_back(dialog);
      dialog->response(Gtk::RESPONSE_DELETE_EVENT);
    }
  }
  // Not a failure when one stays: the caller only clears the way.
  waitFor(
      [&] {
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
          auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
          if (dialog && dialog->get_mapped() && std::count(answered.begin(), answered.end(), dialog)) return false;
        }
        return true;
      },
      std::chrono::seconds(5));
  deliverXEvents();
}

}  // namespace qiv::test
