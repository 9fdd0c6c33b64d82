// Durations as the time views, the status bar and the audio bars write them.
// Any thread. Every part is truncated, never rounded. A negative duration
// (a record that ends before it starts, received from another device, or a
// clock set back) reads as a minus sign before the text of its magnitude.
#pragma once

#include <chrono>
#include <string>

namespace qiv {

class DurationFormatter {
 public:
  // Hours, minutes and seconds, each zero-padded to at least two digits and
  // joined by ":" ("01:02:03"); hours and minutes alone ("01:02") when
  // `showSeconds` is false. Hours do not wrap at 24 ("100:00:00").
  static std::string formatHMS(std::chrono::microseconds duration, bool showSeconds = true);
  // "2h 5m", "2h", "5m", or whole seconds below a minute ("45s", "0s").
  static std::string formatHuman(std::chrono::microseconds duration);
  // "3:07" under an hour, "1:02:03" from an hour on.
  static std::string formatMediaPosition(std::chrono::microseconds duration);
  // `n` zero-filled to two characters.
  static std::string pad(long long n);
};

}  // namespace qiv
