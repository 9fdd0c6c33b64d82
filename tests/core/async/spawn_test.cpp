/*
 * Checks what happens to a coroutine that is started and then left to itself: it stays alive until
 * it ends, and an exception that escapes it becomes a logged warning unless it is a cancellation.
 * ManualEvent decides when a suspended body goes on, and set() resumes it before returning, so
 * these tests need no main loop. WarningCapture collects the messages and has to exist before
 * spawn, because a body that does not suspend fails inside that call.
 */
#include "core/async/spawn.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "support/async_test.h"
#include "support/warning_capture.h"

namespace qiv {
namespace {

using test::Counted;
using test::ManualEvent;
using test::WarningCapture;

Task<void> holdUntilSet(Counted::Counts& counts, ManualEvent& event, int& seen) {
  Counted held(counts, 3);
  co_await event;
  seen = held.value();
}

TEST(SpawnTest, KeepsTheCoroutineAndItsCapturesAliveUntilItEnds) {
  Counted::Counts counts;
  ManualEvent event;
  int seenByTask = 0;
  int seenByLambda = 0;
  spawn(holdUntilSet(counts, event, seenByTask));
  // The closure is a temporary, yet its capture is read after the suspension, so spawn has to keep
  // the closure as well as the frame.
  spawn([held = Counted(counts, 5), &event, &seenByLambda]() -> Task<void> {
    co_await event;
    seenByLambda = held.value();  // reads the capture after the suspension
  });
  EXPECT_EQ(counts.alive(), 2);

  event.set();
  EXPECT_EQ(seenByTask, 3);
  EXPECT_EQ(seenByLambda, 5);
  EXPECT_EQ(counts.alive(), 0);
}

// A type derived from OperationCancelled, to show that subclasses are dropped silently too.
class SyncCancelled : public OperationCancelled {};

TEST(SpawnTest, ReportsEscapingExceptionsAndDropsCancellation) {
  struct Case {
    const char* name;
    bool suspends;
    std::function<void()> fail;
    // The warnings this case must log, in order; an empty list means that it must stay silent.
    std::vector<std::string> expected;
  };
  const std::string prefix = "Uncaught exception in spawned task: ";
  const std::vector<Case> cases = {
      {"runtime_error at once", false, [] { throw std::runtime_error("disk full"); }, {prefix + "disk full"}},
      {"runtime_error later", true, [] { throw std::runtime_error("disk full"); }, {prefix + "disk full"}},
      {"not a std::exception", true, [] { throw 42; }, {prefix + "not a std::exception"}},
      {"cancellation", true, [] { throw OperationCancelled(); }, {}},
      {"derived cancellation", false, [] { throw SyncCancelled(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarningCapture warnings;
    // An event that is already set does not suspend the body, so that case throws during spawn;
    // the others throw during event.set() below.
    ManualEvent event(!c.suspends);
    bool ended = false;
    spawn([&]() -> Task<void> {
      co_await event;
      // Set before fail(), which throws, to prove that the body got that far even when no warning
      // is expected.
      ended = true;
      c.fail();
    });
    event.set();
    EXPECT_TRUE(ended);
    EXPECT_EQ(warnings.messages(), c.expected);
  }
}

TEST(SpawnTest, ReportsAnExceptionThrownBeforeATaskExists) {
  WarningCapture warnings;
  // Not a coroutine: it throws instead of returning a Task.
  spawn([]() -> Task<void> { throw std::runtime_error("no task"); });
  EXPECT_EQ(warnings.messages(), std::vector<std::string>{"Uncaught exception in spawned task: no task"});
}

}  // namespace
}  // namespace qiv
