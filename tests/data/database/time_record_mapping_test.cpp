/*
 * Checks how instants are written as ISO text and how timeline rows become domain records. Text
 * with an offset or a Z is turned into UTC, text without a zone is read as local time, and a row
 * with an unreadable start or end is left out. The process's time zone therefore has to be fixed
 * before the rows are mapped.
 */
#include "data/database/time_record_mapping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "data/database/qiv_database.h"

namespace qiv {
namespace {

using namespace std::chrono;

TEST(TimeRecordTextTest, RecordTimesCarryMillisecondsAndMicrosecondsOnlyWhenSet) {
  const Instant whole = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15);
  struct Case {
    Instant time;
    const char* text;
  };
  const Case cases[] = {
      {whole, "2025-03-01T08:15:00.000Z"},
      {whole + milliseconds(123), "2025-03-01T08:15:00.123Z"},
      {whole + microseconds(123456), "2025-03-01T08:15:00.123456Z"},
      {whole + microseconds(1), "2025-03-01T08:15:00.000001Z"},
  };
  // Each text is also parsed back, so 1 microsecond, written as .000001, must return as exactly
  // that instant and not be cut to milliseconds.
  for (const Case& c : cases) {
    EXPECT_EQ(QivDatabase::formatIsoMillis(c.time), c.text);
    EXPECT_EQ(QivDatabase::parseIso(c.text), c.time) << c.text;
  }
}

TEST(TimeRecordMappingTest, ReadsEveryIsoFormAndSkipsRowsThatDoNotParse) {
  setenv("TZ", "Europe/Berlin", 1);
  // The C library takes up a changed TZ when tzset is called, so the call follows both the setting
  // and the unsetting.
  tzset();
  const Instant start = sys_days(year(2025) / 3 / 1) + hours(8);
  const auto row = [](std::int64_t id, std::string startTime, std::optional<std::string> endTime) {
    return TimelineEntry{.id = id, .taskId = 7, .worldId = "w" + std::to_string(id), .startTime = std::move(startTime),
                         .endTime = std::move(endTime), .timestamp = "", .removed = 0};
  };
  const std::vector<TimelineEntry> rows = {
      row(1, "2025-03-01T08:00:00.000Z", "2025-03-01T09:00:00.250Z"),
      row(2, "2025-03-01T08:00:00Z", std::nullopt),            // running, no fraction
      row(3, "2025-03-01T10:00:00+02:00", "2025-03-01T09:30:00"),  // an offset; no zone is local time
      row(4, "not a time", std::nullopt),
      row(5, "2025-03-01T08:00:00.000Z", "2025-13-01T00:00:00Z"),
  };
  const domain::TimeLine line = timeLineFromRows(rows);
  // Rows 4 and 5 drop out. Row 5 has a good start, but its end names month 13, and it must not
  // pass as a record that is still running.
  ASSERT_EQ(line.records.size(), 3u);
  EXPECT_EQ(line.records[0], (domain::TimeRecord{.id = 1, .taskId = 7, .worldId = domain::WorldId::fromString("w1"),
                                                 .start = start, .end = start + hours(1) + milliseconds(250)}));
  EXPECT_EQ(line.records[1].end, std::nullopt);
  EXPECT_EQ(line.records[2].start, start);
  EXPECT_EQ(line.records[2].end, start + minutes(30));  // 09:30 in Berlin is 08:30 UTC
  EXPECT_EQ(timeRecordFromRow(rows[3]), std::nullopt);
  EXPECT_EQ(line.records[0].toString(),
            "TimeRecord(id: 1, taskId: 7, start: 2025-03-01 08:00:00.000000Z, end: 2025-03-01 09:00:00.250000Z)");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qiv
