// Fire-and-forget coroutines. Main loop only.
#pragma once

#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/async/task.h"

namespace qiv {

namespace detail {

// Reports an exception that left spawned work: OperationCancelled and kinds
// derived from it silently, anything else through g_warning with its what()
// text. Never throws.
void reportSpawnFailure(std::exception_ptr error) noexcept;

// A coroutine that owns itself: it starts at once and frees its own frame
// when its body ends. Only spawn() makes these.
struct SpawnedCoroutine {
  struct promise_type {
    SpawnedCoroutine get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { reportSpawnFailure(std::current_exception()); }
  };
};

template <typename F>
SpawnedCoroutine runSpawned(F makeTask) {
  // makeTask lives in this frame, so a lambda's captures outlive its body.
  co_await std::invoke(makeTask);
}

}  // namespace detail

// Runs `task` to its end with nobody awaiting it. The task is kept alive in a
// frame of its own until its body ends, then freed; nothing can cancel or
// drop it from outside except its CancelToken, so code after each co_await
// checks that its owner is still alive (lifetime.h). An exception that
// leaves the task is caught: OperationCancelled and kinds derived from it
// silently, anything else reported with g_warning and its what() text; none
// reaches std::terminate. Tasks are eager, so `task` has already run up to
// its first suspension; spawn returns at once.
// For a member coroutine or free function: `spawn(syncService.syncNow(token))`.
void spawn(Task<void> task);

// The same for a lambda coroutine, which must use this form:
//   spawn([this, id]() -> Task<void> { ... });
// `makeTask` is moved into the spawned frame and called there, so its
// captures live as long as the coroutine. Calling the lambda in place,
// `spawn([..]() -> Task<void> { ... }())`, destroys the lambda and its
// captures at the end of the statement, and the body reads freed memory
// after its first suspension. An exception thrown by `makeTask` itself is
// handled like one from the task.
template <typename F>
  requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, Task<void>>
void spawn(F makeTask) {
  detail::runSpawned(std::move(makeTask));
}

}  // namespace qiv
