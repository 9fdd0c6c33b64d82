// Calendar values of the machine's local time zone and the comparisons the
// time views make on them. Any thread; the zone is the process's TZ.
#pragma once

#include <string>

#include "core/utils/instant.h"

namespace qiv {

// A date and time of day as its calendar fields, in whatever zone it was
// made for (normally local time). Fields are not checked: the arithmetic
// below normalises out-of-range ones (day 32 is the next month's first).
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  // `time` in the local zone.
  static LocalDateTime fromInstant(Instant time);
  // The local date and time now.
  static LocalDateTime now();
  // A date at midnight.
  static LocalDateTime date(int year, int month, int day) { return LocalDateTime{year, month, day}; }

  // The instant of these local fields, by the zone's rules (a time in a
  // daylight-saving gap or overlap is resolved as mktime resolves it).
  Instant toInstant() const;
  // The same, except that a local time the zone names twice (the hour
  // repeated when the clocks go back) gives the occurrence nearer `near`,
  // the earlier one on a tie.
  Instant toInstantNear(Instant near) const;
  // Midnight of this day.
  LocalDateTime startOfDay() const { return date(year, month, day); }
  // Midnight of the calendar day `days` after this one (negative: before),
  // by calendar arithmetic: a 23- or 25-hour day still advances by one date.
  LocalDateTime addDays(int days) const;
  // Monday 1 to Sunday 7.
  int weekday() const;
  // The last day of this month (28 to 31).
  int daysInMonth() const;

  // "2025-03-05".
  std::string dateText() const;
  // "09:05:07", or "09:05" without seconds.
  std::string timeText(bool withSeconds = true) const;
  // "2025-03-05 09:05:07".
  std::string dateTimeText() const { return dateText() + " " + timeText(); }

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// English calendar names, whatever the desktop's language.
const char* englishMonthName(int month);       // "March"
const char* englishMonthAbbreviation(int month);  // "Mar"
const char* englishWeekdayAbbreviation(int weekday);  // 1 -> "Mon"

class QivDateUtils {
 public:
  // Whether year, month and day of the month are equal, as each value holds
  // them; nothing is converted.
  static bool isSameDay(const LocalDateTime& a, const LocalDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
  }
  // Whether year and month are equal.
  static bool isSameMonth(const LocalDateTime& a, const LocalDateTime& b) {
    return a.year == b.year && a.month == b.month;
  }
};

}  // namespace qiv
