// Task<T>: the return type of every coroutine in qiv. Main loop only.
//
//   [[nodiscard]] Task<int> countRows(CancelToken cancel);
//   Task<void> refresh() { int n = co_await countRows(token); ... }
//
// When the body runs: at once. Calling a coroutine returning Task runs its
// body in the caller's stack up to the first suspension (a timer, a GIO
// operation, an unfinished Task it awaits) or to its end, then returns the
// Task. So work starts where it is called, with no scheduler, and a body
// that never suspends has finished when the call returns. The rest runs
// later from the main loop, resumed by whatever it waits for.
//
// Results: a Task is awaited once, as an rvalue (`co_await f()` or
// `co_await std::move(task)`); the awaiting coroutine takes over the Task and
// gets the co_returned value or the exception that left the body, rethrown
// at the co_await. Awaiting an empty or already awaited Task throws
// std::logic_error. `co_await task` on an lvalue does not compile, by design.
// A Task nobody awaits drops its result and its exception silently; use
// spawn() (spawn.h) for work whose only result is its effect.
//
// Completion: when the body ends, the awaiting coroutine resumes through
// symmetric transfer (final_suspend returns its handle), not by a nested
// call, so a chain of any length unwinds in constant stack.
//
// Destruction: destroying a Task destroys its coroutine frame whatever state
// it is in. A finished frame just frees its result. A suspended frame is
// destroyed at its suspension point: nothing after it runs, its locals and
// the awaiter it waits in are destroyed, and with that awaiter the Task it
// awaits, and so on down the chain. Every awaitable in core/async undoes its
// wait in its destructor (removes its GSource, cancels its GCancellable and
// ignores the callback that arrives late), so dropping a Task is how a view
// abandons its work. The Task must not be destroyed while its body is
// running, i.e. from inside the body or from code the body calls.
//
// Parameters: take them by value. A reference parameter names the caller's
// object, which may be gone after the first suspension (a temporary always
// is). A lambda coroutine's captures live in the lambda object, not in the
// frame: see spawn() for the form that keeps them alive.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qiv {

template <typename T = void>
class Task;

namespace detail {

class TaskPromiseBase {
 public:
  // Eager: see "When the body runs" above.
  std::suspend_never initial_suspend() const noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    // Symmetric transfer: the compiler tail-calls into the returned handle,
    // so the awaiting coroutine does not run on top of this frame's stack.
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept {
      std::coroutine_handle<> next = finished.promise().continuation_;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() const noexcept { return {}; }

  void setContinuation(std::coroutine_handle<> awaiting) noexcept { continuation_ = awaiting; }

 private:
  std::coroutine_handle<> continuation_;  // null until awaited while unfinished
};

template <typename T>
class TaskPromise final : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;

  void unhandled_exception() noexcept { result_.template emplace<kError>(std::current_exception()); }

  template <typename U = T>
    requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) {
    result_.template emplace<kValue>(std::forward<U>(value));
  }

  // The value, moved out, or the body's exception rethrown. Once.
  T takeResult() {
    if (result_.index() == kError) {
      std::rethrow_exception(std::get<kError>(result_));
    }
    return std::move(std::get<kValue>(result_));
  }

 private:
  // By index, so that T may itself be std::exception_ptr.
  static constexpr std::size_t kValue = 1;
  static constexpr std::size_t kError = 2;
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;

  void unhandled_exception() noexcept { error_ = std::current_exception(); }
  void return_void() const noexcept {}

  // Rethrows the body's exception, if any.
  void takeResult() {
    if (error_) {
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
  }

 private:
  std::exception_ptr error_;
};

}  // namespace detail

// See the top of this file. Move-only; a default-constructed Task is empty
// (no coroutine), as is one that was moved from or awaited.
// T: a movable object type, or void.
template <typename T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "Task<T&> is not supported; return a value");

 public:
  using promise_type = detail::TaskPromise<T>;

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { destroy(); }

  // True when the body has finished, with a value or an exception, and the
  // result has not been taken yet; false while it is suspended and for an
  // empty Task.
  bool isDone() const noexcept { return handle_ && handle_.done(); }

  // What `co_await std::move(task)` uses. The awaiter takes the coroutine
  // over, so the awaiting frame owns the awaited one from here on.
  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (handle_) {
        handle_.destroy();
      }
    }

    bool await_ready() const {
      if (!handle_) {
        throw std::logic_error("co_await on an empty or already awaited Task");
      }
      return handle_.done();
    }
    // Only one thread, so the task cannot finish between await_ready and
    // here: recording the continuation is all there is to do.
    void await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      handle_.promise().setContinuation(awaiting);
    }
    T await_resume() { return handle_.promise().takeResult(); }

   private:
    std::coroutine_handle<promise_type> handle_;
  };

  Awaiter operator co_await() && noexcept { return Awaiter(std::exchange(handle_, {})); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

  void destroy() noexcept {
    if (handle_) {
      std::exchange(handle_, {}).destroy();
    }
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace qiv
