#include "core/async/next_idle.h"

#include <sigc++/adaptors/bind_return.h>

#include <optional>
#include <utility>

#include "core/async/main_context_internal.h"

namespace qiv {
namespace {

// One deferred call: its slot, the idle source and the fallback timeout.
// Owned by the idle source's callback data: it goes when the idle goes,
// taking the fallback with it.
class IdleCall {
 public:
  static sigc::connection start(sigc::slot<bool()> slot, int priority) {
    auto* call = new IdleCall(std::move(slot));
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, priority);
    g_source_set_callback(idle, &IdleCall::onIdle, call, &IdleCall::onIdleGone);
    g_source_attach(idle, nullptr);
    call->idle_ = idle;
    if (priority > G_PRIORITY_HIGH_IDLE) call->armFallback();
    return sigc::connection(call->slot_);
  }

 private:
  explicit IdleCall(sigc::slot<bool()> slot) : slot_(std::move(slot)) {
    slot_.set_parent(this, &IdleCall::onSlotGone);
  }
  ~IdleCall() { detail::removeSource(fallback_); }

  void armFallback() {
    detail::removeSource(fallback_);
    GSource* fallback = g_timeout_source_new(static_cast<guint>(kLongestIdleWait.count()));
    g_source_set_priority(fallback, G_PRIORITY_HIGH_IDLE);
    fallback_ = detail::attachSource(fallback, &IdleCall::onFallback, this);
  }

  // Removes both sources. The idle's going deletes this, at once unless
  // the idle is being dispatched: nothing may touch this afterwards.
  void stop() {
    detail::removeSource(fallback_);
    // Through a local: the idle's going may delete this on the spot.
    if (GSource* idle = std::exchange(idle_, nullptr)) {
      g_source_destroy(idle);
      g_source_unref(idle);
    }
  }

  // Calls the slot unless it is running already (a main loop run from
  // within it dispatches the other source).
  std::optional<bool> call() {
    if (calling_) return std::nullopt;
    calling_ = true;
    bool again = slot_();
    calling_ = false;
    return again;
  }

  static gboolean onIdle(gpointer data) {
    auto* self = static_cast<IdleCall*>(data);
    // GLib keeps the callback data, so this, until the dispatch returns.
    bool again = self->call().value_or(true);
    if (again && self->idle_ && self->fallback_) self->armFallback();  // the loop was idle: wait anew
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static gboolean onFallback(gpointer data) {
    auto* self = static_cast<IdleCall*>(data);
    // The slot may disconnect itself, which removes the idle: its going
    // waits until the slot has returned (onIdleGone).
    bool again = self->call().value_or(true);
    if (self->gone_) {
      delete self;
      return G_SOURCE_REMOVE;
    }
    if (!again) {
      self->stop();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;  // a timeout runs again one interval later
  }

  // The slot was disconnected or an object it tracks went.
  static void* onSlotGone(void* data) {
    static_cast<IdleCall*>(data)->stop();
    return nullptr;
  }

  static void onIdleGone(gpointer data) {
    auto* self = static_cast<IdleCall*>(data);
    if (self->idle_) g_source_unref(std::exchange(self->idle_, nullptr));
    if (self->calling_) {
      self->gone_ = true;  // deleted once the fallback's slot call returns
      return;
    }
    delete self;
  }

  sigc::slot<bool()> slot_;
  // Owned references; null once removed.
  GSource* idle_ = nullptr;
  GSource* fallback_ = nullptr;
  bool calling_ = false;
  bool gone_ = false;
};

}  // namespace

sigc::connection connectIdle(sigc::slot<bool()> slot, int priority) {
  return IdleCall::start(std::move(slot), priority);
}

sigc::connection connectIdleOnce(sigc::slot<void()> slot, int priority) {
  return connectIdle(sigc::bind_return(std::move(slot), false), priority);
}

void NextIdleAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  // Resuming destroys this awaiter, which disconnects the call from within
  // its own slot: connectIdle allows that.
  pending_ = connectIdleOnce([awaiting] { awaiting.resume(); });
}

NextIdleAwaiter nextIdle() noexcept { return NextIdleAwaiter(); }

}  // namespace qiv
