/*
 * Checks startTimer first on GLib's real timers and then under ManualClock, which takes timers
 * over while it exists and fires them only as advance() moves its time. A slot returns true to be
 * called again and false to end its timer, and disconnecting the connection ends it early. Under
 * the clock the tests can name exact moments and orders without waiting. The clock has to be
 * created before the timers it is to drive, including the one behind sleepFor.
 */
#include "core/async/timer_source.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sigc++/trackable.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scoped_connection.h"
#include "core/async/sleep_for.h"
#include "support/async_test.h"
#include "support/manual_clock.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

TEST(TimerSourceTest, OnGLibItRepeatsWhileItsSlotAsksAndStopsWhenDisconnected) {
  int once = 0, thrice = 0, cut = 0;
  const gint64 start = g_get_monotonic_time();
  ScopedConnection single = startTimer(5ms, [&] {
    ++once;
    return false;
  });
  // Returns true on calls one and two and false on the third, so it ends itself at exactly three.
  ScopedConnection repeating = startTimer(5ms, [&] { return ++thrice < 3; });
  ScopedConnection removed = startTimer(5ms, [&] {
    ++cut;
    return true;
  });
  // Disconnected before the loop has had a turn, so its slot must not run even once.
  removed.disconnect();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return thrice == 3; }));
  EXPECT_GE(g_get_monotonic_time() - start, 15'000) << "three intervals of 5 ms";
  test::runMainLoopFor(30ms);  // would show a fourth call or a removed timer's
  EXPECT_EQ(once, 1);
  EXPECT_EQ(thrice, 3);
  EXPECT_EQ(cut, 0);
  EXPECT_FALSE(single.connected());
  EXPECT_FALSE(repeating.connected());
}

TEST(ManualClockTest, FiresEachTimerAtItsOwnMomentInOrder) {
  test::ManualClock clock;
  std::vector<std::string> fired;
  auto at = [&] { return std::to_string(clock.elapsed().count()); };
  // A timer slot that notes its name and the moment, and asks for `again`.
  auto noting = [&](const char* name, bool again) {
    // The name and the answer are captured by value, because the slot outlives this call to
    // noting().
    return [&fired, &at, name, again] {
      fired.push_back(std::string(name) + "@" + at());
      return again;
    };
  };
  // Started first but due last, so the order of firing has to come from the due times and not from
  // the order of starting.
  ScopedConnection late = startTimer(30ms, noting("late", false));
  ScopedConnection first = startTimer(10ms, noting("first", false));
  ScopedConnection tie = startTimer(10ms, noting("tie", false));
  ScopedConnection every = startTimer(12ms, noting("every", true));
  ScopedConnection chained;
  ScopedConnection starter = startTimer(5ms, [&] {
    fired.push_back("starter@" + at());
    chained = startTimer(20ms, noting("chained", false));  // counted from 5 ms
    return false;
  });

  // Only the 5 ms timer is due by now; the next ones follow at 10 ms.
  clock.advance(9ms);
  EXPECT_EQ(fired, std::vector<std::string>{"starter@5"});
  clock.advance(1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"starter@5", "first@10", "tie@10"})) << "ties in start order";
  // Moves from 10 to 35 ms: the repeating timer fires at 12 and 24 but not yet at 36, and the
  // chained one at 5 + 20 = 25.
  clock.advance(25ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"starter@5", "first@10", "tie@10", "every@12", "every@24", "chained@25",
                                             "late@30"}));
  EXPECT_EQ(clock.elapsed(), 35ms);
  EXPECT_EQ(clock.pendingTimers(), 1u) << "only the repeating one";
  EXPECT_FALSE(late.connected());
  EXPECT_TRUE(every.connected());
}

TEST(ManualClockTest, DisconnectedAndUntrackedTimersNeverFire) {
  test::ManualClock clock;
  int calls = 0;
  // Deriving from sigc::trackable is what makes a slot bound to a member function disconnect when
  // the object is destroyed.
  struct Owner : sigc::trackable {
    int* calls;
    bool fire() {
      ++*calls;
      return true;
    }
  };
  std::optional<Owner> owner(Owner{{}, &calls});
  sigc::connection tracked = startTimer(10ms, sigc::mem_fun(*owner, &Owner::fire));
  ScopedConnection selfCut;
  // Assigned after its declaration so that the slot can reach its own connection and cut it while
  // it is running.
  selfCut = startTimer(10ms, [&] {
    ++calls;
    selfCut.disconnect();
    return true;  // disconnected meanwhile: not called again
  });
  ScopedConnection removed = startTimer(10ms, [&] {
    // A step of 100 makes a wrong call stand out from the two expected ones, one from `tracked`
    // and one from `selfCut`.
    calls += 100;
    return false;
  });
  removed.disconnect();

  clock.advance(10ms);
  EXPECT_EQ(calls, 2);
  owner.reset();
  EXPECT_FALSE(tracked.connected()) << "its object went";
  // Room for ten more intervals, in which neither timer may fire again.
  clock.advance(100ms);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClockTest, WhatATimerLeavesDueRunsBeforeTheNextTimer) {
  test::ManualClock clock;
  std::vector<std::string> order;
  ScopedConnection first = startTimer(1ms, [&] {
    // Queues an idle callback from inside the timer; it has to run before the clock goes on to the
    // 2 ms timer, although a single advance() covers both.
    g_idle_add(
        [](gpointer data) {
          static_cast<std::vector<std::string>*>(data)->push_back("idle");
          return G_SOURCE_REMOVE;
        },
        &order);
    order.push_back("first");
    return false;
  });
  ScopedConnection second = startTimer(2ms, [&] {
    order.push_back("second");
    return false;
  });
  clock.advance(2ms);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "idle", "second"}));
}

Task<void> sleepThenMark(std::chrono::milliseconds duration, bool& woke) {
  co_await sleepFor(duration);
  woke = true;
}

TEST(ManualClockTest, SleepForWakesAtItsDurationOnTheClock) {
  test::ManualClock clock;
  bool woke = false;
  Task<void> task = sleepThenMark(10s, woke);
  // One millisecond short of the duration, to pin the wake-up to the exact moment.
  clock.advance(10s - 1ms);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(task.isDone());
}

TEST(ManualClockTest, ItsTimersGoWithItAndLaterOnesRunOnGLibAgain) {
  int calls = 0;
  // Declared outside the block so that the connection outlives the clock and can show that its
  // timer was dropped.
  ScopedConnection left;
  {
    test::ManualClock clock;
    left = startTimer(1ms, [&] {
      ++calls;
      return false;
    });
  }
  EXPECT_FALSE(left.connected());
  ScopedConnection real = startTimer(1ms, [&] {
    ++calls;
    return false;
  });
  ASSERT_TRUE(test::runMainLoopUntil([&] { return calls == 1; }));
  // Gives a leftover timer the chance to run; `calls` would then be 2.
  test::runWhatIsDue();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qiv
