/*
 * Counters shared between the pieces show that each index runs once, that the number of threads
 * stays bounded, and that an exception reaches the caller only after the started pieces are done.
 */
#include "core/utils/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qiv {
namespace {

TEST(ParallelForTest, RunsEveryPieceOnceAndReturnsWhenAllHaveRun) {
  for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
    std::vector<std::atomic<int>> runs(count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallelFor(count, [&](std::size_t i) {
      ++runs[i];
      // The counters are atomic, but inserting into the set is not, so it needs the lock.
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << "piece " << i << " of " << count;
    // For a count of 0 the bound is 0: no piece may run at all.
    EXPECT_LE(threads.size(), std::min<std::size_t>(count, kMaxParallelThreads));
  }
}

TEST(ParallelForTest, TheFirstFailureComesBackAfterThePiecesStartedHaveEnded) {
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  try {
    parallelFor(200, [&](std::size_t i) {
      ++running;
      // Thrown between the two changes of `running`, so this piece alone leaves it at 1.
      if (i == 5) throw std::runtime_error("piece 5 failed");
      // The pause keeps pieces waiting when the failure comes, so that some can be skipped.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++ended;
      --running;
    });
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "piece 5 failed");
  }
  EXPECT_EQ(running, 1) << "only the failed piece is left unfinished";
  EXPECT_LT(ended, 199) << "pieces after the failure are skipped";
}

}  // namespace
}  // namespace qiv
