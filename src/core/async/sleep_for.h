// Timers for coroutines, on the program's timers (startTimer()), so a test's
// manual clock steps them too. Main loop only.
#pragma once

#include <glib.h>
#include <sigc++/connection.h>

#include <chrono>
#include <coroutine>

#include "core/async/cancellation.h"

namespace qiv {

// What sleepFor() returns; co_await it at once, do not keep it.
class SleepAwaiter {
 public:
  SleepAwaiter(std::chrono::milliseconds duration, CancelToken cancel) noexcept;
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  // Removes the timer if it has not fired: a coroutine destroyed while it
  // sleeps leaves no source behind.
  ~SleepAwaiter();

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume();

 private:
  static gboolean onWakeUp(gpointer self);
  bool onTimer();
  void onCancelled() noexcept;

  std::chrono::milliseconds duration_;
  CancelToken cancel_;
  CancelRegistration registration_;
  // Connected from suspension until the timer fires or cancellation ends it.
  sigc::connection timer_;
  // Owned reference to the idle source that resumes the coroutine after
  // cancellation; null until then and once fired.
  GSource* wakeUp_ = nullptr;
  std::coroutine_handle<> awaiting_;
};

// Suspends the awaiting coroutine for `duration` (at least; a negative one
// counts as zero, which still waits for the next turn of the main loop) and
// resumes it from the main loop. The timer starts at the co_await.
// When `cancel` fires meanwhile, the timer is removed and the coroutine
// resumes on the next turn of the loop (not inside cancel()), and the
// co_await throws OperationCancelled; it throws at once, without waiting,
// when `cancel` is already cancelled.
[[nodiscard]] SleepAwaiter sleepFor(std::chrono::milliseconds duration, CancelToken cancel = {});

}  // namespace qiv
