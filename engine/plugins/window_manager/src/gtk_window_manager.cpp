/*
 * Controls the top-level window that holds a view and turns its GTK signals into WindowEvents for
 * listeners. The window is found through window(), which attaches the signal handlers as soon as
 * the view sits in one; onHierarchyChanged follows the view to another window, and detach() undoes
 * everything attach() set up. Most setters only ask GTK for a change, and the resulting events
 * arrive later through the signal handlers. Moves and sizes take a detour: a configure event
 * schedules an idle check that compares the bounds with the last known ones. Close requests also
 * pass a process-wide event handler that looks for modal dialogs.
 */
#include "gtk_window_manager.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qiv::plugins {

using engine::LogicalRect;
using engine::WindowEvent;

namespace {

// Rounds to the nearest integer with halves away from zero: 10.5 gives 11 and -10.5 gives -11.
int toPixels(double value) { return static_cast<int>(std::lround(value)); }

GdkWindowEdge toGdkEdge(engine::ResizeEdge edge) {
  switch (edge) {
    case engine::ResizeEdge::top: return GDK_WINDOW_EDGE_NORTH;
    case engine::ResizeEdge::bottom: return GDK_WINDOW_EDGE_SOUTH;
    case engine::ResizeEdge::left: return GDK_WINDOW_EDGE_WEST;
    case engine::ResizeEdge::right: return GDK_WINDOW_EDGE_EAST;
    case engine::ResizeEdge::topLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
    case engine::ResizeEdge::topRight: return GDK_WINDOW_EDGE_NORTH_EAST;
    case engine::ResizeEdge::bottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case engine::ResizeEdge::bottomRight: return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  // Reached only by a value outside the enumerators above.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// What GTK's drag calls need to know about the pointer, in root window coordinates. The defaults
// stand for the primary button and no known event time.
struct PointerStart {
  int button = 1;
  int rootX = 0;
  int rootY = 0;
  guint32 time = GDK_CURRENT_TIME;
};

// A drag continues the button press (or motion with the button held) being
// handled now; the window manager needs its button, place and time to take
// over the grab. Without such an event: the pointer's place, primary button.
PointerStart currentPointerStart(GtkWindow* window) {
  PointerStart start;
  GdkEvent* event = gtk_get_current_event();
  double x = 0, y = 0;
  // An event without coordinates, such as a key press, fails this test and is treated like no
  // event at all.
  if (event != nullptr && gdk_event_get_root_coords(event, &x, &y)) {
    start.rootX = toPixels(x);
    start.rootY = toPixels(y);
    guint button = 0;
    // A motion event carries no button, so the default 1 stays in place for it.
    if (gdk_event_get_button(event, &button) && button != 0) start.button = static_cast<int>(button);
    start.time = gdk_event_get_time(event);
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &start.rootX, &start.rootY);
  }
  // gtk_get_current_event returns a copy that the caller must free.
  if (event != nullptr) gdk_event_free(event);
  return start;
}

// The right and bottom edges are outside: a monitor at x 0 with width 1920 holds 1919 but not
// 1920, which belongs to a neighbour starting there. So monitors side by side never both claim a
// point.
bool contains(const GdkRectangle& rect, int x, int y) {
  return x >= rect.x && y >= rect.y && x < rect.x + rect.width && y < rect.y + rect.height;
}

// The monitor holding the pointer, else the primary one, else the first.
GdkMonitor* monitorForCentering(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer != nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // A pointer that lies in none of the monitors falls through to the choices below.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry;
      gdk_monitor_get_geometry(monitor, &geometry);
      if (contains(geometry, x, y)) return monitor;
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The modal window that holds the input of `target`'s window group when it
// is not `target` itself (a dialog over it); null when there is none, or
// when what holds it is no modal window (an open menu).
GtkWindow* modalHolderOf(GdkWindow* target) {
  gpointer owner = nullptr;
  // GTK keeps the owning widget as the user data of a GdkWindow. The GdkWindow of an inner widget
  // therefore fails the GTK_IS_WINDOW test.
  gdk_window_get_user_data(target, &owner);
  if (owner == nullptr || !GTK_IS_WINDOW(owner)) return nullptr;
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(owner)));
  // The grab may sit on a widget inside the dialog, so its top-level is what gets compared with
  // the owner.
  GtkWidget* holder = grab != nullptr ? gtk_widget_get_toplevel(grab) : nullptr;
  if (holder == nullptr || holder == owner || !GTK_IS_WINDOW(holder) || !gtk_window_get_modal(GTK_WINDOW(holder)) ||
      !gtk_widget_get_visible(holder)) {
    return nullptr;
  }
  return GTK_WINDOW(holder);
}

// GTK drops a close request of a window while a modal dialog of its group
// holds the input: it never reaches the window's delete-event, and the
// user's click on the frame's close button would vanish without a trace.
// Such a request brings the dialog forward instead, so the user sees what
// holds the window; every other event goes on to GTK as before.
void dispatchEvent(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE && event->any.window != nullptr) {
    if (GtkWindow* holder = modalHolderOf(event->any.window)) {
      // The time of the click goes along, so that the window manager can tie the request to a user
      // action.
      gtk_window_present_with_time(holder, gdk_event_get_time(event));
      return;
    }
  }
  gtk_main_do_event(event);
}

// Once per process, after GTK's initialisation (which installs its own
// handler): a view exists only then.
void routeCloseRequestsPastModalDialogs() {
  static const bool routed = [] {
    // GDK has a single event handler and this call replaces GTK's own, which is why dispatchEvent
    // must pass events on to gtk_main_do_event. The static initialiser keeps further managers from
    // installing it again.
    gdk_event_handler_set(&dispatchEvent, nullptr, nullptr);
    return true;
  }();
  (void)routed;
}

}  // namespace

GtkWindowManager::GtkWindowManager(GtkWidget* view) : view_(view) {
  if (view_ == nullptr) return;
  routeCloseRequestsPastModalDialogs();
  // GObject sets view_ to null when the view is finalised; window() and the destructor depend on
  // that.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  // The launcher may register plug-ins before the view is in its window.
  hierarchyHandler_ =
      g_signal_connect(view_, "hierarchy-changed", G_CALLBACK(&GtkWindowManager::onHierarchyChanged), this);
  // Attaches at once when the view is already in a window; otherwise onHierarchyChanged or a later
  // window() call does it.
  window();
}

GtkWindowManager::~GtkWindowManager() {
  // The window's handlers and a pending idle carry this manager's address, so they must go before
  // it does.
  detach();
  if (view_ != nullptr) {
    // Needed only while the view lives; a finalised view has taken its handlers with it.
    g_signal_handler_disconnect(view_, hierarchyHandler_);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

// Returns the attached window, attaching it first when the view has reached one since the last
// call. Null means that there is no view or that it is not in a window yet, so callers must test
// the result.
GtkWindow* GtkWindowManager::window() {
  if (window_ == nullptr && view_ != nullptr) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(view_);
    // gtk_widget_get_toplevel returns the topmost ancestor even if that is no window, for instance
    // a box not yet placed in one.
    if (gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel)) attach(GTK_WINDOW(toplevel));
  }
  return window_;
}

void GtkWindowManager::attach(GtkWindow* window) {
  detach();
  // Must be set before bounds() is called below: bounds() calls window(), which would attach again
  // without end while window_ is null.
  window_ = window;
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  windowHandlers_[0] = g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowManager::onDeleteEvent), this);
  windowHandlers_[1] =
      g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowManager::onConfigureEvent), this);
  windowHandlers_[2] =
      g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowManager::onWindowStateEvent), this);
  windowHandlers_[3] = g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowManager::onFocusIn), this);
  windowHandlers_[4] = g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowManager::onFocusOut), this);
  windowHandlers_[5] = g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowManager::onWindowDestroy), this);
  // State events report changes only, so the starting state is read here. A window that is not
  // realised has no GdkWindow to ask.
  if (GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_))) knownState_ = gdk_window_get_state(gdkWindow);
  // The baseline for the first geometry check, so that attaching alone reports no move or resize.
  lastBounds_ = bounds();
}

void GtkWindowManager::detach() {
  // Comes before the null test because the weak pointer may already have cleared window_ while an
  // idle check is still pending. Calling detach() again is harmless, as each id is zeroed once
  // used.
  if (geometryIdle_ != 0) {
    g_source_remove(geometryIdle_);
    geometryIdle_ = 0;
  }
  if (window_ == nullptr) return;
  for (gulong& handler : windowHandlers_) {
    if (handler != 0) g_signal_handler_disconnect(window_, handler);
    handler = 0;
  }
  // Must precede the clearing of window_. A registration left behind would let the old window
  // write null into this field when it is finalised, even if the field then held another window or
  // the manager was gone.
  g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  window_ = nullptr;
  lastBounds_.reset();
}

bool GtkWindowManager::ensureInitialized() { return window() != nullptr; }

std::string GtkWindowManager::title() {
  GtkWindow* w = window();
  // GTK returns null for a window without a title; this and a missing window both give an empty
  // string.
  const char* text = w != nullptr ? gtk_window_get_title(w) : nullptr;
  return text != nullptr ? text : "";
}

void GtkWindowManager::setTitle(const std::string& title) {
  if (GtkWindow* w = window()) gtk_window_set_title(w, title.c_str());
}

LogicalRect GtkWindowManager::bounds() {
  GtkWindow* w = window();
  // Without a window the answer is an empty rectangle, which callers cannot tell from a real one
  // by type.
  if (w == nullptr) return {};
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  return {double(x), double(y), double(width), double(height)};
}

void GtkWindowManager::setBounds(const LogicalRect& bounds) {
  GtkWindow* w = window();
  if (w == nullptr) return;
  gtk_window_move(w, toPixels(bounds.x), toPixels(bounds.y));
  // GTK requires sizes of at least 1, and rounding can go below that: a width of 0.4 becomes 0 and
  // is raised to 1.
  gtk_window_resize(w, std::max(1, toPixels(bounds.width)), std::max(1, toPixels(bounds.height)));
}

void GtkWindowManager::setSize(double width, double height) {
  if (GtkWindow* w = window()) gtk_window_resize(w, std::max(1, toPixels(width)), std::max(1, toPixels(height)));
}

void GtkWindowManager::center() {
  GtkWindow* w = window();
  if (w == nullptr) return;
  GdkMonitor* monitor = monitorForCentering(gtk_widget_get_display(GTK_WIDGET(w)));
  if (monitor == nullptr) return;
  GdkRectangle area;
  // The work area leaves out panels and docks, so the window is centred in the usable space.
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  // With a work area at (0, 32) of 1920 by 1048 and a window of 800 by 600, this gives x = 0 +
  // 1120 / 2 = 560 and y = 32 + 448 / 2 = 256. A window larger than the area gets a negative
  // offset and sticks out on both sides.
  gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void GtkWindowManager::setTitleBarStyle(engine::TitleBarStyle style, bool windowButtonsVisible) {
  GtkWindow* w = window();
  if (w == nullptr) return;
  // Undecorated rather than removing a header bar: the window is usually
  // realised by now, and GTK cannot swap the title bar of a realised window.
  // An undecorated window also hides its header bar and drops the shadows.
  gtk_window_set_decorated(w, style == engine::TitleBarStyle::normal);
  // The button setting applies only to a GtkHeaderBar; with any other title bar
  // windowButtonsVisible has no effect.
  if (GtkWidget* titlebar = gtk_window_get_titlebar(w); titlebar != nullptr && GTK_IS_HEADER_BAR(titlebar)) {
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(titlebar), windowButtonsVisible);
  }
}

void GtkWindowManager::setPreventClose(bool preventClose) {
  // Called for its side effect: it attaches the delete-event handler that reads the flag. The flag
  // is kept even when there is no window yet.
  window();
  preventClose_ = preventClose;
}

bool GtkWindowManager::isPreventClose() { return preventClose_; }

void GtkWindowManager::close() {
  // Takes the same path as the frame's close button: onDeleteEvent runs, so listeners hear of it
  // and preventClose_ can stop it.
  if (GtkWindow* w = window()) gtk_window_close(w);
}

void GtkWindowManager::destroy() {
  // Skips the delete-event, so neither preventClose_ nor the close event comes into play. The
  // destroy signal then leads to detach().
  if (GtkWindow* w = window()) gtk_widget_destroy(GTK_WIDGET(w));
}

// Prefers the live state of the GdkWindow and falls back to the last recorded one when the window
// is not realised. Without a window no flag is set.
GdkWindowState GtkWindowManager::windowState() {
  GtkWindow* w = window();
  if (w == nullptr) return GdkWindowState(0);
  if (GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(w))) return gdk_window_get_state(gdkWindow);
  return knownState_;
}

bool GtkWindowManager::isMinimized() { return (windowState() & GDK_WINDOW_STATE_ICONIFIED) != 0; }

void GtkWindowManager::minimize() {
  if (GtkWindow* w = window()) gtk_window_iconify(w);
}

void GtkWindowManager::restore() {
  if (GtkWindow* w = window()) gtk_window_deiconify(w);
}

bool GtkWindowManager::isMaximized() { return (windowState() & GDK_WINDOW_STATE_MAXIMIZED) != 0; }

void GtkWindowManager::maximize() {
  if (GtkWindow* w = window()) gtk_window_maximize(w);
}

void GtkWindowManager::unmaximize() {
  if (GtkWindow* w = window()) gtk_window_unmaximize(w);
}

bool GtkWindowManager::isFullScreen() { return (windowState() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

void GtkWindowManager::setFullScreen(bool fullScreen) {
  GtkWindow* w = window();
  if (w == nullptr) return;
  if (fullScreen) {
    gtk_window_fullscreen(w);
  } else {
    gtk_window_unfullscreen(w);
  }
}

void GtkWindowManager::show() {
  if (GtkWindow* w = window()) gtk_widget_show(GTK_WIDGET(w));
}

void GtkWindowManager::hide() {
  if (GtkWindow* w = window()) gtk_widget_hide(GTK_WIDGET(w));
}

void GtkWindowManager::focus() {
  // Presenting also shows a hidden window and restores a minimised one, so this does more than
  // move the focus.
  if (GtkWindow* w = window()) gtk_window_present(w);
}

bool GtkWindowManager::isVisible() {
  GtkWindow* w = window();
  // This is the widget's own visible flag, so a minimised window still counts as visible.
  return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
}

bool GtkWindowManager::isFocused() {
  GtkWindow* w = window();
  return w != nullptr && gtk_window_is_active(w);
}

void GtkWindowManager::startDragging() {
  GtkWindow* w = window();
  // The drag is handed to the window manager, which needs a GdkWindow, and that exists only once
  // the window is realised.
  if (w == nullptr || !gtk_widget_get_realized(GTK_WIDGET(w))) return;
  PointerStart start = currentPointerStart(w);
  gtk_window_begin_move_drag(w, start.button, start.rootX, start.rootY, start.time);
}

void GtkWindowManager::startResizing(engine::ResizeEdge edge) {
  GtkWindow* w = window();
  if (w == nullptr || !gtk_widget_get_realized(GTK_WIDGET(w))) return;
  PointerStart start = currentPointerStart(w);
  gtk_window_begin_resize_drag(w, toGdkEdge(edge), start.button, start.rootX, start.rootY, start.time);
}

GtkWindowManager::ListenerId GtkWindowManager::addListener(Listener listener) {
  // Attaches if possible, so that events start to flow; a listener added before there is a window
  // is kept and served later.
  window();
  // Ids only count up, so a removed listener's id is not handed out again.
  ListenerId id = nextListenerId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void GtkWindowManager::removeListener(ListenerId id) { listeners_.erase(id); }

void GtkWindowManager::emit(WindowEvent event) {
  // Listeners may add and remove listeners while being called.
  std::vector<ListenerId> ids;
  // The ids are a snapshot: a listener added during this round hears only later events.
  ids.reserve(listeners_.size());
  for (const auto& entry : listeners_) ids.push_back(entry.first);
  for (ListenerId id : ids) {
    auto it = listeners_.find(id);
    // An earlier listener in this round has removed this one.
    if (it == listeners_.end()) continue;
    // The copy keeps the callable alive if it removes itself while running.
    Listener listener = it->second;
    if (listener) listener(event);
  }
}

void GtkWindowManager::scheduleGeometryCheck() {
  // One pending check is enough: a burst of configure events before the idle runs leads to a
  // single comparison of the final bounds.
  if (geometryIdle_ == 0) geometryIdle_ = g_idle_add(&GtkWindowManager::onGeometryIdle, this);
}

// Reports position and size separately, each as a pair of events. From (100, 100, 800, 600) to
// (120, 100, 800, 600) only move and moved are sent; dragging the left edge changes both x and
// width, so the move pair comes first and the resize pair follows.
void GtkWindowManager::checkGeometry() {
  if (window() == nullptr) return;
  LogicalRect now = bounds();
  // Without a baseline the current bounds stand in for it, so no event is sent.
  LogicalRect before = lastBounds_.value_or(now);
  // Stored before listeners run: one that causes a detach() resets lastBounds_, and a later
  // assignment would bring back the bounds of a window already left.
  lastBounds_ = now;
  if (now.x != before.x || now.y != before.y) {
    emit(WindowEvent::move);
    emit(WindowEvent::moved);
  }
  if (now.width != before.width || now.height != before.height) {
    emit(WindowEvent::resize);
    emit(WindowEvent::resized);
  }
}

void GtkWindowManager::onHierarchyChanged(GtkWidget*, GtkWidget*, gpointer self) {
  auto* manager = static_cast<GtkWindowManager*>(self);
  GtkWidget* toplevel = gtk_widget_get_toplevel(manager->view_);
  GtkWindow* now = gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  // The signal also fires for changes that leave the view in the same window; attaching again
  // would be needless.
  if (now == manager->window_) return;
  if (now == nullptr) {
    manager->detach();
  } else {
    manager->attach(now);
  }
}

gboolean GtkWindowManager::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* manager = static_cast<GtkWindowManager*>(self);
  // Read before the listeners run: one of them may turn it off or destroy.
  bool prevent = manager->preventClose_;
  manager->emit(WindowEvent::close);
  // TRUE ends the signal here and keeps the window; FALSE lets GTK go on to its default, which
  // destroys it. Listeners get the close event in both cases.
  return prevent ? TRUE : FALSE;
}

gboolean GtkWindowManager::onConfigureEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // GtkWindow updates its own size and position only in its class handler,
  // after this one; they are compared once that has run.
  static_cast<GtkWindowManager*>(self)->scheduleGeometryCheck();
  return FALSE;
}

gboolean GtkWindowManager::onWindowStateEvent(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* manager = static_cast<GtkWindowManager*>(self);
  // Kept for windowState(), which uses it when the window has no GdkWindow.
  manager->knownState_ = event->new_window_state;
  const GdkWindowState changed = event->changed_mask;
  const GdkWindowState now = event->new_window_state;
  struct Flag {
    GdkWindowState flag;
    WindowEvent set;
    WindowEvent cleared;
  };
  static constexpr Flag kFlags[] = {
      {GDK_WINDOW_STATE_ICONIFIED, WindowEvent::minimize, WindowEvent::restore},
      {GDK_WINDOW_STATE_MAXIMIZED, WindowEvent::maximize, WindowEvent::unmaximize},
      {GDK_WINDOW_STATE_FULLSCREEN, WindowEvent::enterFullScreen, WindowEvent::leaveFullScreen},
  };
  // Only flags in the changed mask are reported. If fullscreen and maximised both changed and the
  // new state holds only maximised, listeners get maximize and then leaveFullScreen, in table
  // order.
  for (const Flag& f : kFlags) {
    if ((changed & f.flag) == 0) continue;
    manager->emit((now & f.flag) != 0 ? f.set : f.cleared);
    if (manager->window_ == nullptr) break;  // a listener destroyed it
  }
  return FALSE;
}

gboolean GtkWindowManager::onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowManager*>(self)->emit(WindowEvent::focus);
  return FALSE;
}

gboolean GtkWindowManager::onFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowManager*>(self)->emit(WindowEvent::blur);
  return FALSE;
}

// Detaches while the window object still exists, so its handlers can be disconnected properly. The
// null window_ also tells a running onWindowStateEvent loop to stop.
void GtkWindowManager::onWindowDestroy(GtkWidget*, gpointer self) { static_cast<GtkWindowManager*>(self)->detach(); }

gboolean GtkWindowManager::onGeometryIdle(gpointer self) {
  auto* manager = static_cast<GtkWindowManager*>(self);
  // Cleared before the check, because this source ends on return: a listener's own change can then
  // schedule a new check, and detach() has no finished source to remove.
  manager->geometryIdle_ = 0;
  manager->checkGeometry();
  return G_SOURCE_REMOVE;
}

}  // namespace qiv::plugins
