#include "core/async/next_idle.h"

#include "core/async/main_context_internal.h"

namespace qiv {

NextIdleAwaiter::~NextIdleAwaiter() { detail::removeSource(source_); }

void NextIdleAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  awaiting_ = awaiting;
  source_ = detail::attachSource(g_idle_source_new(), &NextIdleAwaiter::onIdle, this);
}

gboolean NextIdleAwaiter::onIdle(gpointer self) {
  auto* awaiter = static_cast<NextIdleAwaiter*>(self);
  detail::removeSource(awaiter->source_);
  // Resuming may destroy the awaiter: nothing touches it afterwards.
  awaiter->awaiting_.resume();
  return G_SOURCE_REMOVE;
}

NextIdleAwaiter nextIdle() noexcept { return NextIdleAwaiter(); }

}  // namespace qiv
