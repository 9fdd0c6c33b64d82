// Deferring work to an idle main loop: a call, or the rest of a coroutine.
// Main loop only.
#pragma once

#include <glib.h>
#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

#include <chrono>
#include <coroutine>

#include "core/async/scoped_connection.h"

namespace qiv {

// The longest a deferred call waits for an idle loop before it runs anyway.
inline constexpr std::chrono::milliseconds kLongestIdleWait{25};

// Calls `slot` from the default main context once it has no event of higher
// priority than `priority` pending, and again at each later such turn for as
// long as it returns true, as Glib::signal_idle() does. A loop that never
// gets down to `priority` (an animation whose frames take longer to draw than
// the screen's refresh interval keeps a redraw always due, as on a loaded
// machine) calls it all the same after kLongestIdleWait, at
// G_PRIORITY_HIGH_IDLE: above the redraws, below input and I/O; so the work
// goes on at a slower pace instead of not at all. A priority of
// G_PRIORITY_HIGH_IDLE or above is never starved by redraws and gets no such
// fallback.
// The returned connection removes the call when disconnected, also from
// within `slot`; it is also removed when an object `slot` tracks
// (sigc::mem_fun, sigc::track_obj) goes. Hold it in a ScopedConnection when
// the slot refers to an object that does not track.
sigc::connection connectIdle(sigc::slot<bool()> slot, int priority = G_PRIORITY_DEFAULT_IDLE);

// connectIdle for a slot called once. The connection may be dropped when the
// slot tracks what it refers to or checks a LifetimeToken.
sigc::connection connectIdleOnce(sigc::slot<void()> slot, int priority = G_PRIORITY_DEFAULT_IDLE);

// What nextIdle() returns; co_await it at once, do not keep it.
class NextIdleAwaiter {
 public:
  NextIdleAwaiter() noexcept = default;
  NextIdleAwaiter(const NextIdleAwaiter&) = delete;
  NextIdleAwaiter& operator=(const NextIdleAwaiter&) = delete;
  ~NextIdleAwaiter() = default;  // removes the call that has not run

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}

 private:
  ScopedConnection pending_;
};

// Suspends the awaiting coroutine until the default main context has no
// event of higher priority than G_PRIORITY_DEFAULT_IDLE pending (input,
// redraws and timers go first), then resumes it from the loop. A loop that
// is never idle resumes it after kLongestIdleWait, ahead of the next redraw,
// as connectIdle() does, so a long job goes on at a slower pace instead of
// not at all. Always suspends; never throws.
[[nodiscard]] NextIdleAwaiter nextIdle() noexcept;

}  // namespace qiv
