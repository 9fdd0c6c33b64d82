/*
 * Converts between instants and local calendar fields, and formats those fields. Clock conversions
 * go through the C library, which knows the zone's offsets, while day arithmetic uses
 * `std::chrono` calendar types and never consults the zone. `toInstantNear` tries candidate
 * instants and falls back to `toInstant` when none reads back as the wanted fields.
 */
#include "core/utils/qiv_date_utils.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace qiv {

namespace {

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kWeekdayAbbreviations[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Two digits of `value` (0 to 99) at `at`.
void putTwoDigits(std::string& text, std::size_t at, int value) {
  text[at] = static_cast<char>('0' + value / 10 % 10);
  text[at + 1] = static_cast<char>('0' + value % 10);
}

// The first of the month, not the value's own day: callers add `day - 1` as a count of days, so
// January 32 becomes January 1 plus 31 days, which is February 1.
std::chrono::year_month_day civil(const LocalDateTime& value) {
  return std::chrono::year_month_day{std::chrono::year(value.year), std::chrono::month(value.month),
                                     std::chrono::day(1)};
}

std::tm fieldsOf(const LocalDateTime& value) {
  // `tm` counts years from 1900 and months from 0. `tm_isdst` stays 0 here, so a caller using
  // `mktime` has to set it.
  std::tm fields{};
  fields.tm_year = value.year - 1900;
  fields.tm_mon = value.month - 1;
  fields.tm_mday = value.day;
  fields.tm_hour = value.hour;
  fields.tm_min = value.minute;
  fields.tm_sec = value.second;
  return fields;
}

}  // namespace

LocalDateTime LocalDateTime::fromInstant(Instant time) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the microseconds stay within 0 to 999999 before 1970 too:
  // -0.25 s splits into -1 s and 750000 microseconds.
  const sys_seconds whole = floor<seconds>(time);
  const std::time_t epoch = whole.time_since_epoch().count();
  std::tm local{};
  localtime_r(&epoch, &local);
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, static_cast<int>((time - whole).count())};
}

LocalDateTime LocalDateTime::now() {
  return fromInstant(instantNow());
}

Instant LocalDateTime::toInstant() const {
  std::tm local = fieldsOf(*this);
  local.tm_isdst = -1;  // the zone's rules decide
  const std::time_t epoch = std::mktime(&local);
  return Instant(std::chrono::seconds(epoch)) + std::chrono::microseconds(microsecond);
}

Instant LocalDateTime::toInstantNear(Instant near) const {
  // The fields read as UTC, less each offset in force around them, give
  // every instant they can name; the ones that read back as these fields
  // are the occurrences. mktime cannot be asked for the nearer one.
  std::tm fields = fieldsOf(*this);
  const std::time_t asUtc = timegm(&fields);  // normalises the fields too
  const std::time_t target = std::chrono::floor<std::chrono::seconds>(near).time_since_epoch().count();
  std::optional<std::time_t> best;
  constexpr std::time_t kDay = 86400;
  // A day either side catches the offsets before and after a clock change. If 02:30 occurs twice
  // as UTC+2 falls to UTC+1, the first probe gives 00:30 UTC and the last 01:30 UTC, and both read
  // back as 02:30. With `near` at 01:10 UTC they lie 40 and 20 minutes away, so 01:30 wins.
  for (const std::time_t probe : {asUtc - kDay, asUtc, asUtc + kDay}) {
    std::tm around{};
    localtime_r(&probe, &around);
    const std::time_t candidate = asUtc - around.tm_gmtoff;
    std::tm back{};
    localtime_r(&candidate, &back);
    // Rejects candidates made with an offset not in force at that moment. For a skipped 02:30, as
    // UTC+1 becomes UTC+2, the candidates read back as 01:30 and 03:30, so none is kept.
    const bool names = back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon &&
                       back.tm_mday == fields.tm_mday && back.tm_hour == fields.tm_hour &&
                       back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec;
    if (!names) continue;
    const auto distance = [target](std::time_t t) { return t > target ? t - target : target - t; };
    // Probes often yield the same candidate, which changes nothing here. The second condition
    // makes a tie independent of probe order.
    if (!best || distance(candidate) < distance(*best) ||
        (distance(candidate) == distance(*best) && candidate < *best)) {
      best = candidate;
    }
  }
  if (!best) return toInstant();  // a time the clocks skipped
  return Instant(std::chrono::seconds(*best)) + std::chrono::microseconds(microsecond);
}

LocalDateTime LocalDateTime::addDays(int days) const {
  using namespace std::chrono;
  // Counts in whole dates, so the time of day plays no part and is dropped: 2025-01-31 at 18:00
  // plus 1 gives 2025-02-01 at midnight.
  const sys_days start = sys_days(civil(*this)) + std::chrono::days(day - 1);
  const year_month_day target{start + std::chrono::days(days)};
  return date(static_cast<int>(target.year()), static_cast<int>(static_cast<unsigned>(target.month())),
              static_cast<int>(static_cast<unsigned>(target.day())));
}

int LocalDateTime::weekday() const {
  using namespace std::chrono;
  const sys_days when = sys_days(civil(*this)) + std::chrono::days(day - 1);
  return static_cast<int>(std::chrono::weekday(when).iso_encoding());
}

int LocalDateTime::daysInMonth() const {
  using namespace std::chrono;
  // Leap years are accounted for by the calendar type: February gives 29 in 2024 and 28 in 2025.
  const year_month_day_last last{std::chrono::year(year), month_day_last(std::chrono::month(month))};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Written by hand: reports format hundreds of thousands of these.
std::string LocalDateTime::dateText() const {
  // The fixed template below has room for exactly four year digits, so a negative or longer year
  // takes the slower route.
  if (year < 0 || year > 9999) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
  }
  std::string text = "0000-00-00";
  text[0] = static_cast<char>('0' + year / 1000);
  text[1] = static_cast<char>('0' + year / 100 % 10);
  text[2] = static_cast<char>('0' + year / 10 % 10);
  text[3] = static_cast<char>('0' + year % 10);
  putTwoDigits(text, 5, month);
  putTwoDigits(text, 8, day);
  return text;
}

std::string LocalDateTime::timeText(bool withSeconds) const {
  std::string text = withSeconds ? "00:00:00" : "00:00";
  putTwoDigits(text, 0, hour);
  putTwoDigits(text, 3, minute);
  if (withSeconds) putTwoDigits(text, 6, second);
  return text;
}

// A month outside 1 to 12 gives an empty text instead of reading past the table; the two functions
// below guard their tables likewise.
const char* englishMonthName(int month) { return month >= 1 && month <= 12 ? kMonthNames[month - 1] : ""; }

const char* englishMonthAbbreviation(int month) {
  static constexpr const char* kAbbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? kAbbreviations[month - 1] : "";
}

const char* englishWeekdayAbbreviation(int weekday) {
  return weekday >= 1 && weekday <= 7 ? kWeekdayAbbreviations[weekday - 1] : "";
}

}  // namespace qiv
