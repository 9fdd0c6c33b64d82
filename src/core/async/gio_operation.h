// Awaiting GIO-style asynchronous operations (GIO itself, libsoup, libsecret:
// anything taking a GCancellable*, a GAsyncReadyCallback and its user data).
// Main loop only.
//
//   AsyncResultPtr result = co_await gioOperation(
//       [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
//         g_file_read_async(file, G_PRIORITY_DEFAULT, cancellable, callback, data);
//       },
//       cancel);
//   GError* error = nullptr;
//   GFileInputStream* stream = g_file_read_finish(file, result.get(), &error);
//
// The start function runs inside the co_await, so capturing by reference is
// safe there; the objects it passes to the operation must stay alive until
// the co_await returns, which they do when they are locals or parameters of
// the awaiting coroutine.
#pragma once

#include <gio/gio.h>

#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "core/async/cancellation.h"
#include "core/utils/glib_ptr.h"

namespace qiv {

// The result an operation reported, with a reference of its own: pass
// `.get()` to the operation's _finish function, then let it go.
using AsyncResultPtr = GObjectPtr<GAsyncResult>;

namespace detail {

// The part of GioOperation that does not depend on the start function.
class GioOperationBase {
 public:
  GioOperationBase(const GioOperationBase&) = delete;
  GioOperationBase& operator=(const GioOperationBase&) = delete;

 protected:
  explicit GioOperationBase(CancelToken cancel) noexcept : cancel_(std::move(cancel)) {}
  ~GioOperationBase();

  bool ready() const noexcept { return cancel_.isCancelled(); }

  // Calls `startOperation` with the cancellable, callback and data of a new
  // pending operation. False when the operation already reported back
  // inside it, so the coroutine must not suspend.
  template <typename Start>
  bool begin(std::coroutine_handle<> awaiting, Start& startOperation) {
    GCancellable* cancellable = prepare(awaiting);
    try {
      startOperation(cancellable, &GioOperationBase::onReady, static_cast<gpointer>(pending_));
    } catch (...) {
      abandon();
      throw;
    }
    return started();
  }

  AsyncResultPtr resume();

 private:
  // Shared with the GIO callback, which frees it: it outlives the awaiter
  // when the awaiting coroutine is destroyed before the operation ends.
  struct Pending {
    GioOperationBase* awaiter;  // null once the awaiter is gone
    GCancellable* cancellable;  // owned reference
  };

  GCancellable* prepare(std::coroutine_handle<> awaiting);
  bool started();
  void abandon() noexcept;
  static void onReady(GObject* sourceObject, GAsyncResult* result, gpointer data);

  CancelToken cancel_;
  CancelRegistration registration_;
  Pending* pending_ = nullptr;  // set while the operation runs
  bool starting_ = false;       // inside the start function
  AsyncResultPtr result_;
  std::coroutine_handle<> awaiting_;
};

}  // namespace detail

// What gioOperation() returns; co_await it at once, do not keep it.
template <typename Start>
class GioOperation : private detail::GioOperationBase {
 public:
  GioOperation(Start start, CancelToken cancel)
      : GioOperationBase(std::move(cancel)), start_(std::move(start)) {}

  bool await_ready() const noexcept { return ready(); }
  bool await_suspend(std::coroutine_handle<> awaiting) { return begin(awaiting, start_); }
  AsyncResultPtr await_resume() { return resume(); }

 private:
  Start start_;
};

// Starts an operation by calling `start(cancellable, callback, data)` at
// the co_await and suspends until the operation calls back; the co_await
// then yields the GAsyncResult, held with a reference.
//
// `start` must start exactly one operation that passes those three on
// unchanged and calls back from the default main context, as GIO does for
// an operation started on the main loop. If `start` throws, it must not
// have started the operation; the co_await rethrows.
//
// Cancellation: when `cancel` fires, the operation's GCancellable is
// cancelled and the coroutine still waits for the operation to report back,
// so the object it ran on is free for the next operation when the co_await
// returns. Whenever `cancel` is cancelled by then, the co_await throws
// OperationCancelled, even if the operation managed to finish; the result
// is dropped unfinished. With `cancel` already cancelled it throws at once
// and starts nothing.
//
// Destroying the awaiting coroutine while the operation runs cancels the
// GCancellable; the late callback then only frees the bookkeeping, so the
// main loop must run for LeakSanitizer to see nothing left.
template <typename Start>
  requires std::invocable<Start&, GCancellable*, GAsyncReadyCallback, gpointer>
[[nodiscard]] GioOperation<Start> gioOperation(Start start, CancelToken cancel = {}) {
  return GioOperation<Start>(std::move(start), std::move(cancel));
}

}  // namespace qiv
