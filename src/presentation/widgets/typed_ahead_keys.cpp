/*
 * Holds back copies of the key presses that reach a window and replays them later, either straight
 * to the focused widget or through GTK's normal event handling. A hold ends by delivery, release,
 * discard, the window's unmapping or the time limit, and takeHeld() then disconnects the handlers
 * and passes the events to its caller. Each copied event has one owner at a time, which must free
 * it exactly once.
 */
#include "presentation/widgets/typed_ahead_keys.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <utility>

#include "core/async/timer_source.h"

namespace qiv {

TypedAheadKeys::~TypedAheadKeys() {
  press_.disconnect();
  windowGone_.disconnect();
  limit_.disconnect();
  for (GdkEvent* event : held_) gdk_event_free(event);
}

void TypedAheadKeys::hold(Gtk::Window& window) {
  // Holding the same window again does not restart the time limit. For another window, the presses
  // held so far are released first.
  if (window_ == &window) return;
  release();
  window_ = &window;
  // Before the window's own handling, which hands the press to the focus.
  press_ = window.signal_key_press_event().connect(sigc::mem_fun(*this, &TypedAheadKeys::onKeyPress), false);
  windowGone_ = window.signal_unmap().connect([this] { release(); });
  limit_ = startTimer(std::chrono::milliseconds(kMaxHoldMs), [this] {
    release();
    // Returning false makes the timer fire only once.
    return false;
  });
}

bool TypedAheadKeys::onKeyPress(GdkEventKey* event) {
  constexpr auto kShortcutModifiers = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  // Returning false lets the press travel on, true swallows it. With 256 presses held, the next
  // one is let through.
  if ((event->state & kShortcutModifiers) != 0 || held_.size() >= kMaxHeld) return false;
  // GDK frees its event after the handler returns, so a copy has to be kept.
  held_.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return true;
}

// The key handler is disconnected before the caller replays anything; otherwise onKeyPress() would
// catch the replayed presses again.
std::vector<GdkEvent*> TypedAheadKeys::takeHeld() {
  press_.disconnect();
  windowGone_.disconnect();
  limit_.disconnect();
  window_ = nullptr;
  return std::exchange(held_, {});
}

namespace {

bool endsAField(const GdkEvent* event) {
  switch (event->key.keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_Escape:
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TypedAheadKeys::deliverToFocus(bool keepRest) {
  Gtk::Window* window = window_;
  if (window == nullptr) return;
  std::size_t count = 0;
  while (count < held_.size() && !endsAField(held_[count])) ++count;
  // Includes the key that ends the field: for a, b, Enter, c the loop stops at 2, three presses go
  // to the field and c is the rest.
  if (count < held_.size()) ++count;
  // Taken first: a press delivered (Enter) ends the field, and what it
  // sets off may hold again.
  std::vector<GdkEvent*> field(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  // takeHeld() also resets window_, which is why the window was copied above. With keepRest the
  // key handler stays connected, but propagation runs from the focused widget up to below the
  // window and so does not pass through it.
  std::vector<GdkEvent*> rest = keepRest ? std::vector<GdkEvent*>{} : takeHeld();
  for (GdkEvent* event : field) {
    gtk_window_propagate_key_event(window->gobj(), &event->key);
    gdk_event_free(event);
  }
  for (GdkEvent* event : rest) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void TypedAheadKeys::release() {
  if (!holding()) return;
  for (GdkEvent* event : takeHeld()) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void TypedAheadKeys::discard() {
  for (GdkEvent* event : takeHeld()) gdk_event_free(event);
}

}  // namespace qiv
