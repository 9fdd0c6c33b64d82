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

// An animation whose frames take longer to draw than the refresh interval
// keeps a redraw always due, and the loop is never idle: a long job that
// yields goes on all the same, and the frames go on between its turns.
TEST(NextIdleTest, ResumesWhenRedrawsAreAlwaysDue) {
  int frames = 0;
  GSource* frame = g_idle_source_new();
  g_source_set_priority(frame, G_PRIORITY_HIGH_IDLE + 20);  // where GDK paints
  g_source_set_callback(
      frame,
      +[](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        g_usleep(20000);
        return G_SOURCE_CONTINUE;
      },
      &frames, nullptr);
  g_source_attach(frame, nullptr);
  int turns = 0;
  Task<void> job = [](int& turns) -> Task<void> {
    for (; turns < 3; ++turns) co_await nextIdle();
  }(turns);
  EXPECT_TRUE(test::runMainLoopUntil([&] { return job.isDone(); }, 10s)) << "yielded " << turns << " times";
  g_source_destroy(frame);
  g_source_unref(frame);
  EXPECT_GT(frames, 3);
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
