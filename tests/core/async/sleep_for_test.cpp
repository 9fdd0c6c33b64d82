/*
 * Checks that a coroutine sleeping on the main loop wakes after its duration, wakes early with an
 * exception when cancelled, and leaves nothing behind when destroyed. Tasks start running when
 * they are created, so the timer is already set when the call returns, and runTask then turns the
 * loop until the task ends. Elapsed time is measured on GLib's monotonic clock.
 */
#include "core/async/sleep_for.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/async/task.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::Counted;
using test::runMainLoopFor;
using test::runTask;

std::chrono::milliseconds since(gint64 startMicros) {
  // The division truncates, so 29,999 microseconds count as 29 ms and a sleep that ends early
  // cannot be rounded up to pass.
  return std::chrono::milliseconds((g_get_monotonic_time() - startMicros) / 1000);
}

Task<void> sleepThenMark(std::chrono::milliseconds duration, CancelToken cancel, bool& woke) {
  co_await sleepFor(duration, cancel);
  woke = true;
}

TEST(SleepForTest, ResumesFromTheLoopAfterItsDuration) {
  bool woke = false;
  const gint64 start = g_get_monotonic_time();
  Task<void> task = sleepThenMark(30ms, {}, woke);
  EXPECT_FALSE(woke);
  runTask(std::move(task));
  EXPECT_TRUE(woke);
  EXPECT_GE(since(start), 30ms);
}

TEST(SleepForTest, CancellationWakesItOnALaterTurnAndThrows) {
  CancelSource source;
  bool woke = false;
  const gint64 start = g_get_monotonic_time();
  Task<void> task = sleepThenMark(10s, source.token(), woke);
  source.cancel();
  EXPECT_FALSE(task.isDone());  // not resumed inside cancel()
  EXPECT_THROW(runTask(std::move(task), 2s), OperationCancelled);
  EXPECT_FALSE(woke);
  // Far below the 10 s asked for, so it was the cancellation that ended the wait.
  EXPECT_LT(since(start), 2s);
}

TEST(SleepForTest, AlreadyCancelledTokenThrowsWithoutWaiting) {
  CancelSource source;
  source.cancel();
  bool woke = false;
  Task<void> task = sleepThenMark(10s, source.token(), woke);
  // Finished within the call itself, without a turn of the loop; the exception stays in the task
  // until runTask awaits it.
  EXPECT_TRUE(task.isDone());
  EXPECT_THROW(runTask(std::move(task)), OperationCancelled);
}

Task<void> holdWhileSleeping(Counted::Counts& counts, std::chrono::milliseconds duration, CancelToken cancel) {
  Counted held(counts);
  co_await sleepFor(duration, cancel);
  ADD_FAILURE() << "resumed after its task was destroyed";
}

TEST(SleepForTest, DestroyedSleeperLeavesNoTimerBehind) {
  Counted::Counts counts;
  CancelSource source;
  {
    Task<void> plain = holdWhileSleeping(counts, 5ms, {});
    Task<void> cancellable = holdWhileSleeping(counts, 5ms, source.token());
    // Its 5 s timer cannot come due during the test, so any late resumption would come from the
    // cancellation.
    Task<void> cancelled = holdWhileSleeping(counts, 5s, source.token());
    source.cancel();  // `cancelled` now waits on its wake-up source
    EXPECT_EQ(counts.alive(), 3);
  }
  EXPECT_EQ(counts.alive(), 0);
  // A source left attached would resume a freed frame here.
  runMainLoopFor(50ms);
}

}  // namespace
}  // namespace qiv
