#include "core/async/next_idle.h"

#include "core/async/main_context_internal.h"

namespace qiv {

NextIdleAwaiter::~NextIdleAwaiter() {
  detail::removeSource(idle_);
  detail::removeSource(fallback_);
}

void NextIdleAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  awaiting_ = awaiting;
  idle_ = detail::attachSource(g_idle_source_new(), &NextIdleAwaiter::onReady, this);
  GSource* fallback = g_timeout_source_new(static_cast<guint>(kLongestWait.count()));
  // Above the redraws (GDK_PRIORITY_REDRAW), below input and I/O.
  g_source_set_priority(fallback, G_PRIORITY_HIGH_IDLE);
  fallback_ = detail::attachSource(fallback, &NextIdleAwaiter::onReady, this);
}

gboolean NextIdleAwaiter::onReady(gpointer self) {
  auto* awaiter = static_cast<NextIdleAwaiter*>(self);
  detail::removeSource(awaiter->idle_);
  detail::removeSource(awaiter->fallback_);
  // Resuming may destroy the awaiter: nothing touches it afterwards.
  awaiter->awaiting_.resume();
  return G_SOURCE_REMOVE;
}

NextIdleAwaiter nextIdle() noexcept { return NextIdleAwaiter(); }

}  // namespace qiv
