// What a test uses to run the program's timers on a clock of its own
// (tests/support/manual_clock.h). Nothing in the program includes this.
// Main loop only.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

#include <chrono>

namespace qiv {

// Takes the timers startTimer() is asked for, with the same contract.
class TimerSchedulerForTesting {
 public:
  virtual ~TimerSchedulerForTesting() = default;
  virtual sigc::connection startTimer(std::chrono::milliseconds interval, sigc::slot<bool()> slot) = 0;
};

// Routes every startTimer() from now on to `scheduler`, which must outlive
// the routing; null routes them back to GLib timeouts. Timers started
// before keep running where they were started.
void setTimerSchedulerForTesting(TimerSchedulerForTesting* scheduler) noexcept;

}  // namespace qiv
