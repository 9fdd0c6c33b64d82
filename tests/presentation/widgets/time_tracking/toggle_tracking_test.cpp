#include "presentation/widgets/time_tracking/toggle_tracking.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using namespace std::chrono;

class ToggleTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_.overrideWith(databaseProvider, &store_.db());
    a_ = db().createTask({.title = "A", .worldId = generateUuidV4()});
    b_ = db().createTask({.title = "B", .worldId = generateUuidV4()});
  }

  QivDatabase& db() { return store_.db(); }
  std::optional<std::int64_t> tracked() { return container_.read(activeTrackingProvider).taskId; }
  std::optional<std::int64_t> recordId() { return container_.read(activeTrackingProvider).recordId; }
  // Whether the timeline family of `task` comes to show `count` running
  // records, as the store's commits reach it.
  bool showsRunning(std::int64_t task, std::size_t count) {
    return test::runMainLoopUntil([&] {
      const AsyncValue<domain::TimeLine> line = container_.read(taskTimelineProvider, task);
      return line.hasValue() && static_cast<std::size_t>(std::count_if(
                                    line.value().records.begin(), line.value().records.end(),
                                    [](const domain::TimeRecord& record) { return !record.end; })) == count;
    });
  }
  void toggle(std::int64_t task) { test::runTask(toggleTracking(container_, task)); }
  std::vector<TimelineEntry> open() {
    std::vector<TimelineEntry> rows;
    for (const TimelineEntry& row : db().getAllTimelineRows()) {
      if (!row.endTime && row.removed == 0) rows.push_back(row);
    }
    return rows;
  }

  test::TempStore store_;
  ProviderContainer container_;
  std::int64_t a_ = 0, b_ = 0;
};

TEST_F(ToggleTrackingTest, StartsSwitchesAndStopsTheOneRunningRecord) {
  // Views of the records follow the store: nobody tells them of the toggle.
  FamilySubscription watchA = container_.watch(taskTimelineProvider, a_, [] {});
  FamilySubscription watchB = container_.watch(taskTimelineProvider, b_, [] {});
  ASSERT_TRUE(showsRunning(a_, 0));
  toggle(a_);
  ASSERT_EQ(tracked(), a_);
  const std::vector<TimelineEntry> first = open();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(recordId(), first[0].id);
  EXPECT_EQ(QivDatabase::parseIso(first[0].startTime), container_.read(activeTrackingProvider).start);
  EXPECT_TRUE(showsRunning(a_, 1));

  toggle(b_);
  EXPECT_EQ(tracked(), b_);
  const TimelineEntry closed = *db().getTimeRecordById(first[0].id);
  ASSERT_TRUE(closed.endTime);
  ASSERT_EQ(open().size(), 1u);
  const TimelineEntry second = open()[0];
  EXPECT_EQ(second.taskId, b_);
  EXPECT_EQ(recordId(), second.id);
  EXPECT_LE(*QivDatabase::parseIso(*closed.endTime), *QivDatabase::parseIso(second.startTime));
  EXPECT_TRUE(showsRunning(a_, 0));
  EXPECT_TRUE(showsRunning(b_, 1));

  toggle(b_);
  EXPECT_EQ(tracked(), std::nullopt);
  EXPECT_EQ(recordId(), std::nullopt);
  EXPECT_EQ(container_.read(activeTrackingProvider).start, std::nullopt);
  EXPECT_TRUE(open().empty());
  EXPECT_TRUE(showsRunning(b_, 0));
}

TEST_F(ToggleTrackingTest, WithoutADatabaseNothingChanges) {
  ProviderContainer bare;
  bare.overrideWith(databaseProvider, static_cast<QivDatabase*>(nullptr));
  test::runTask(toggleTracking(bare, a_));
  EXPECT_EQ(bare.read(activeTrackingProvider).taskId, std::nullopt);
}

// Views redraw from what they are told: every state a listener sees names
// a task together with its record and start, or nothing at all.
TEST_F(ToggleTrackingTest, ListenersSeeOnlyWholeStatesAcrossStartSwitchAndStop) {
  std::vector<std::string> torn;
  sigc::connection watch = container_.listen(activeTrackingProvider, [&] {
    const RunningRecord seen = runningRecordOf(container_);
    const bool whole = seen.taskId ? seen.start && seen.recordId : !seen.start && !seen.recordId;
    if (!whole) torn.push_back(seen.taskId ? std::to_string(*seen.taskId) : "none");
  });
  toggle(a_);
  toggle(b_);
  toggle(b_);
  watch.disconnect();
  EXPECT_TRUE(torn.empty()) << "torn states seen for: " << testing::PrintToString(torn);
}

// A second toggle asked for while the first is under way (here by a
// listener of the tracked task, as a view reacting to the change might) is
// ignored, so there is never a second open record.
TEST_F(ToggleTrackingTest, AToggleDuringAnotherIsIgnored) {
  toggle(a_);
  int nested = 0;
  sigc::connection reentry = container_.listen(activeTrackingProvider, [&] {
    ++nested;
    spawn(toggleTracking(container_, a_));
  });
  toggle(b_);
  reentry.disconnect();
  EXPECT_GT(nested, 0);
  EXPECT_EQ(tracked(), b_);
  ASSERT_EQ(open().size(), 1u);
  EXPECT_EQ(open()[0].id, recordId());
}

// The old record is closed but the new one cannot be written: nothing is
// tracked any more, so a later stop cannot stretch the closed record.
TEST_F(ToggleTrackingTest, AFailedStartLeavesNothingTracked) {
  toggle(a_);
  const std::int64_t first = *recordId();
  store_.sql().execute("CREATE TRIGGER refuse BEFORE INSERT ON timeline BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_ANY_THROW(toggle(b_));
  EXPECT_EQ(tracked(), std::nullopt);
  EXPECT_EQ(recordId(), std::nullopt);
  const std::string end = *db().getTimeRecordById(first)->endTime;
  store_.sql().execute("DROP TRIGGER refuse");
  toggle(a_);
  toggle(a_);
  EXPECT_EQ(*db().getTimeRecordById(first)->endTime, end);
}

TEST_F(ToggleTrackingTest, FinalizeWithOnlyAStartWritesOneClosedRecord) {
  const Instant start = time_point_cast<microseconds>(system_clock::now()) - minutes(5);
  container_.controller(activeTrackingProvider).value(RunningRecord{.taskId = a_, .start = start});
  test::runTask(finalizeActiveTimeRecord(container_));
  const std::vector<TimelineEntry> rows = db().getTimelineForTask(a_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].startTime, QivDatabase::formatIsoMillis(start));
  ASSERT_TRUE(rows[0].endTime);
  EXPECT_EQ(tracked(), a_) << "the values are the caller's to clear";
  clearActiveTrackingState(container_);
  EXPECT_EQ(tracked(), std::nullopt);
  EXPECT_EQ(container_.read(activeTrackingProvider).start, std::nullopt);
}

}  // namespace
}  // namespace qiv
