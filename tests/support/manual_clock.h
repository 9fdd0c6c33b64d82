// A clock a test steps by hand, for the program's timers (startTimer(), and
// so sleepFor()): while a ManualClock lives, every timer started takes its
// time from it, and advance() fires those that fall due, so a test asserts
// just before and at a deadline instead of waiting for the wall clock.
//
//   test::ManualClock clock;
//   bar.present("Saved", MessageKind::information, 1s);
//   clock.advance(999ms);  EXPECT_TRUE(bar.shown());
//   clock.advance(1ms);    EXPECT_FALSE(bar.shown());
//
// Timers started before the clock keep their GLib source. Main loop only;
// one clock at a time. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <utility>

#include "core/async/timer_source_testing.h"
#include "support/async_test.h"

namespace qiv::test {

class ManualClock final : public TimerSchedulerForTesting {
 public:
  ManualClock() { setTimerSchedulerForTesting(this); }
  // Drops the timers still waiting: their connections read as disconnected.
  ~ManualClock() override { setTimerSchedulerForTesting(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  sigc::connection startTimer(std::chrono::milliseconds interval, sigc::slot<bool()> slot) override {
    timers_.push_back(Timer{now_ + interval, interval, nextOrder_++, std::move(slot)});
    return sigc::connection(timers_.back().slot);
  }

  // Moves the clock on by `step`. Each timer that falls due meanwhile fires
  // at its own moment, earliest first (in start order when they tie), and
  // what it leaves due on the main loop (idle work, redraws) is dispatched
  // before the next one; a timer started by one that fires is counted from
  // that moment. Finally dispatches what is due on the main loop.
  void advance(std::chrono::milliseconds step) {
    const std::chrono::milliseconds target = now_ + step;
    for (auto due = nextDue(target); due != timers_.end(); due = nextDue(target)) {
      now_ = due->at;
      // The slot may disconnect itself or start other timers; the list
      // keeps `due` valid through both.
      const bool again = due->slot();
      if (again && !due->slot.empty()) {
        due->at = now_ + due->interval;
        due->order = nextOrder_++;
      } else {
        timers_.erase(due);
      }
      runWhatIsDue();
    }
    now_ = target;
    runWhatIsDue();
  }

  // How long the clock has been stepped since it was made.
  std::chrono::milliseconds elapsed() const { return now_; }
  // The clock's time as a steady-clock reading, for code that also reads
  // the time (it started at the steady clock's reading when it was made).
  std::chrono::steady_clock::time_point now() const { return origin_ + now_; }

  // Timers still waiting to fire, those disconnected not counted.
  std::size_t pendingTimers() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.slot.empty(); }));
  }

 private:
  struct Timer {
    std::chrono::milliseconds at;
    std::chrono::milliseconds interval;
    std::uint64_t order;
    sigc::slot<bool()> slot;  // empty once disconnected or its tracked object went
  };

  std::list<Timer>::iterator nextDue(std::chrono::milliseconds target) {
    timers_.remove_if([](const Timer& t) { return t.slot.empty(); });
    auto first = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    return first != timers_.end() && first->at <= target ? first : timers_.end();
  }

  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds now_{0};
  std::uint64_t nextOrder_ = 0;
  std::list<Timer> timers_;
};

}  // namespace qiv::test
