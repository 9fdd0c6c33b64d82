// The test driver every asynchronous test relies on (support/async_test.h).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/async/sleep_for.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::Counted;
using test::runTask;
using test::TaskDeadlineExceeded;

Task<void> sleepHolding(Counted::Counts& counts, std::chrono::milliseconds duration) {
  // Lives in the frame across the sleep, so alive() falls to 0 only when the frame is destroyed.
  Counted held(counts);
  co_await sleepFor(duration);
}

TEST(RunTaskTest, MissedDeadlineFailsTheTestAndDestroysTheTask) {
  Counted::Counts counts;
  // The sleep of 10 s outlasts the 20 ms deadline; runTask must both record a test failure, which
  // the outer macro absorbs, and throw.
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(runTask(sleepHolding(counts, 10s), 20ms), TaskDeadlineExceeded),
                          "task still unfinished after 20 ms");
  EXPECT_EQ(counts.alive(), 0);
  EXPECT_NO_THROW(runTask(sleepHolding(counts, 1ms), 2s));
}

}  // namespace
}  // namespace qiv
