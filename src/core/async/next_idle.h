// Yielding to the main loop until it is idle. Main loop only.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>

namespace qiv {

// What nextIdle() returns; co_await it at once, do not keep it.
class NextIdleAwaiter {
 public:
  // The longest a yield waits for an idle loop before it goes on anyway.
  static constexpr std::chrono::milliseconds kLongestWait{25};

  NextIdleAwaiter() noexcept = default;
  NextIdleAwaiter(const NextIdleAwaiter&) = delete;
  NextIdleAwaiter& operator=(const NextIdleAwaiter&) = delete;
  // Removes the sources that have not fired.
  ~NextIdleAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}

 private:
  static gboolean onReady(gpointer self);

  // Owned references; null before suspension and once either fired.
  GSource* idle_ = nullptr;
  GSource* fallback_ = nullptr;
  std::coroutine_handle<> awaiting_;
};

// Suspends the awaiting coroutine until the default main context has no
// event of higher priority than G_PRIORITY_DEFAULT_IDLE pending (input,
// redraws and timers go first), then resumes it from the loop. A loop that
// is never idle (an animation whose frames take longer to draw than the
// screen's refresh interval, as on a loaded machine) resumes it after
// NextIdleAwaiter::kLongestWait, ahead of the next redraw, so a long job
// goes on at a slower pace instead of not at all. Always suspends; never
// throws.
[[nodiscard]] NextIdleAwaiter nextIdle() noexcept;

}  // namespace qiv
