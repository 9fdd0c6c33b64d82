/*
 * Work is shared between the calling thread and short-lived helper threads, all joined before
 * either function returns. Callables are held by reference, so that join is what keeps them and
 * the locals alive long enough. Exceptions are caught on the thread that threw them, stored, and
 * rethrown on the caller after the join.
 */
#include "core/utils/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/async/annotated_mutex.h"

namespace qiv {

namespace {

// The first exception the pieces threw, kept by whichever thread threw it.
class FirstError {
 public:
  void keep(std::exception_ptr error) {
    const MutexLock lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  std::exception_ptr get() {
    const MutexLock lock(mutex_);
    return error_;
  }

 private:
  Mutex mutex_;
  std::exception_ptr error_ QIV_GUARDED_BY(mutex_);
};

}  // namespace

void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Never 0, because `count` is at least 1 here, so `threads - 1` below cannot wrap. With 3 pieces
  // on 16 cores this is 3: two helpers and the caller.
  const std::size_t threads = std::min({count, cores, kMaxParallelThreads});

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  FirstError error;
  auto drain = [&] {
    // The atomic increment gives each index to one thread. `failed` is read after claiming, so an
    // index claimed after a failure is dropped unrun.
    for (std::size_t i = next++; i < count && !failed; i = next++) {
      try {
        body(i);
      } catch (...) {
        error.keep(std::current_exception());
        failed = true;
      }
    }
  };

  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do it all.
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  if (std::exception_ptr first = error.get()) std::rethrow_exception(first);
}

void runAlongside(const std::function<void()>& aside, const std::function<void()>& here) {
  // Needs no lock: it is read only after the join, or written by this same thread.
  std::exception_ptr asideError;
  auto runAside = [&] {
    try {
      aside();
    } catch (...) {
      asideError = std::current_exception();
    }
  };
  std::optional<std::thread> helper;
  try {
    helper.emplace(runAside);
  } catch (const std::system_error&) {
    // No thread to be had: one after the other, below.
  }
  // Held back rather than let through, because destroying a `std::thread` that is still joinable
  // ends the process.
  std::exception_ptr hereError;
  try {
    here();
  } catch (...) {
    hereError = std::current_exception();
  }
  if (helper) {
    helper->join();
  } else {
    runAside();
  }
  if (hereError) std::rethrow_exception(hereError);
  if (asideError) std::rethrow_exception(asideError);
}

}  // namespace qiv
