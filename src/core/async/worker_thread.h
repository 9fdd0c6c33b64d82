// Running a slow, self-contained computation (key stretching, decoding a
// large payload) on a GIO worker thread while the main loop goes on, and
// resuming the awaiting coroutine on the main loop with its result.
//
//   SyncPacket packet = co_await onWorkerThread(
//       [bytes = std::move(bytes)] { return decode(bytes); });
//
// The work must own everything it touches (capture by value): it may still
// be running after the awaiting coroutine was destroyed, and it must not
// touch the store, widgets or any object the main loop uses meanwhile.
// What it returns or throws comes back at the co_await (the exception
// keeps its type). Destroying the awaiting Task while the work runs lets
// the work finish unobserved; its result is then dropped on whichever
// thread lets go of it last, so the result's destructor must be safe on
// any thread. Main loop only (the caller).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/gio_operation.h"
#include "core/async/task.h"

namespace qiv {

namespace detail {

// One piece of work handed to a worker thread. run() must not throw.
class WorkerJob {
 public:
  virtual ~WorkerJob() = default;
  virtual void run() noexcept = 0;
};

// Runs `job` on a worker thread; the GTask behind the answered result owns
// the job, so it lives as long as the thread or the awaiting side needs it.
[[nodiscard]] Task<AsyncResultPtr> runWorkerJob(std::unique_ptr<WorkerJob> job);
// The job of a result answered by runWorkerJob.
WorkerJob* workerJobOf(const AsyncResultPtr& result);

}  // namespace detail

template <typename Work>
  requires std::is_invocable_v<Work&>
[[nodiscard]] Task<std::invoke_result_t<Work&>> onWorkerThread(Work work) {
  using Result = std::invoke_result_t<Work&>;
  struct Job final : detail::WorkerJob {
    explicit Job(Work w) : work(std::move(w)) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    Work work;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr error;
  };
  AsyncResultPtr done = co_await detail::runWorkerJob(std::make_unique<Job>(std::move(work)));
  auto* finished = static_cast<Job*>(detail::workerJobOf(done));
  if (finished->error) std::rethrow_exception(finished->error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*finished->result);
}

}  // namespace qiv
