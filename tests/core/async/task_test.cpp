/*
 * Checks the coroutine task type: when its body runs, how values and exceptions travel through
 * awaits, and what is freed when. A body runs as soon as it is called, up to its first suspension,
 * and ManualEvent::set() resumes it on the spot, so a test can look at both halves without a main
 * loop. A finished task keeps its value or exception until it is awaited, here mostly through
 * runTask, which consumes the task.
 */
#include "core/async/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/sleep_for.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using test::Counted;
using test::ManualEvent;
using test::runTask;

Task<void> recordAround(std::vector<std::string>& log, ManualEvent& event) {
  log.push_back("before");
  co_await event;
  log.push_back("after");
}

TEST(TaskTest, BodyRunsAtCreationUpToItsFirstSuspension) {
  std::vector<std::string> log;
  ManualEvent event;
  Task<void> task = recordAround(log, event);
  EXPECT_EQ(log, std::vector<std::string>{"before"});
  EXPECT_FALSE(task.isDone());

  event.set();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(task.isDone());

  // With the event set beforehand nothing suspends, so the whole body runs inside the call.
  ManualEvent alreadySet(true);
  log.clear();
  Task<void> finished = recordAround(log, alreadySet);
  EXPECT_TRUE(finished.isDone());
  EXPECT_EQ(log.size(), 2u);
}

// Innermost level of a three-deep chain: suspends on `event` when given one.
Task<std::unique_ptr<int>> leaf(ManualEvent* event, bool fail) {
  if (event) {
    co_await *event;
  }
  if (fail) {
    throw std::runtime_error("leaf failed");
  }
  co_return std::make_unique<int>(41);
}

Task<std::unique_ptr<int>> middle(ManualEvent* event, bool fail) {
  // unique_ptr cannot be copied, so this chain works only if each level moves the result out of
  // the one below.
  std::unique_ptr<int> value = co_await leaf(event, fail);
  // Turns the 41 from leaf into the 42 the test expects, which shows that this level ran between
  // the two others.
  ++*value;
  co_return value;
}

Task<int> top(ManualEvent* event, bool fail) {
  std::unique_ptr<int> value = co_await middle(event, fail);
  co_return *value;
}

TEST(TaskTest, ValuesAndExceptionsPropagateThroughNestedAwaits) {
  struct Case {
    bool suspends;
    bool fail;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "suspends=" << c.suspends << " fail=" << c.fail);
    ManualEvent event;
    Task<int> task = top(c.suspends ? &event : nullptr, c.fail);
    // Holds for the failing cases too: a body that throws at once leaves a finished task, and the
    // exception waits there for runTask.
    EXPECT_EQ(task.isDone(), !c.suspends);
    event.set();
    ASSERT_TRUE(task.isDone());
    if (c.fail) {
      try {
        runTask(std::move(task));
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "leaf failed");
      }
    } else {
      EXPECT_EQ(runTask(std::move(task)), 42);
    }
  }
}

Task<int> immediate(int value) { co_return value; }

// Takes the task by reference so that both awaits act on the same object; the first yields 7 and
// the second throws, which runTask passes on.
Task<void> awaitTwice(Task<int>& task, int& first) {
  first = co_await std::move(task);
  co_await std::move(task);  // the Task is empty now
}

TEST(TaskTest, AwaitingAnEmptyOrAlreadyAwaitedTaskThrowsLogicError) {
  Task<int> task = immediate(7);
  int first = 0;
  EXPECT_THROW(runTask(awaitTwice(task, first)), std::logic_error);
  EXPECT_EQ(first, 7);
}

// Links each task to the one before it, so the chain is built without
// recursion and unwinds only through final_suspend when the first link ends.
Task<int> link(Task<int> previous) { co_return co_await std::move(previous) + 1; }

Task<int> firstLink(ManualEvent& event) {
  co_await event;
  co_return 0;
}

// Covers the two ways a chain could eat up the stack: many awaits of finished tasks in one loop,
// and many suspended tasks that finish one after another.
TEST(TaskTest, LongChainsRunInConstantStack) {
  constexpr int kLength = 100000;

  // Every inner task has finished at its co_await.
  int sum = runTask([]() -> Task<int> {
    int total = 0;
    for (int i = 0; i < kLength; ++i) {
      // immediate() has already ended when it is awaited; if each such await nested a resume call,
      // 100,000 rounds would pile up on the stack.
      total += co_await immediate(1);
    }
    co_return total;
  }());
  EXPECT_EQ(sum, kLength);

  // Every link is suspended; setting the event finishes them all in one go.
  ManualEvent event;
  Task<int> chain = firstLink(event);
  for (int i = 0; i < kLength; ++i) {
    // The new link takes the old chain into its own frame and suspends on it, so `chain` is always
    // the outermost task and owns all the others.
    chain = link(std::move(chain));
  }
  EXPECT_FALSE(chain.isDone());
  event.set();
  ASSERT_TRUE(chain.isDone());
  // The first link gives 0 and each later one adds 1, so the result counts the links that ran.
  EXPECT_EQ(runTask(std::move(chain)), kLength);
}

Task<void> holdWhileWaiting(Counted::Counts& counts, ManualEvent& event, bool& resumed) {
  Counted held(counts);
  co_await event;
  resumed = true;
}

// Holds one Counted of its own while it awaits a task that holds another, so two are alive as long
// as both frames are suspended.
Task<void> holdAndAwait(Counted::Counts& counts, ManualEvent& event, bool& innerResumed, bool& resumed) {
  Counted held(counts);
  co_await holdWhileWaiting(counts, event, innerResumed);
  resumed = true;
}

TEST(TaskTest, DestroyingASuspendedTaskDestroysItsFrameChain) {
  Counted::Counts counts;
  ManualEvent event;
  bool innerResumed = false;
  bool resumed = false;
  {
    Task<void> task = holdAndAwait(counts, event, innerResumed, resumed);
    // One in the outer frame and one in the inner; destroying the outer task must free both.
    EXPECT_EQ(counts.alive(), 2);
  }
  EXPECT_EQ(counts.alive(), 0);
  EXPECT_EQ(counts.constructed, 2);

  event.set();  // nobody waits any more
  EXPECT_FALSE(innerResumed);
  EXPECT_FALSE(resumed);
}

TEST(TaskTest, ResultOfAFinishedTaskIsFreedWithIt) {
  Counted::Counts counts;
  {
    Task<Counted> task = [](Counted::Counts& counts) -> Task<Counted> { co_return Counted(counts, 3); }(counts);
    EXPECT_TRUE(task.isDone());
    // The temporary in the body is gone by now, so the one left is the result stored in the task.
    EXPECT_EQ(counts.alive(), 1);
  }
  EXPECT_EQ(counts.alive(), 0);
}

}  // namespace
}  // namespace qiv
