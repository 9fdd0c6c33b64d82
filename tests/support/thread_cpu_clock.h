// A clock of the CPU time the calling thread has used. Bounds on work that
// stops at a wall-clock deadline are checked against it, so a loaded machine
// (a parallel test run) cannot make them fail: waiting for a core costs wall
// time, not CPU time.
#pragma once

#include <time.h>

#include <chrono>

namespace qiv::test {

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace qiv::test
