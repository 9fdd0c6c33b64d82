/*
 * Checks how time records add up per local day and month, and the calendar helpers beneath those
 * sums. Each test sets the process time zone first, because the same instant can fall on different
 * dates in different zones. The current time is passed in where a total depends on it, so the
 * results don't depend on the clock.
 */
#include "domain/entities/time_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qiv::domain {
namespace {

using namespace std::chrono;

// TZ belongs to the whole process, and tzset makes the C library read it again. The destructor
// removes the variable and does not bring back an earlier value, so scopes should not be nested.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(TimeLineTest, TotalsCountEachRecordWhollyForTheLocalDayAndMonthOfItsStart) {
  for (const char* zone : {"UTC", "America/New_York", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    const Instant midnight = LocalDateTime{2024, 3, 10}.toInstant();  // New York springs forward this day
    const Instant now = LocalDateTime{2024, 3, 10, 10, 15}.toInstant();
    TimeLine line;
    line.records = {
        {.id = 1, .start = midnight - minutes(30), .end = midnight + minutes(90)},  // yesterday, same month
        {.id = 2, .start = midnight + hours(1), .end = midnight + hours(2)},
        {.id = 3, .start = midnight + hours(3), .end = midnight + hours(2)},  // ends before it starts
        {.id = 4, .start = LocalDateTime{2024, 3, 10, 8}.toInstant()},       // running
        {.id = 5, .start = LocalDateTime{2024, 2, 29, 12}.toInstant(), .end = LocalDateTime{2024, 3, 1, 12}.toInstant()},
    };
    // Record 2 adds one hour, record 3 takes one away, and record 4 has run from 08:00 to 10:15.
    // Record 1 started yesterday, so even its 90 minutes after midnight are left out.
    EXPECT_EQ(line.today(now), hours(1) - hours(1) + hours(2) + minutes(15));
    EXPECT_EQ(line.today(now + minutes(1)), hours(2) + minutes(16)) << "the running record grows";
    // Record 1 now counts with its full two hours, beside the 2:15 of the running one. Record 5
    // started in February, so none of its 24 hours go to March.
    EXPECT_EQ(line.thisMonth(now), hours(2) + hours(2) + minutes(15));
    EXPECT_EQ(line.getYears(), (std::set<int>{2024}));
    EXPECT_EQ(line.getMonths(2024), (std::set<int>{2, 3}));
    EXPECT_EQ(line.getDays(2024, 3), (std::set<int>{9, 10}));
    EXPECT_TRUE(line.getMonths(2023).empty());
    EXPECT_EQ(TimeLine{}.today(now), microseconds(0));
    EXPECT_EQ(TimeLine{}.thisMonth(now), microseconds(0));
    EXPECT_TRUE(TimeLine{}.getYears().empty());
  }
}

TEST(TimeLineTest, AStartLateInTheUtcDayBelongsToTheNextLocalDayEastOfUtc) {
  ZoneScope scope("Asia/Tokyo");
  const Instant start = sys_days(year(2024) / 12 / 31) + hours(23) + minutes(30);  // 08:30 on 1 January in Tokyo
  const TimeLine line{.records = {{.id = 1, .start = start, .end = start + minutes(10)}}};
  EXPECT_EQ(line.getYears(), (std::set<int>{2025}));
  EXPECT_EQ(line.getDays(2025, 1), (std::set<int>{1}));
  // Any time within the day selects it, here 23:59. The record has an end, so the second argument,
  // which equals its start, does not shorten the ten minutes.
  EXPECT_EQ(line.timeForDay(LocalDateTime{2025, 1, 1, 23, 59}, start), minutes(10));
}

TEST(QivDateUtilsTest, CalendarArithmeticStepsWholeDates) {
  ZoneScope scope("Europe/Berlin");
  // Berlin skips an hour on 31 March, so that day lasts 23 hours. Adding 24 hours to its midnight
  // would land at 01:00 on 1 April; stepping the date lands on midnight.
  EXPECT_EQ(LocalDateTime::date(2024, 3, 30).addDays(1), LocalDateTime::date(2024, 3, 31));
  EXPECT_EQ(LocalDateTime::date(2024, 3, 31).addDays(1).toInstant() - LocalDateTime::date(2024, 3, 31).toInstant(),
            hours(23));
  EXPECT_EQ(LocalDateTime::date(2024, 12, 31).addDays(1), LocalDateTime::date(2025, 1, 1));
  EXPECT_EQ(LocalDateTime::date(2024, 3, 1).addDays(-1), LocalDateTime::date(2024, 2, 29));
  // Weekdays run from 1 for Monday to 7 for Sunday.
  EXPECT_EQ(LocalDateTime::date(2024, 3, 31).weekday(), 7);
  EXPECT_EQ(LocalDateTime::date(2024, 4, 1).weekday(), 1);
  EXPECT_EQ(LocalDateTime::date(2024, 2, 10).daysInMonth(), 29);
  EXPECT_EQ(LocalDateTime::date(2023, 2, 10).daysInMonth(), 28);
  EXPECT_TRUE(QivDateUtils::isSameDay(LocalDateTime{2024, 5, 2, 0, 0}, LocalDateTime{2024, 5, 2, 23, 59}));
  EXPECT_FALSE(QivDateUtils::isSameDay(LocalDateTime{2024, 5, 2}, LocalDateTime{2024, 6, 2}));
  EXPECT_TRUE(QivDateUtils::isSameMonth(LocalDateTime{2024, 5, 2}, LocalDateTime{2024, 5, 31}));
  EXPECT_FALSE(QivDateUtils::isSameMonth(LocalDateTime{2024, 5, 2}, LocalDateTime{2023, 5, 2}));
  const LocalDateTime t{2025, 3, 5, 9, 5, 7};
  EXPECT_EQ(t.dateTimeText(), "2025-03-05 09:05:07");
  EXPECT_EQ(t.timeText(false), "09:05");
  EXPECT_EQ(LocalDateTime::fromInstant(t.toInstant()), t);
}

}  // namespace
}  // namespace qiv::domain
