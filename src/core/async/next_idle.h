// Yielding to the main loop until it is idle. Main loop only.
#pragma once

#include <glib.h>

#include <coroutine>

namespace qiv {

// What nextIdle() returns; co_await it at once, do not keep it.
class NextIdleAwaiter {
 public:
  NextIdleAwaiter() noexcept = default;
  NextIdleAwaiter(const NextIdleAwaiter&) = delete;
  NextIdleAwaiter& operator=(const NextIdleAwaiter&) = delete;
  // Removes the idle source if it has not fired.
  ~NextIdleAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}

 private:
  static gboolean onIdle(gpointer self);

  GSource* source_ = nullptr;  // owned reference; null before suspension and once fired
  std::coroutine_handle<> awaiting_;
};

// Suspends the awaiting coroutine until the default main context has no
// event of higher priority than G_PRIORITY_DEFAULT_IDLE pending (input,
// redraws and timers go first), then resumes it from the loop. Always
// suspends; never throws.
[[nodiscard]] NextIdleAwaiter nextIdle() noexcept;

}  // namespace qiv
