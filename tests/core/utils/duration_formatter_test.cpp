#include "core/utils/duration_formatter.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

using namespace std::chrono;

TEST(DurationFormatterTest, WritesPaddedTruncatedPartsWithoutWrappingHours) {
  struct Case {
    microseconds duration;
    bool showSeconds;
    const char* text;
  };
  const Case cases[] = {
      {microseconds(0), true, "00:00:00"},
      {microseconds(0), false, "00:00"},
      {seconds(59) + milliseconds(999), true, "00:00:59"},  // truncated, not rounded
      {minutes(59) + seconds(59), false, "00:59"},          // seconds dropped, not rounded up
      {hours(1) + minutes(2) + seconds(3), true, "01:02:03"},
      {hours(25), true, "25:00:00"},
      {hours(100) + minutes(5), false, "100:05"},
      {seconds(-5), true, "00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationFormatter::formatHMS(c.duration, c.showSeconds), c.text) << c.duration.count();
  }
  EXPECT_EQ(DurationFormatter::formatHMS(seconds(61)), "00:01:01") << "seconds shown by default";
}

}  // namespace
}  // namespace qiv
