#include "core/async/sleep_for.h"

#include <algorithm>
#include <utility>

#include "core/async/main_context_internal.h"

namespace qiv {

SleepAwaiter::SleepAwaiter(std::chrono::milliseconds duration, CancelToken cancel) noexcept
    : duration_(duration), cancel_(std::move(cancel)) {}

SleepAwaiter::~SleepAwaiter() { detail::removeSource(source_); }

bool SleepAwaiter::await_ready() const noexcept { return cancel_.isCancelled(); }

void SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  awaiting_ = awaiting;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(duration_.count(), 0, G_MAXUINT);
  source_ = detail::attachSource(g_timeout_source_new(static_cast<guint>(ms)), &SleepAwaiter::onSource,
                                 this);
  registration_ = CancelRegistration(cancel_, [this] { onCancelled(); });
}

void SleepAwaiter::await_resume() {
  registration_.reset();
  cancel_.throwIfCancelled();
}

gboolean SleepAwaiter::onSource(gpointer self) {
  auto* awaiter = static_cast<SleepAwaiter*>(self);
  detail::removeSource(awaiter->source_);
  // Resuming may destroy the awaiter: nothing touches it afterwards.
  awaiter->awaiting_.resume();
  return G_SOURCE_REMOVE;
}

void SleepAwaiter::onCancelled() noexcept {
  detail::removeSource(source_);
  source_ = detail::attachSource(g_idle_source_new(), &SleepAwaiter::onSource, this);
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
}

SleepAwaiter sleepFor(std::chrono::milliseconds duration, CancelToken cancel) {
  return SleepAwaiter(duration, std::move(cancel));
}

}  // namespace qiv
