/*
 * Suspends a coroutine on a timer and resumes it from the main loop. Either onTimer resumes it
 * directly, or onCancelled swaps the timer for an idle source whose onWakeUp does. Both paths end
 * in await_resume, which throws if the token is cancelled.
 */
#include "core/async/sleep_for.h"

#include <utility>

#include "core/async/main_context_internal.h"
#include "core/async/timer_source.h"

namespace qiv {

SleepAwaiter::SleepAwaiter(std::chrono::milliseconds duration, CancelToken cancel) noexcept
    : duration_(duration), cancel_(std::move(cancel)) {}

SleepAwaiter::~SleepAwaiter() {
  timer_.disconnect();
  detail::removeSource(wakeUp_);
}

bool SleepAwaiter::await_ready() const noexcept { return cancel_.isCancelled(); }

void SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  awaiting_ = awaiting;
  timer_ = startTimer(duration_, [this] { return onTimer(); });
  // Registered last, so that onCancelled finds the timer already there to disconnect.
  registration_ = CancelRegistration(cancel_, [this] { onCancelled(); });
}

void SleepAwaiter::await_resume() {
  registration_.reset();
  cancel_.throwIfCancelled();
}

bool SleepAwaiter::onTimer() {
  timer_.disconnect();
  // Resuming may destroy the awaiter: nothing touches it afterwards.
  awaiting_.resume();
  return false;
}

gboolean SleepAwaiter::onWakeUp(gpointer self) {
  auto* awaiter = static_cast<SleepAwaiter*>(self);
  // Must precede the resume, which may destroy the awaiter.
  detail::removeSource(awaiter->wakeUp_);
  awaiter->awaiting_.resume();
  return G_SOURCE_REMOVE;
}

void SleepAwaiter::onCancelled() noexcept {
  timer_.disconnect();
  wakeUp_ = detail::attachSource(g_idle_source_new(), &SleepAwaiter::onWakeUp, this);
  // Raised from the idle default of 200 to 0, so redraws cannot hold it back.
  g_source_set_priority(wakeUp_, G_PRIORITY_DEFAULT);
}

SleepAwaiter sleepFor(std::chrono::milliseconds duration, CancelToken cancel) {
  return SleepAwaiter(duration, std::move(cancel));
}

}  // namespace qiv
