// Durations as the time views and the status bar write them. Any thread.
#pragma once

#include <chrono>
#include <string>

namespace qiv {

class DurationFormatter {
 public:
  // Hours, minutes and seconds, each zero-padded to at least two digits and
  // joined by ":" ("01:02:03"); hours and minutes alone ("01:02") when
  // `showSeconds` is false. Hours do not wrap at 24 ("100:00:00"), and
  // every part is truncated, never rounded (59.9 s is "00:00:59"). A
  // negative duration reads as zero: a record whose clock went backwards
  // has tracked nothing.
  static std::string formatHMS(std::chrono::microseconds duration, bool showSeconds = true);
};

}  // namespace qiv
