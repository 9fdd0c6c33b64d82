/*
 * Turns a microsecond count into text by splitting it into a sign and whole hours, minutes and
 * seconds, then joining those parts in one of three layouts. Each formatter splits first and
 * writes the sign from the flag, ahead of the numbers.
 */
#include "core/utils/duration_formatter.h"

#include <cstdio>

namespace qiv {

namespace {

struct Parts {
  bool negative = false;
  long long hours = 0;
  long long minutes = 0;  // beyond the whole hours
  long long seconds = 0;  // beyond the whole minutes
};

Parts split(std::chrono::microseconds duration) {
  Parts parts;
  long long micros = duration.count();
  // The sign is taken before the fraction is dropped, so -500'000 microseconds reads "-0:00" as a
  // media position.
  if (micros < 0) {
    parts.negative = true;
    micros = -micros;
  }
  const long long total = micros / 1'000'000;
  // A total of 3725 gives 1 hour, 62 % 60 = 2 minutes and 5 seconds.
  parts.hours = total / 3600;
  parts.minutes = total / 60 % 60;
  parts.seconds = total % 60;
  return parts;
}

}  // namespace

std::string DurationFormatter::pad(long long n) {
  // Room for 19 digits, a sign and the terminator; the width of two is a minimum, so 100 stays
  // "100".
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02lld", n);
  return buffer;
}

std::string DurationFormatter::formatHMS(std::chrono::microseconds duration, bool showSeconds) {
  const Parts parts = split(duration);
  std::string text = (parts.negative ? "-" : "") + pad(parts.hours) + ":" + pad(parts.minutes);
  if (showSeconds) text += ":" + pad(parts.seconds);
  return text;
}

std::string DurationFormatter::formatHuman(std::chrono::microseconds duration) {
  const Parts parts = split(duration);
  std::string text = parts.negative ? "-" : "";
  // Seconds are dropped from one minute up: 3605 seconds reads "1h".
  if (parts.hours > 0 && parts.minutes > 0) {
    text += std::to_string(parts.hours) + "h " + std::to_string(parts.minutes) + "m";
  } else if (parts.hours > 0) {
    text += std::to_string(parts.hours) + "h";
  } else if (parts.minutes > 0) {
    text += std::to_string(parts.minutes) + "m";
  } else {
    text += std::to_string(parts.seconds) + "s";
  }
  return text;
}

std::string DurationFormatter::formatMediaPosition(std::chrono::microseconds duration) {
  const Parts parts = split(duration);
  std::string text = parts.negative ? "-" : "";
  if (parts.hours > 0) {
    text += std::to_string(parts.hours) + ":" + pad(parts.minutes) + ":" + pad(parts.seconds);
  } else {
    text += std::to_string(parts.minutes) + ":" + pad(parts.seconds);
  }
  return text;
}

}  // namespace qiv
