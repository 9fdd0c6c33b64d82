/*
 * Checks how time records are created, changed, removed and listed, and which history rows those
 * writes leave. The tests write through QivDatabase and then read both the record and its
 * history_timeline rows, with direct SQL for ageing a stamp, counting rows and forcing a failure.
 * Local writes log history with isRemote 0, while updates and deletes given a remote time store
 * that time in UTC and log isRemote 1. A record and its history have to change together or not at
 * all, which the last test checks by making the history insert fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

// Has the same fixed-width form as stored stamps, so comparing the texts compares the times. The
// other side of those comparisons is a std::string, so characters are compared and not pointers.
constexpr const char* kOld = "2000-01-01T00:00:00.000000Z";

// gtest builds a new fixture object for each test, so ids, row counts and the refusing trigger do
// not carry over to the next one.
class TimelineTest : public ::testing::Test {
 protected:
  QivDatabase& db() { return store_.db(); }

  // Rows come in the order they were inserted, not by timestamp; the tests index into the result
  // and depend on that.
  std::vector<HistoryTimelineData> history(std::int64_t timelineId) {
    return store_.schema().historyTimeline.select("WHERE timeline_id = ? ORDER BY id", timelineId);
  }
  // Counts the rows of all records, so a history row written for the wrong record is noticed too.
  // count(*) returns a row even for an empty table, so the dereference has a value.
  std::int64_t historyCount() { return *store_.sql().queryInt64("SELECT count(*) FROM history_timeline"); }
  // Puts an old stamp on the record, so a restamp shows.
  void age(std::int64_t id) { store_.sql().execute("UPDATE timeline SET timestamp = ? WHERE id = ?", kOld, id); }
  // Makes every later insert into `table` fail inside the engine.
  void refuseInsertsInto(const std::string& table) {
    // A TEMP trigger belongs to the connection and is not stored in the database file.
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so undoing
    // earlier statements is up to the database code under test. The trigger name is fixed, so a
    // second call on the same connection would fail.
    store_.sql().executeScript("CREATE TEMP TRIGGER refuse BEFORE INSERT ON " + table +
                               " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }

  test::TempStore store_;
};

TEST_F(TimelineTest, CreateWritesTheRowAndOneHistoryRowPerGivenField) {
  // Without an end time the record counts as running. The test creates no task 7, so a record is
  // accepted without a matching task.
  const std::int64_t running = db().createTimeRecord(
      {.taskId = 7, .startTime = "2024-01-02T03:04:05.678Z", .worldId = "w-running"});
  const std::int64_t closed = db().createTimeRecord(
      {.taskId = 7, .startTime = "2024-01-02T03:04:05Z", .worldId = "w-closed", .endTime = "2024-01-02T04:00:00Z"});

  const TimelineEntry row = *db().getTimeRecordById(running);
  EXPECT_EQ(row.taskId, 7);
  EXPECT_EQ(row.worldId, "w-running");
  EXPECT_EQ(row.startTime, "2024-01-02T03:04:05.678Z");  // kept as given, never reformatted
  EXPECT_EQ(row.endTime, std::nullopt);
  EXPECT_EQ(row.removed, 0);
  EXPECT_EQ(row.timestamp.size(), 27u);
  EXPECT_EQ(db().getTimeRecordById(closed)->endTime, "2024-01-02T04:00:00Z");

  struct Expected {
    std::string field;
    std::string newValue;
  };
  // Checks order as well as content. The size assertion comes first because the loop indexes
  // `expected` by the row count; when it fails it leaves the lambda, not the test.
  const auto check = [&](std::int64_t id, const std::string& worldId, const std::vector<Expected>& expected) {
    const auto rows = history(id);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].field, expected[i].field);
      EXPECT_EQ(rows[i].newValue, expected[i].newValue);
      EXPECT_EQ(rows[i].oldValue, std::nullopt);
      EXPECT_EQ(rows[i].worldId, worldId);
      EXPECT_EQ(rows[i].isRemote, 0);
      EXPECT_EQ(rows[i].timestamp.size(), 27u);
    }
  };
  // The missing end time gets no row at all, not a row with a null value. The task id is logged as
  // text, and the world id is carried on each row instead of being logged as a field.
  check(running, "w-running", {{"taskId", "7"}, {"startTime", "2024-01-02T03:04:05.678Z"}});
  check(closed, "w-closed",
        {{"taskId", "7"}, {"startTime", "2024-01-02T03:04:05Z"}, {"endTime", "2024-01-02T04:00:00Z"}});
}

TEST_F(TimelineTest, UpdateRestampsAlwaysAndWritesHistoryOnlyForChangedTexts) {
  // "S1" is no timestamp and is still accepted: start and end are plain texts here, and a change
  // means a different text.
  const auto id = db().createTimeRecord({.taskId = 1, .startTime = "S1", .worldId = "w"});
  // Stands at 2 here, the "taskId" and "startTime" rows from the creation.
  const auto before = historyCount();

  // Closing the running record: one "endTime" row with no old value.
  EXPECT_TRUE(db().updateTimeRecord(id, {.endTime = "E1"}));
  ASSERT_EQ(historyCount(), before + 1);
  const HistoryTimelineData closing = history(id).back();
  EXPECT_EQ(closing.field, "endTime");
  EXPECT_EQ(closing.oldValue, std::nullopt);
  EXPECT_EQ(closing.newValue, "E1");
  EXPECT_EQ(closing.isRemote, 0);

  // Same start text, and no times at all: true, restamped, no history.
  for (const QivDatabase::TimeRecordUpdate& same :
       {QivDatabase::TimeRecordUpdate{.startTime = "S1"}, QivDatabase::TimeRecordUpdate{}}) {
    // Ageing the record again on each pass proves that this very call restamped it, not the one
    // before.
    age(id);
    EXPECT_TRUE(db().updateTimeRecord(id, same));
    EXPECT_GT(db().getTimeRecordById(id)->timestamp, kOld);
    EXPECT_EQ(historyCount(), before + 1);
  }

  // Both changed: start first, then end, each with the stored old text.
  EXPECT_TRUE(db().updateTimeRecord(id, {.startTime = "S2", .endTime = "E2"}));
  const auto rows = history(id);
  // 2 rows from the creation, 1 from closing the record and 2 from this call, so the new ones are
  // at index 3 and 4.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].field, "startTime");
  EXPECT_EQ(rows[3].oldValue, "S1");
  EXPECT_EQ(rows[3].newValue, "S2");
  EXPECT_EQ(rows[4].field, "endTime");
  EXPECT_EQ(rows[4].oldValue, "E1");
  EXPECT_EQ(rows[4].newValue, "E2");
  const TimelineEntry row = *db().getTimeRecordById(id);
  EXPECT_EQ(row.startTime, "S2");
  EXPECT_EQ(row.endTime, "E2");

  // A missing record: false, nothing written.
  EXPECT_FALSE(db().updateTimeRecord(id + 100, {.startTime = "S3"}));
  // Still the 5 rows from before, as the refused update logged nothing. The count below shows that
  // it created no record either.
  EXPECT_EQ(historyCount(), before + 3);
  EXPECT_EQ(*store_.sql().queryInt64("SELECT count(*) FROM timeline"), 1);
}

TEST_F(TimelineTest, DeleteMarksRemovedEveryTimeAndKeepsTheRowForLookups) {
  const auto id = db().createTimeRecord({.taskId = 1, .startTime = "S", .worldId = "w-del"});
  // The old stamp makes the restamp by the deletes visible in the comparison further down.
  age(id);
  EXPECT_TRUE(db().deleteTimeRecord(id));
  EXPECT_TRUE(db().deleteTimeRecord(id));
  // id + 1 was never created. A missing record gives false, whereas one already removed gives
  // true.
  EXPECT_FALSE(db().deleteTimeRecord(id + 1));

  const TimelineEntry row = *db().getTimeRecordById(id);
  EXPECT_EQ(row.removed, 1);
  EXPECT_GT(row.timestamp, kOld);
  // Lookups by id and by world id and the list of all rows still return the removed record; the
  // list for its task leaves it out.
  EXPECT_EQ(db().getTimeRecordByWorldId("w-del"), row);
  EXPECT_EQ(db().getAllTimelineRows(), std::vector<TimelineEntry>{row});
  EXPECT_TRUE(db().getTimelineForTask(1).empty());

  const auto rows = history(id);
  // 2 rows from the creation and one for each successful delete, so the loop starts at index 2.
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(rows[i].field, "removed");
    // Both deletes log the step from "0" to "1", even though the second found the record already
    // removed.
    EXPECT_EQ(rows[i].oldValue, "0");
    EXPECT_EQ(rows[i].newValue, "1");
    EXPECT_EQ(rows[i].worldId, "w-del");
    EXPECT_EQ(rows[i].isRemote, 0);
  }
}

TEST_F(TimelineTest, RemoteChangesCarryTheNormalisedRemoteTimeAndAreMarkedRemote) {
  // Noon at +02:00 is 10:00 UTC, which is the stamp expected below.
  const auto id = db().createTimeRecordFromRemote(
      {.remoteTimestamp = "2024-05-01T12:00:00+02:00", .startTime = "S", .taskId = 3, .worldId = "w-r"});
  EXPECT_TRUE(history(id).empty());  // nothing of it is sent back
  TimelineEntry row = *db().getTimeRecordById(id);
  EXPECT_EQ(row.timestamp, "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(row.endTime, std::nullopt);
  EXPECT_EQ(row.worldId, "w-r");

  // The remote time is the same instant the record already carries, and the update is still
  // applied.
  EXPECT_TRUE(db().updateTimeRecord(id, {.endTime = "E", .remoteTimestamp = "2024-05-01T10:00:00Z"}));
  EXPECT_TRUE(db().deleteTimeRecord(id, "2024-05-02T10:00:00.5Z"));
  row = *db().getTimeRecordById(id);
  // The record takes the time of the last remote change, with .5 widened to six digits. Each
  // history row keeps the time of its own change.
  EXPECT_EQ(row.timestamp, "2024-05-02T10:00:00.500000Z");
  const auto rows = history(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].field, "endTime");
  EXPECT_EQ(rows[0].timestamp, "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(rows[0].isRemote, 1);
  EXPECT_EQ(rows[1].field, "removed");
  EXPECT_EQ(rows[1].timestamp, "2024-05-02T10:00:00.500000Z");
  EXPECT_EQ(rows[1].isRemote, 1);
}

TEST_F(TimelineTest, ABadRemoteTimestampFailsBeforeAnythingIsWritten) {
  const auto id = db().createTimeRecord({.taskId = 1, .startTime = "S", .worldId = "w"});
  // With an old stamp, even a restamp without any other change would break the whole-row
  // comparison at the end.
  age(id);
  const TimelineEntry before = *db().getTimeRecordById(id);
  const auto historyBefore = historyCount();

  // The new start text is valid on its own, so a write made before the time is checked would show
  // up as "X".
  EXPECT_THROW(db().updateTimeRecord(id, {.startTime = "X", .remoteTimestamp = "yesterday"}), InvalidDataError);
  EXPECT_THROW(db().deleteTimeRecord(id, "2024-13-01T00:00:00Z"), InvalidDataError);
  EXPECT_THROW(db().createTimeRecordFromRemote({.remoteTimestamp = "", .startTime = "S", .taskId = 1, .worldId = "r"}),
               InvalidDataError);
  // The direct history insert checks its time in the same way, although it does not touch the
  // record.
  EXPECT_THROW(db().insertTimelineHistory("startTime", "x", id, {.timestamp = "noon"}), InvalidDataError);

  EXPECT_EQ(db().getTimeRecordById(id), before);
  EXPECT_EQ(historyCount(), historyBefore);
  EXPECT_EQ(*store_.sql().queryInt64("SELECT count(*) FROM timeline"), 1);
}

TEST_F(TimelineTest, ListsAndTheRunningRecord) {
  // Records are made out of start order on purpose, so a list sorted by id would differ from one
  // sorted by start time.
  const auto late = db().createTimeRecord({.taskId = 1, .startTime = "2024-01-03T00:00:00Z", .worldId = "a"});
  const auto early = db().createTimeRecord(
      {.taskId = 1, .startTime = "2024-01-01T00:00:00Z", .worldId = "b", .endTime = "2024-01-01T01:00:00Z"});
  const auto gone = db().createTimeRecord({.taskId = 1, .startTime = "2024-01-02T00:00:00Z", .worldId = "c"});
  const auto latestRunning = db().createTimeRecord({.taskId = 2, .startTime = "2024-01-05T00:00:00Z", .worldId = "d"});
  const auto deletedRunning = db().createTimeRecord({.taskId = 2, .startTime = "2024-01-09T00:00:00Z", .worldId = "e"});
  db().deleteTimeRecord(gone);
  db().deleteTimeRecord(deletedRunning);

  std::vector<std::int64_t> ids;
  for (const auto& row : db().getTimelineForTask(1)) ids.push_back(row.id);
  // January 1 comes before January 3 although its id is greater. The record of January 2 is
  // removed and therefore missing.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{early, late}));
  EXPECT_TRUE(db().getTimelineForTask(99).empty());

  // The latest-started live running record; the deleted one started later.
  EXPECT_EQ(db().getActiveTimeRecord()->id, latestRunning);
  // Closing the newest running record hands the role to `late`, which belongs to another task: the
  // search spans all tasks. Once that is closed too, the two removed records are the ones left
  // without an end, and they do not count.
  db().updateTimeRecord(latestRunning, {.endTime = "2024-01-05T01:00:00Z"});
  EXPECT_EQ(db().getActiveTimeRecord()->id, late);
  db().updateTimeRecord(late, {.endTime = "2024-01-03T01:00:00Z"});
  EXPECT_EQ(db().getActiveTimeRecord(), std::nullopt);

  // All five records created above, the two removed ones included.
  EXPECT_EQ(db().getAllTimelineRows().size(), 5u);
  EXPECT_EQ(db().getTimeRecordById(12345), std::nullopt);
  EXPECT_EQ(db().getTimeRecordByWorldId("nobody"), std::nullopt);
}

TEST_F(TimelineTest, InsertHistoryAndTheLatestRowOfAField) {
  const auto id = db().createTimeRecord({.taskId = 1, .startTime = "S", .worldId = "w-h"});
  const auto first = db().insertTimelineHistory("endTime", "E1", id, {.timestamp = "2024-06-01T10:00:00Z"});
  // 12:00 at +02:00 is 10:00 UTC, the same instant as `first`, so the two rows differ in id but
  // not in time.
  const auto tie = db().insertTimelineHistory("endTime", "E2", id,
                                              {.oldValue = "E1", .timestamp = "2024-06-01T12:00:00+02:00",
                                               .isRemote = true});
  // Inserted last but dated a month earlier. If the latest row were picked by id alone, this one
  // would win.
  db().insertTimelineHistory("endTime", "E0", id, {.timestamp = "2024-05-01T00:00:00Z"});
  // An orphaned history row gets an empty world id.
  const auto orphan = db().insertTimelineHistory("endTime", std::nullopt, id + 50);

  const HistoryTimelineData latest = *db().getLatestTimelineHistoryForField(id, "endTime");
  EXPECT_EQ(latest.id, tie);  // same time as `first`: the greater id wins
  EXPECT_GT(tie, first);
  EXPECT_EQ(latest.timestamp, "2024-06-01T10:00:00.000000Z");
  EXPECT_EQ(latest.oldValue, "E1");
  EXPECT_EQ(latest.worldId, "w-h");
  EXPECT_EQ(latest.isRemote, 1);
  // This row was logged by the creation of the record, not by a direct insert.
  EXPECT_EQ(db().getLatestTimelineHistoryForField(id, "startTime")->newValue, "S");
  EXPECT_EQ(db().getLatestTimelineHistoryForField(id, "removed"), std::nullopt);

  // Found by the timeline id stored in the history row, so the lookup works without a record of
  // that id.
  const HistoryTimelineData orphanRow = *db().getLatestTimelineHistoryForField(id + 50, "endTime");
  EXPECT_EQ(orphanRow.id, orphan);
  EXPECT_EQ(orphanRow.worldId, "");
  EXPECT_EQ(orphanRow.newValue, std::nullopt);
  EXPECT_EQ(orphanRow.isRemote, 0);
}

TEST_F(TimelineTest, AWriteWhoseHistoryFailsLeavesNoChangeBehind) {
  const auto id = db().createTimeRecord({.taskId = 1, .startTime = "S", .worldId = "w"});
  age(id);
  const TimelineEntry before = *db().getTimeRecordById(id);
  // Set after the creation, which has to log history itself and would otherwise be refused.
  refuseInsertsInto("history_timeline");

  EXPECT_THROW(db().updateTimeRecord(id, {.endTime = "E"}), SqlError);
  EXPECT_THROW(db().deleteTimeRecord(id), SqlError);
  EXPECT_THROW(db().createTimeRecord({.taskId = 1, .startTime = "S2", .worldId = "w2"}), SqlError);
  // Comparing the full list covers three things at once: the update and the delete left the record
  // and its stamp alone, and the failed creation left no record without history.
  EXPECT_EQ(db().getAllTimelineRows(), std::vector<TimelineEntry>{before});

  // Inside a caller's transaction the failed write is undone alone; the
  // caller that catches it keeps and commits its own work.
  db().transaction([&] {
    db().setProperty("kept", "yes");
    // EXPECT_THROW catches the error inside the callback, so the outer transaction sees a normal
    // return and commits the property.
    EXPECT_THROW(db().deleteTimeRecord(id, "2024-01-01T00:00:00Z"), SqlError);
  });
  EXPECT_EQ(db().getProperty("kept"), "yes");
  EXPECT_EQ(db().getTimeRecordById(id), before);
}

}  // namespace
}  // namespace qiv
