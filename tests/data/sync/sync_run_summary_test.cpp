/*
 * Checks how a list of single-field sync changes is condensed into one readable line per entity,
 * and how an entity is named from its world id. The tests fill a temporary store with nodes,
 * attachments and time records, then compare the summaries and labels with exact texts. Times are
 * stored in UTC but shown in local time, so the fixture pins the zone first.
 */
#include "data/sync/sync_run_summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

class SyncRunSummaryTest : public test::TempStoreTest {
 protected:
  // Berlin is one hour ahead of UTC in January and two in July, so 09:30Z must read 10:30 in
  // winter.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    TempStoreTest::SetUp();
  }
  static SyncChange change(std::string type, std::string worldId, std::string field, std::optional<std::string> value,
                           bool creation = false, std::optional<std::string> parent = std::nullopt) {
    // Each change carries the same timestamp, so only the position in the list can decide the
    // order of the summary lines.
    return SyncChange{std::move(type), std::move(worldId), std::move(field), std::move(value),
                      "2024-01-01T00:00:00.000Z", creation, std::move(parent)};
  }
};

TEST_F(SyncRunSummaryTest, OneLinePerEntityInOrderOfFirstChange) {
  db().createTask({.title = "Groceries", .worldId = "t1"});
  db().createTask({.title = "Work", .worldId = "t2"});
  const std::vector<SyncEntityChange> lines = summarizeChanges(
      db(), {
                change("task", "t1", "title", "Shopping"),
                change("timeline", "r1", "endTime", "2024-01-01T09:30:00.000Z", false, "t2"),
                change("task", "t1", "content", "[]"),
                change("task", "t3", "title", "From afar", true),
                change("task", "t1", "orderId", "2"),
                change("file", "f1", "filename", "a.pdf"),
                change("file", "f1", "removed", "1"),
                change("task", "t2", "flags", "2"),
                change("timeline", "r2", "startTime", "2024-01-01T08:05:00.000Z", false, "t9"),
                change("timeline", "r2", "endTime", "not a time"),
                change("other", "x", "title", "y"),
            });
  // The three changes to t1 merge at the place of the first, under the stored title. The removal
  // of f1 replaces its other details. Parent t9 is not in the store, so r2 names no node, and its
  // unreadable end is shown as it came. The unknown type "other" yields no line.
  const std::vector<SyncEntityChange> expected = {
      {SyncEntityChangeKind::updated, "Node \"Groceries\"", "renamed to \"Shopping\", content edited, reordered"},
      {SyncEntityChangeKind::updated, "Time chunk", "until 10:30 on \"Work\""},
      {SyncEntityChangeKind::created, "Node \"From afar\"", std::nullopt},
      {SyncEntityChangeKind::removed, "File \"a.pdf\"", std::nullopt},
      {SyncEntityChangeKind::updated, "Node \"Work\"", "flags changed"},
      {SyncEntityChangeKind::updated, "Time chunk", "09:05\u2013not a time"},
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SyncRunSummaryTest, LabelsByWorldId) {
  const std::int64_t task = db().createTask({.title = "  Plan  ", .worldId = "t1"});
  db().createTask({.title = " ", .worldId = "t2"});
  db().createAttachment({.content = {1}, .filename = "", .taskId = task, .worldId = "f1"});
  db().createTimeRecord({.taskId = task, .startTime = "2024-01-01T08:00:00.000Z", .worldId = "r1"});
  EXPECT_EQ(labelForWorldId(db(), "task", "t1"), "Plan");
  EXPECT_EQ(labelForWorldId(db(), "task", "t2"), "Untitled node");
  EXPECT_EQ(labelForWorldId(db(), "file", "f1"), "Attachment");
  EXPECT_EQ(labelForWorldId(db(), "timeline", "r1"), "Time on \"Plan\"");
  EXPECT_EQ(labelForWorldId(db(), "task", "nope"), std::nullopt);
  EXPECT_EQ(labelForWorldId(db(), "other", "t1"), std::nullopt);
  // 22:15Z in July is 00:15 the next day in Berlin.
  EXPECT_EQ(fmtTime("2024-07-01T22:15:00Z"), "00:15");
}

}  // namespace
}  // namespace qiv
