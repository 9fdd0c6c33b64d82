#include "core/async/next_idle.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async/task.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::Counted;
using test::runMainLoopFor;
using test::runTask;

gboolean logTimer(gpointer log) {
  static_cast<std::vector<std::string>*>(log)->push_back("timer");
  return G_SOURCE_REMOVE;
}

TEST(NextIdleTest, ResumesAfterPendingWorkOfHigherPriority) {
  std::vector<std::string> log;
  Task<void> task = [](std::vector<std::string>& log) -> Task<void> {
    co_await nextIdle();
    log.push_back("idle");
  }(log);
  g_timeout_add(0, &logTimer, &log);
  EXPECT_FALSE(task.isDone());  // suspends even with nothing else to do
  runTask(std::move(task));
  EXPECT_EQ(log, (std::vector<std::string>{"timer", "idle"}));
}

TEST(NextIdleTest, DestroyedWaiterLeavesNoSourceBehind) {
  Counted::Counts counts;
  {
    Task<void> task = [](Counted::Counts& counts) -> Task<void> {
      Counted held(counts);
      co_await nextIdle();
      ADD_FAILURE() << "resumed after its task was destroyed";
    }(counts);
  }
  EXPECT_EQ(counts.alive(), 0);
  runMainLoopFor(20ms);
}

}  // namespace
}  // namespace qiv
