// Running coroutines to their end in tests: drives the default GLib main
// context until a Task finishes, with a deadline. Main loop only.
// Header-only; brings ManualEvent and Counted along.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/async/task.h"
#include "support/counted.h"
#include "support/manual_event.h"

namespace qiv::test {

inline constexpr std::chrono::milliseconds kTaskDeadline{5000};

// Thrown by runTask when the deadline passed; the test has already been
// marked failed.
class TaskDeadlineExceeded : public std::runtime_error {
 public:
  TaskDeadlineExceeded() : std::runtime_error("task did not finish before its deadline") {}
};

namespace detail {

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
Task<void> collectOutcome(Task<T> task, Outcome<T>& outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  outcome.done = true;
}

inline gboolean setFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Iterates the default main context, blocking, until `stop()` or `duration`
// passed. True when `stop()` held.
template <typename Stop>
bool iterateUntil(Stop stop, std::chrono::milliseconds duration) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(duration.count()));
  g_source_set_callback(timer, &setFlag, &expired, nullptr);
  g_source_attach(timer, nullptr);
  while (!stop() && !expired) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  return stop();
}

}  // namespace detail

// Runs the default main context until `task` has finished, then returns its
// value or rethrows its exception. When `deadline` passes first, records a
// test failure, destroys the task (its whole frame chain) and throws
// TaskDeadlineExceeded.
template <typename T>
T runTask(Task<T> task, std::chrono::milliseconds deadline = kTaskDeadline) {
  detail::Outcome<T> outcome;
  Task<void> collector = detail::collectOutcome(std::move(task), outcome);
  if (!detail::iterateUntil([&] { return outcome.done; }, deadline)) {
    collector = Task<void>();
    ADD_FAILURE() << "task still unfinished after " << deadline.count() << " ms";
    throw TaskDeadlineExceeded();
  }
  if (outcome.error) {
    std::rethrow_exception(outcome.error);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*outcome.value);
  }
}

// Runs the default main context until `condition()` holds; false (and no
// failure recorded) when `deadline` passed first.
template <typename Condition>
bool runMainLoopUntil(Condition condition, std::chrono::milliseconds deadline = kTaskDeadline) {
  return detail::iterateUntil(std::move(condition), deadline);
}

// Dispatches, without blocking, what the default main context has due now
// (idle sources of every priority included) and what that makes due, for a
// bounded number of rounds: a source that always stays ready (an animation)
// cannot hold the caller.
inline void runWhatIsDue() {
  for (int round = 0; round < 200 && g_main_context_pending(nullptr); ++round) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

// Runs the default main context for `duration`, dispatching whatever comes,
// and then what is already due: on a loaded machine the pause may be over
// before a lower-priority source (an idle rebuild) had its turn.
// Not for waiting out the program's own timers: step a test::ManualClock
// (support/manual_clock.h) for those, and wait for anything outside the
// process with runMainLoopUntil.
inline void runMainLoopFor(std::chrono::milliseconds duration) {
  detail::iterateUntil([] { return false; }, duration);
  runWhatIsDue();
}

}  // namespace qiv::test
