#include "core/async/next_idle.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sigc++/adaptors/track_obj.h>
#include <sigc++/trackable.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "support/async_test.h"
#include "support/slow_frames.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::Counted;
using test::runMainLoopFor;
using test::runMainLoopUntil;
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
  test::SlowFrames frames;
  int turns = 0;
  Task<void> job = [](int& turns) -> Task<void> {
    for (; turns < 3; ++turns) co_await nextIdle();
  }(turns);
  EXPECT_TRUE(test::runMainLoopUntil([&] { return job.isDone(); }, 10s)) << "yielded " << turns << " times";
  EXPECT_GT(frames.frames(), 3);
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

// While an animation's frames are slow the loop is never idle, below the
// redraws at any priority; a call that asks to run again keeps running, the
// frames go on between its turns, and it stops once it says so.
class IdleCallUnderSlowFramesTest : public ::testing::TestWithParam<int> {};

TEST_P(IdleCallUnderSlowFramesTest, RunsAndStopsWhenItSaysSo) {
  auto frames = std::make_optional<test::SlowFrames>();
  int calls = 0;
  ScopedConnection call = connectIdle([&calls] { return ++calls < 3; }, GetParam());
  ASSERT_TRUE(runMainLoopUntil([&] { return calls == 3; }, 10s)) << "ran " << calls << " times";
  EXPECT_GT(frames->frames(), 1);
  frames.reset();
  test::runWhatIsDue();
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(call.connected());
}

INSTANTIATE_TEST_SUITE_P(BelowTheRedraws, IdleCallUnderSlowFramesTest,
                         ::testing::Values(G_PRIORITY_DEFAULT_IDLE, G_PRIORITY_HIGH_IDLE + 30));

enum class Removal { beforeItRuns, fromItsSlotAtIdle, fromItsSlotUnderSlowFrames, trackedObjectGoes };

class IdleCallRemovalTest : public ::testing::TestWithParam<Removal> {};

// Whichever way the call is removed it runs no more, its slot (and what the
// slot holds) is freed once, and no source is left that could run it on
// freed memory (the sanitiser build sees to that).
TEST_P(IdleCallRemovalTest, RunsNoMoreAndFreesItsSlot) {
  const Removal removal = GetParam();
  Counted::Counts counts;
  int calls = 0;
  ScopedConnection call;
  {
    std::optional<test::SlowFrames> frames;
    if (removal == Removal::fromItsSlotUnderSlowFrames) frames.emplace();
    auto owner = std::make_unique<sigc::trackable>();
    auto slot = [&calls, &call, removal, held = Counted(counts)] {
      ++calls;
      if (removal == Removal::fromItsSlotAtIdle || removal == Removal::fromItsSlotUnderSlowFrames) call.disconnect();
      return true;
    };
    if (removal == Removal::trackedObjectGoes) {
      call = connectIdle(sigc::track_obj(slot, *owner));
    } else {
      call = connectIdle(slot);
    }
    if (removal == Removal::beforeItRuns) call.disconnect();
    if (removal == Removal::trackedObjectGoes) owner.reset();
    if (removal == Removal::fromItsSlotAtIdle || removal == Removal::fromItsSlotUnderSlowFrames) {
      ASSERT_TRUE(runMainLoopUntil([&] { return calls > 0; }, 10s));
    }
  }
  test::runWhatIsDue();
  const bool ranOnce = removal == Removal::fromItsSlotAtIdle || removal == Removal::fromItsSlotUnderSlowFrames;
  EXPECT_EQ(calls, ranOnce ? 1 : 0);
  EXPECT_EQ(counts.alive(), 0);
  EXPECT_FALSE(call.connected());
}

INSTANTIATE_TEST_SUITE_P(EveryWay, IdleCallRemovalTest,
                         ::testing::Values(Removal::beforeItRuns, Removal::fromItsSlotAtIdle,
                                           Removal::fromItsSlotUnderSlowFrames, Removal::trackedObjectGoes));

TEST(IdleCallTest, OnceRunsAfterWorkOfHigherPriorityAndOnlyOnce) {
  std::vector<const char*> log;
  connectIdleOnce([&log] { log.push_back("idle"); });
  g_timeout_add(
      0,
      +[](gpointer log) -> gboolean {
        static_cast<std::vector<const char*>*>(log)->push_back("timer");
        return G_SOURCE_REMOVE;
      },
      &log);
  ASSERT_TRUE(runMainLoopUntil([&] { return log.size() >= 2; }, 10s));
  test::runWhatIsDue();
  EXPECT_EQ(log, (std::vector<const char*>{"timer", "idle"}));
}

}  // namespace
}  // namespace qiv
