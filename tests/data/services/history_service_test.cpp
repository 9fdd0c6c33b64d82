/*
 * Checks which history rows HistoryService hands out, in what order and with which values. The
 * fixture inserts rows straight into the task, file and timeline history tables, and a service
 * built on the same database then reads them back as one merged list. The cases cover the
 * per-table id watermarks, the exclusion of remote rows, the order of rows with equal times, the
 * presence-only mode, and how an empty world id or an unreadable time is treated.
 */
#include "data/services/history_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

constexpr const char* kTen01 = "2024-05-01T10:00:01.000000Z";
constexpr const char* kTen02 = "2024-05-01T10:00:02.000000Z";

class HistoryServiceTest : public test::TempStoreTest {
 protected:
  // Returns the new row's id, which the tests use both as the expected entry id and as a
  // watermark. The time is stored as given, so a test can also store text that is not a time.
  std::int64_t taskRow(std::int64_t taskId, const std::string& time, std::int64_t isRemote = 0,
                       std::string worldId = "w-task") {
    return schema().historyTask.insert(HistoryTaskCompanion{.taskId = taskId,
                                                            .worldId = std::move(worldId),
                                                            .field = "title",
                                                            .oldValue = std::nullopt,
                                                            .newValue = "t",
                                                            .timestamp = time,
                                                            .isRemote = isRemote});
  }
  // Leaves isRemote and oldValue unset; the tests count such a row as local.
  std::int64_t fileRow(std::int64_t fileId, const std::string& time) {
    return schema().historyFile.insert(HistoryFileCompanion{
        .fileId = fileId, .worldId = "w-file", .field = "filename", .newValue = "f", .timestamp = time});
  }
  std::int64_t timelineRow(std::int64_t timelineId, const std::string& time) {
    return schema().historyTimeline.insert(HistoryTimelineCompanion{
        .timelineId = timelineId, .worldId = "w-time", .field = "end_time", .oldValue = "o", .timestamp = time});
  }

  using Key = std::tuple<domain::HistoryEntityType, std::int64_t>;
  // Pairs the id with its type because ids are counted per table, so a task row and a file row can
  // share a number.
  static std::vector<Key> keys(const std::vector<domain::HistoryEntry>& entries) {
    std::vector<Key> out;
    for (const domain::HistoryEntry& e : entries) out.emplace_back(e.entityType, e.id);
    return out;
  }
};

TEST_F(HistoryServiceTest, AnswersLocalRowsAboveEachWatermarkSortedByTime) {
  const std::int64_t t1 = taskRow(11, kTen02);
  const std::int64_t t2 = taskRow(12, "2024-05-01T09:00:00.000000Z");
  taskRow(13, "2024-05-01T08:00:00.000000Z", /*isRemote=*/1);  // applied from another device
  const std::int64_t f1 = fileRow(21, "2024-05-01T07:00:00.000000Z");
  const std::int64_t f2 = fileRow(22, "2024-05-01T11:00:00.000000Z");
  const std::int64_t l1 = timelineRow(31, kTen01);

  HistoryService service(db());
  const std::vector<domain::HistoryEntry> all = service.getLocalHistoryAfterIds({});
  // By time this runs 07:00, 09:00, 10:00:01, 10:00:02, 11:00. t1 was inserted before t2 yet comes
  // after it, so time decides and not id. The remote row of 08:00 would stand second if it were
  // let through.
  EXPECT_EQ(keys(all), (std::vector<Key>{{domain::HistoryEntityType::file, f1},
                                         {domain::HistoryEntityType::task, t2},
                                         {domain::HistoryEntityType::timeline, l1},
                                         {domain::HistoryEntityType::task, t1},
                                         {domain::HistoryEntityType::file, f2}}));
  EXPECT_EQ(all[2], (domain::HistoryEntry{.id = l1,
                                  .entityId = 31,
                                  .entityType = domain::HistoryEntityType::timeline,
                                  .field = "end_time",
                                  .oldValue = "o",
                                  .newValue = std::nullopt,
                                  .timestamp = *QivDatabase::parseIso(kTen01),
                                  .worldId = "w-time"}));

  // A watermark is exclusive and compares ids, not times: f1 and t1 drop out themselves, while t2
  // stays because its id is higher, although its time is earlier than t1's.
  EXPECT_EQ(keys(service.getLocalHistoryAfterIds({.fileHistoryId = f1, .taskHistoryId = t1, .timelineHistoryId = 0})),
            (std::vector<Key>{{domain::HistoryEntityType::task, t2},
                              {domain::HistoryEntityType::timeline, l1},
                              {domain::HistoryEntityType::file, f2}}));
  EXPECT_TRUE(service.getLocalHistoryAfterIds({.fileHistoryId = f2, .taskHistoryId = t2 + 1, .timelineHistoryId = l1})
                  .empty());
}

TEST_F(HistoryServiceTest, EqualTimesKeepTaskThenFileThenTimelineRowsInIdOrder) {
  // Enough rows that an unstable sort would reorder them.
  std::vector<Key> expected;
  std::vector<Key> later;
  db().transaction([&] {
    // Even i gets the earlier time and goes to expected, odd i the later time and goes to later: 0
    // and 1 land in different lists. Each kind adds 20 rows to either list, and the loops run in
    // the order ties must keep.
    for (int i = 0; i < 40; ++i) {
      (i % 2 ? later : expected).emplace_back(domain::HistoryEntityType::task, taskRow(i, i % 2 ? kTen02 : kTen01));
    }
    for (int i = 0; i < 40; ++i) {
      (i % 2 ? later : expected).emplace_back(domain::HistoryEntityType::file, fileRow(i, i % 2 ? kTen02 : kTen01));
    }
    for (int i = 0; i < 40; ++i) {
      (i % 2 ? later : expected).emplace_back(domain::HistoryEntityType::timeline, timelineRow(i, i % 2 ? kTen02 : kTen01));
    }
  });
  expected.insert(expected.end(), later.begin(), later.end());

  EXPECT_EQ(keys(HistoryService(db()).getLocalHistoryAfterIds({})), expected);
}

TEST_F(HistoryServiceTest, PresenceOnlyAnswersTheSameRowsWithEachValueAsThereOrNot) {
  // An empty text is a value; a long one spills past its page.
  const std::string longText(5000, 'x');
  for (const auto& [oldValue, newValue] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "t"}, {"", std::nullopt}, {longText, longText}, {std::nullopt, std::nullopt}}) {
    schema().historyTask.insert(HistoryTaskCompanion{
        .taskId = 5, .worldId = "w", .field = "content", .oldValue = oldValue, .newValue = newValue,
        .timestamp = kTen01});
  }
  taskRow(6, kTen02, /*isRemote=*/1);
  fileRow(7, kTen02);
  timelineRow(8, kTen02);

  HistoryService service(db());
  std::vector<domain::HistoryEntry> expected = service.getLocalHistoryAfterIds({});
  // Reduces the full answer to what presence mode should give: a value that is there becomes an
  // empty text, and an absent one stays nullopt.
  for (domain::HistoryEntry& entry : expected) {
    if (entry.oldValue) entry.oldValue = "";
    if (entry.newValue) entry.newValue = "";
  }
  // Four task rows, one file row and one timeline row; the remote task row is left out.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(service.getLocalHistoryAfterIds({}, HistoryValues::presence), expected);
}

TEST_F(HistoryServiceTest, AnEmptyWorldIdIsNoneAndAnUnreadableTimeFailsTheCall) {
  taskRow(1, kTen01, 0, "");
  HistoryService service(db());
  const std::vector<domain::HistoryEntry> entries = service.getLocalHistoryAfterIds({});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].worldId, std::nullopt);

  // The insert accepts this text, and reading it is what throws. The readable first row does not
  // save the call: no partial list is returned.
  taskRow(2, "yesterday");
  EXPECT_THROW(service.getLocalHistoryAfterIds({}), InvalidDataError);
}

}  // namespace
}  // namespace qiv
