#include "core/utils/duration_formatter.h"

#include <cstdio>

namespace qiv {

namespace {

std::string twoDigits(long long value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02lld", value);
  return buffer;
}

}  // namespace

std::string DurationFormatter::formatHMS(std::chrono::microseconds duration, bool showSeconds) {
  const long long totalSeconds =
      duration.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const long long hours = totalSeconds / 3600;
  const long long minutes = totalSeconds / 60 % 60;
  std::string text = twoDigits(hours) + ":" + twoDigits(minutes);
  if (showSeconds) text += ":" + twoDigits(totalSeconds % 60);
  return text;
}

}  // namespace qiv
