/*
 * One table of durations is run through the four renderings, which must cut off what they do not
 * show instead of rounding it: 59.9 seconds reads as 59.
 */
#include "core/utils/duration_formatter.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

using namespace std::chrono;

TEST(DurationFormatterTest, EachTextTruncatesItsParts) {
  // Expected texts for one duration; `hm` is what formatHMS gives when its second argument is
  // false.
  struct Case {
    microseconds duration;
    const char* hms;
    const char* hm;
    const char* human;
    const char* media;
  };
  // Hours run on past 24 without turning into days. The human text drops zero parts, and seconds
  // once there are minutes or hours: 7259 s is 2 h 0 min 59 s and gives "2h". The sign stays even
  // when all shown digits are zero, as in "-00:00" for -42 s.
  const Case cases[] = {
      {microseconds(0), "00:00:00", "00:00", "0s", "0:00"},
      {seconds(59) + milliseconds(900), "00:00:59", "00:00", "59s", "0:59"},
      {seconds(60), "00:01:00", "00:01", "1m", "1:00"},
      {seconds(65), "00:01:05", "00:01", "1m", "1:05"},
      {minutes(59) + seconds(59) + milliseconds(999), "00:59:59", "00:59", "59m", "59:59"},
      {seconds(3600), "01:00:00", "01:00", "1h", "1:00:00"},
      {seconds(3661), "01:01:01", "01:01", "1h 1m", "1:01:01"},
      {seconds(7259), "02:00:59", "02:00", "2h", "2:00:59"},
      {hours(25) + minutes(3) + seconds(7), "25:03:07", "25:03", "25h 3m", "25:03:07"},
      {hours(100), "100:00:00", "100:00", "100h", "100:00:00"},
      {hours(10), "10:00:00", "10:00", "10h", "10:00:00"},
      // A record that ends before it starts: a sign and the magnitude.
      {-(minutes(5) + seconds(30)), "-00:05:30", "-00:05", "-5m", "-5:30"},
      {-seconds(42), "-00:00:42", "-00:00", "-42s", "-0:42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    EXPECT_EQ(DurationFormatter::formatHMS(c.duration), c.hms);
    EXPECT_EQ(DurationFormatter::formatHMS(c.duration, false), c.hm);
    EXPECT_EQ(DurationFormatter::formatHuman(c.duration), c.human);
    EXPECT_EQ(DurationFormatter::formatMediaPosition(c.duration), c.media);
  }
  // Padding fills up to two digits and leaves longer numbers whole.
  EXPECT_EQ(DurationFormatter::pad(7), "07");
  EXPECT_EQ(DurationFormatter::pad(123), "123");
}

}  // namespace
}  // namespace qiv
