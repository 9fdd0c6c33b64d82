#include "domain/entities/time_line.h"

#include <ctime>

namespace qiv::domain {

namespace {

// The local calendar date of `time`, as year * 10000 + month * 100 + day.
long localDate(Instant time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  return (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

}  // namespace

std::chrono::microseconds TimeLine::today(Instant now) const {
  const long date = localDate(now);
  std::chrono::microseconds total{0};
  for (const TimeRecord& record : records) {
    if (localDate(record.start) != date) continue;
    const Instant end = record.end.value_or(now);
    if (end > record.start) total += end - record.start;
  }
  return total;
}

}  // namespace qiv::domain
