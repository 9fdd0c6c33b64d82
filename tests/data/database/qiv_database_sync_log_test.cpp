/*
 * Checks the journal of sync runs and the events logged under them. Runs are opened, updated and
 * closed through the database, events are inserted in batches that refer to a run by its id, and
 * the tests read both back through the listing calls or with plain SQL. Further tests cover the
 * event filters, the labels shown for world ids, the pruning of old runs together with their
 * events, and the closing of runs that were left open. Start times can't be passed in, so tests
 * that need old runs rewrite them afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

// The clock value is cut to whole microseconds and written by the database's own formatter, so the
// result can be compared as text with stored times.
std::string agoIso(std::chrono::hours hours) {
  return QivDatabase::formatIso(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - hours));
}

class SyncJournalTest : public test::TempStoreTest {
 protected:
  // Dereferences the lookup without a check, so the id must belong to an existing run.
  SyncLogRunRow run(std::int64_t id) { return *schema().syncLogRuns.selectOne("WHERE id = ?", id); }
  // A table name can't be a bound parameter, so it is pasted into the statement. Callers pass
  // fixed literals.
  std::int64_t count(const char* table) {
    return *sql().queryInt64(std::string("SELECT COUNT(*) FROM ") + table);
  }
  // `runs` runs, each with two events; started_at of run i (from 0) is
  // `startedAt(i)`. Answers their ids in order.
  std::vector<std::int64_t> addRuns(int runs, const std::function<std::string(int)>& startedAt) {
    std::vector<std::int64_t> ids;
    // One transaction around the whole loop spares a commit for each statement, which counts with
    // 250 runs.
    db().transaction([&] {
      for (int i = 0; i < runs; ++i) {
        const std::int64_t id = db().startSyncLogRun("relay", std::nullopt, "dev");
        // The run is opened with the current time first and dated back here, as startSyncLogRun
        // takes no time.
        sql().execute("UPDATE sync_log_runs SET started_at = ? WHERE id = ?", startedAt(i), id);
        const std::vector<SyncLogEventsCompanion> events = {
            {.runId = id, .seq = 0, .at = QivDatabase::nowIso(), .kind = "start"},
            {.runId = id, .seq = 1, .at = QivDatabase::nowIso(), .kind = "end"}};
        db().insertSyncLogEvents(events);
        ids.push_back(id);
      }
    });
    return ids;
  }
};

TEST_F(SyncJournalTest, RunsOpenWithDefaultsAndUpdateOnlyWhatIsGiven) {
  const std::int64_t id = db().startSyncLogRun("lan-serve", std::string("laptop"), "dev-1");
  SyncLogRunRow row = run(id);
  EXPECT_TRUE(QivDatabase::parseIso(row.startedAt));
  EXPECT_EQ(row.finishedAt, std::nullopt);
  EXPECT_EQ(row.trigger, "lan-serve");
  EXPECT_EQ(row.remote, "laptop");
  EXPECT_EQ(row.deviceId, "dev-1");
  EXPECT_EQ(row.outcome, "running");
  EXPECT_EQ(row.error, std::nullopt);
  EXPECT_EQ(row.countsJson, "{}");

  // With no options given, only the counts change: the outcome stays "running" and the finish time
  // stays empty. The answer is the number of rows updated.
  EXPECT_EQ(db().updateSyncLogRun(id, "{\"packet-applied\":2}"), 1);
  row = run(id);
  EXPECT_EQ(row.countsJson, "{\"packet-applied\":2}");
  EXPECT_EQ(row.outcome, "running");
  EXPECT_EQ(row.finishedAt, std::nullopt);

  // The finished flag is what sets the finish time; an outcome alone is not shown to do so.
  EXPECT_EQ(db().updateSyncLogRun(id, "{\"errors\":1}", {.outcome = "failed", .error = "boom", .finished = true}), 1);
  row = run(id);
  EXPECT_EQ(row.outcome, "failed");
  EXPECT_EQ(row.error, "boom");
  ASSERT_TRUE(row.finishedAt);
  // Both times are texts in the same format, so comparing them as strings orders them by time.
  EXPECT_GE(*row.finishedAt, row.startedAt);

  // An id that no run has updates nothing and answers 0 instead of failing.
  EXPECT_EQ(db().updateSyncLogRun(id + 100, "{}", {.finished = true}), 0);

  const std::int64_t newer = db().startSyncLogRun("relay", std::nullopt, "");
  EXPECT_GT(newer, id);
  EXPECT_EQ(run(newer).remote, std::nullopt);
  ASSERT_EQ(db().getSyncLogRuns().size(), 2u);
  // The newest run comes first in the listing.
  EXPECT_EQ(db().getSyncLogRuns()[0].id, newer);
}

TEST_F(SyncJournalTest, EventFiltersAndSearch) {
  const std::int64_t r1 = db().startSyncLogRun("relay", std::nullopt, "dev");
  const std::int64_t r2 = db().startSyncLogRun("lan", std::nullopt, "dev");
  const std::string at = QivDatabase::nowIso();
  // Given out of order, to show the listing's order.
  const std::vector<SyncLogEventsCompanion> events = {
      {.runId = r1, .seq = 1, .at = at, .level = 1, .kind = "packet-applied", .direction = "in",
       .packetHash = "abcdef", .worldId = "w-task"},
      {.runId = r1, .seq = 0, .at = at, .kind = "run-start", .message = "Starting 100% sync"},
      {.runId = r2, .seq = 0, .at = at, .level = 2, .kind = "push-failed", .direction = "out",
       .packetHash = "00abcd", .valueHash = "ABC123"},
      {.runId = r2, .seq = 1, .at = at, .kind = "note", .worldId = "w-file", .detailJson = "{\"x\":\"Needle\"}"},
  };
  db().insertSyncLogEvents(events);
  // An empty batch is accepted and adds nothing, as the first case below shows with its four
  // events.
  db().insertSyncLogEvents({});

  struct Case {
    const char* name;
    SyncLogEventQuery query;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;  // (run, seq)
  };
  // The search is trimmed, ignores case, and matches hashes by prefix but other texts anywhere. So
  // "abcd" finds "abcdef" and not "00abcd", and "w%file" finds "w-file". World ids widen a search:
  // an event counts if it matches the text or has one of the ids. Other filters then narrow that
  // result: "needle" with "w-task" gives two events, and minLevel 1 drops the one with the default
  // level. Events that name no direction count as "local".
  const std::vector<Case> cases = {
      {"everything, newest run first, seq ascending", {}, {{r2, 0}, {r2, 1}, {r1, 0}, {r1, 1}}},
      {"minimum level", {.minLevel = 1}, {{r2, 0}, {r1, 1}}},
      {"one run", {.runId = r1}, {{r1, 0}, {r1, 1}}},
      {"direction", {.direction = "local"}, {{r2, 1}, {r1, 0}}},
      {"a blank search filters nothing", {.search = "  \t"}, {{r2, 0}, {r2, 1}, {r1, 0}, {r1, 1}}},
      {"hash prefix, not a middle piece", {.search = "abcd"}, {{r1, 1}}},
      {"value hash prefix ignores ASCII case", {.search = "abc1"}, {{r2, 0}}},
      {"trimmed of Unicode blanks", {.search = "\u3000needle\u00a0"}, {{r2, 1}}},
      {"a 60 KB search answers", {.search = std::string(60000, 'n')}, {}},
      {"contains, trimmed, case ignored", {.search = " needle "}, {{r2, 1}}},
      {"kind contains", {.search = "APPLIED"}, {{r1, 1}}},
      {"percent acts as a wildcard", {.search = "w%file"}, {{r2, 1}}},
      {"world ids count only with a search", {.worldIds = {"w-task"}}, {{r2, 0}, {r2, 1}, {r1, 0}, {r1, 1}}},
      {"world ids add to the search", {.search = "needle", .worldIds = {"w-task"}}, {{r2, 1}, {r1, 1}}},
      {"filters combine with the search", {.minLevel = 1, .search = "needle", .worldIds = {"w-task"}}, {{r1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::int64_t, std::int64_t>> actual;
    // Run and sequence number identify an event here, so comparing the pairs checks both the
    // selection and the order.
    for (const SyncLogEventRow& row : db().getSyncLogEvents(c.query)) actual.emplace_back(row.runId, row.seq);
    EXPECT_EQ(actual, c.expected);
  }
}

// 1500 ids exceed 999, a common default limit for bound parameters in older SQLite builds, so a
// query binding each id separately could fail there. Both the event search and the label lookup
// are given the whole set.
TEST_F(SyncJournalTest, ManyWorldIdsStayWithinTheParameterLimit) {
  const std::int64_t runId = db().startSyncLogRun("relay", std::nullopt, "dev");
  std::set<std::string> ids;
  std::vector<SyncLogEventsCompanion> events;
  db().transaction([&] {
    for (int i = 0; i < 1500; ++i) {
      const std::string id = "world-" + std::to_string(i);
      ids.insert(id);
      // Holds for i = 7, 507 and 1007, so the hits are spread widely over the set of ids. Each
      // event uses i as its seq, which makes the expected answer easy to read off.
      if (i % 500 == 7) {
        events.push_back({.runId = runId, .seq = i, .at = QivDatabase::nowIso(), .kind = "k", .worldId = id});
      }
      schema().tasks.insert(TasksCompanion{.worldId = id, .title = "T" + std::to_string(i),
                                           .timestamp = QivDatabase::nowIso()});
    }
  });
  // Its world id is outside the set and its kind doesn't contain the search text, so it must not
  // appear.
  events.push_back({.runId = runId, .seq = 9999, .at = QivDatabase::nowIso(), .kind = "other", .worldId = "x"});
  db().insertSyncLogEvents(events);

  std::vector<std::int64_t> seqs;
  // "zzz" occurs in none of the events, which leaves the world ids as the only reason for a match.
  for (const SyncLogEventRow& row : db().getSyncLogEvents({.search = "zzz", .worldIds = ids})) {
    seqs.push_back(row.seq);
  }
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{7, 507, 1007}));

  const std::map<std::string, std::string> labels = db().syncLogLabels(ids);
  EXPECT_EQ(labels.size(), 1500u);
  EXPECT_EQ(labels.at("world-1499"), "T1499");
}

TEST_F(SyncJournalTest, LabelsNameTasksAttachmentsAndTimeRecords) {
  // The insert answers the row id, which the attachment and the time record below use to point at
  // their task.
  const std::int64_t task = schema().tasks.insert(
      TasksCompanion{.worldId = "w-task", .title = "Report", .timestamp = QivDatabase::nowIso()});
  // Marked as removed, yet it must still get its label, since the log can mention things that were
  // deleted later.
  schema().tasks.insert(TasksCompanion{.worldId = "w-gone", .title = "Gone", .timestamp = QivDatabase::nowIso(),
                                       .removed = 1});
  schema().files.insert(FilesCompanion{.taskId = task, .worldId = "w-file", .filename = "scan.pdf",
                                       .timestamp = QivDatabase::nowIso()});
  schema().timeline.insert(TimelineCompanion{.taskId = task, .worldId = "w-time", .startTime = QivDatabase::nowIso(),
                                             .timestamp = QivDatabase::nowIso()});

  // A time record has no title of its own and borrows that of its task. "w-none" belongs to
  // nothing and is left out of the map, rather than mapped to an empty text.
  const std::map<std::string, std::string> expected = {
      {"w-task", "Report"}, {"w-gone", "Gone"}, {"w-file", "scan.pdf"}, {"w-time", "Time on \"Report\""}};
  EXPECT_EQ(db().syncLogLabels({"w-task", "w-gone", "w-file", "w-time", "w-none"}), expected);
  EXPECT_TRUE(db().syncLogLabels({}).empty());
}

// Two limits apply together: a run goes if it is not among the newest 200 or if it started before
// the cutoff. The first half of the test exceeds only the count, the second only the age.
TEST_F(SyncJournalTest, PruningKeepsTheNewest200RunsStartedAtOrAfterTheCutoff) {
  const std::string cutoff = agoIso(std::chrono::hours(24 * 30));
  EXPECT_EQ(db().pruneSyncLog(cutoff), 0);

  std::vector<std::int64_t> ids = addRuns(250, [](int) { return QivDatabase::nowIso(); });
  const std::vector<SyncLogRunRow> listed = db().getSyncLogRuns();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().id, ids.back());
  // Of 250 runs the listing shows the newest 200, so the last one listed is at index 50. Pruning
  // then removes exactly the 50 that were not listed.
  EXPECT_EQ(listed.back().id, ids[50]);
  EXPECT_EQ(db().pruneSyncLog(cutoff), 50);
  EXPECT_EQ(count("sync_log_runs"), 200);
  // Two events for each of the 200 remaining runs; those of the pruned runs went with them.
  EXPECT_EQ(count("sync_log_events"), 400);
  EXPECT_EQ(*sql().queryInt64("SELECT MIN(id) FROM sync_log_runs"), ids[50]);
  EXPECT_EQ(*sql().queryInt64("SELECT MIN(run_id) FROM sync_log_events"), ids[50]);

  db().clearSyncLog();
  // Neither count can be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(count("sync_log_runs") + count("sync_log_events"), 0);

  // The cutoff is compared as text: exactly at it is kept.
  ids = addRuns(10, [&](int i) {
    // Runs 0 to 2 are 31 days old, run 3 starts exactly at the cutoff and the other six start now.
    // Three go, leaving 7 runs and 14 events, with run 3 as the oldest.
    return i < 3 ? agoIso(std::chrono::hours(24 * 31)) : i == 3 ? cutoff : QivDatabase::nowIso();
  });
  EXPECT_EQ(db().pruneSyncLog(cutoff), 3);
  EXPECT_EQ(count("sync_log_runs"), 7);
  EXPECT_EQ(count("sync_log_events"), 14);
  EXPECT_EQ(*sql().queryInt64("SELECT MIN(id) FROM sync_log_runs"), ids[3]);
}

TEST_F(SyncJournalTest, ClosingAbandonedRunsSparesLiveAndFinishedOnes) {
  const std::int64_t live = db().startSyncLogRun("relay", std::nullopt, "dev");
  const std::int64_t abandoned = db().startSyncLogRun("relay", std::nullopt, "dev");
  const std::int64_t finished = db().startSyncLogRun("relay", std::nullopt, "dev");
  db().updateSyncLogRun(finished, "{}", {.outcome = "ok", .finished = true});
  const std::int64_t finishedRunning = db().startSyncLogRun("relay", std::nullopt, "dev");
  // Leaves a row whose outcome still says "running" although it has a finish time. Selecting by
  // outcome alone would wrongly mark it as interrupted.
  db().updateSyncLogRun(finishedRunning, "{}", {.finished = true});  // finished without an outcome

  // The argument names the runs still in progress, which must be spared. Of the four runs only the
  // abandoned one is neither live nor finished.
  EXPECT_EQ(db().closeAbandonedSyncLogRuns({live}), 1);
  EXPECT_EQ(run(live).outcome, "running");
  EXPECT_EQ(run(abandoned).outcome, "interrupted");
  // The finish time stays empty, since nobody knows when the run really stopped.
  EXPECT_EQ(run(abandoned).finishedAt, std::nullopt);
  EXPECT_EQ(run(finished).outcome, "ok");
  EXPECT_EQ(run(finishedRunning).outcome, "running");
  // The closed run no longer counts as running, so a second pass changes nothing.
  EXPECT_EQ(db().closeAbandonedSyncLogRuns({live}), 0);
}

}  // namespace
}  // namespace qiv
