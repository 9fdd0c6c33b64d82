#include "domain/entities/time_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qiv::domain {
namespace {

using namespace std::chrono;

// The local midnight that starts the day of `t`.
Instant localMidnight(Instant t) {
  std::time_t s = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm local{};
  localtime_r(&s, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return time_point_cast<microseconds>(system_clock::from_time_t(std::mktime(&local)));
}

TEST(TimeLineTest, TodayCountsRecordsStartedOnTheLocalDateOfNowAndRunsUpToNow) {
  for (const char* zone : {"UTC", "America/New_York", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    const Instant midnight = localMidnight(Instant(microseconds(1'710'000'000'000'000)));
    const Instant now = midnight + hours(10);
    TimeLine line;
    line.records = {
        {.id = 1, .start = midnight - minutes(30), .end = midnight + minutes(30)},  // started yesterday
        {.id = 2, .start = midnight + hours(1), .end = midnight + hours(2)},
        {.id = 3, .start = midnight + hours(3), .end = midnight + hours(2)},  // ends before it starts
        {.id = 4, .start = now - minutes(5), .end = std::nullopt},            // running
    };
    EXPECT_EQ(line.today(now), hours(1) + minutes(5));
    EXPECT_EQ(TimeLine{}.today(now), microseconds(0));
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qiv::domain
