/*
 * Supplies the clock-reading form of a record's duration and its diagnostic text, which prints
 * times in UTC so that it does not depend on the local time zone.
 */
#include "domain/entities/time_record.h"

#include <cstdio>

namespace qiv::domain {

namespace {

std::string utcText(Instant time) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too: one
  // microsecond before the epoch prints as 1969-12-31 23:59:59.999999Z.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{time - day};
  // A four-digit year needs 27 characters and the closing null; snprintf cuts off anything beyond
  // the buffer.
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

}  // namespace

std::chrono::microseconds TimeRecord::duration() const {
  return duration(instantNow());
}

std::string TimeRecord::toString() const {
  return "TimeRecord(id: " + std::to_string(id) + ", taskId: " + std::to_string(taskId) +
         ", start: " + utcText(start) + ", end: " + (end ? utcText(*end) : std::string("null")) + ")";
}

}  // namespace qiv::domain
