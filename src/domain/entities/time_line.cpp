/*
 * Adds up tracked time per local day or month and collects the calendar dates that have records.
 * The totals all run through sumWhere, which differs only in the comparison it is handed, while
 * the sets walk the records themselves. Both convert each start to local time first, so totals and
 * calendar agree on where a record belongs.
 */
#include "domain/entities/time_line.h"
#include "core/utils/instant.h"

namespace qiv::domain {

namespace {

template <typename Same>
std::chrono::microseconds sumWhere(const std::vector<TimeRecord>& records, const LocalDateTime& reference,
                                   Instant now, Same same) {
  std::chrono::microseconds total{0};
  for (const TimeRecord& record : records) {
    // Only the start is compared: a record from 23:30 to 00:30 gives its whole 60 minutes to the
    // first day and nothing to the second.
    if (same(LocalDateTime::fromInstant(record.start), reference)) total += record.duration(now);
  }
  return total;
}

}  // namespace

std::chrono::microseconds TimeLine::timeForDay(const LocalDateTime& day, Instant now) const {
  return sumWhere(records, day, now, &QivDateUtils::isSameDay);
}

std::chrono::microseconds TimeLine::timeForMonth(const LocalDateTime& month, Instant now) const {
  return sumWhere(records, month, now, &QivDateUtils::isSameMonth);
}

std::chrono::microseconds TimeLine::today(Instant now) const {
  // One `now` picks the day and also ends running records, so the two cannot fall on different
  // sides of midnight.
  return timeForDay(LocalDateTime::fromInstant(now), now);
}

std::chrono::microseconds TimeLine::thisMonth(Instant now) const {
  return timeForMonth(LocalDateTime::fromInstant(now), now);
}

std::chrono::microseconds TimeLine::today() const { return today(instantNow()); }
std::chrono::microseconds TimeLine::thisMonth() const { return thisMonth(instantNow()); }

std::set<int> TimeLine::getYears() const {
  std::set<int> years;
  for (const TimeRecord& record : records) years.insert(LocalDateTime::fromInstant(record.start).year);
  return years;
}

std::set<int> TimeLine::getMonths(int year) const {
  std::set<int> months;
  for (const TimeRecord& record : records) {
    const LocalDateTime start = LocalDateTime::fromInstant(record.start);
    // The year must match as well, or March of another year would mark March here. The set drops
    // repeats and keeps the months ascending.
    if (start.year == year) months.insert(start.month);
  }
  return months;
}

std::set<int> TimeLine::getDays(int year, int month) const {
  std::set<int> days;
  for (const TimeRecord& record : records) {
    const LocalDateTime start = LocalDateTime::fromInstant(record.start);
    if (start.year == year && start.month == month) days.insert(start.day);
  }
  return days;
}

}  // namespace qiv::domain
