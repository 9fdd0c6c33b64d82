#include "data/sync/sync_journal.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "data/database/qiv_database.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

class SyncJournalTest : public test::TempStoreTest {
 protected:
  SyncLogRun begin(SyncJournal& journal, std::string trigger = "relay") {
    return test::runTask(journal.begin(std::move(trigger), "dev-1", std::nullopt));
  }
  std::vector<SyncLogEventRow> events(std::int64_t runId) {
    SyncLogEventQuery query;
    query.runId = runId;
    return db().getSyncLogEvents(query);
  }
  SyncLogRunRow run(std::int64_t id) {
    for (const SyncLogRunRow& row : db().getSyncLogRuns()) {
      if (row.id == id) return row;
    }
    ADD_FAILURE() << "no run " << id;
    return {};
  }
  std::int64_t runCount() { return sql().queryInt64("SELECT count(*) FROM sync_log_runs").value_or(-1); }
};

TEST_F(SyncJournalTest, RunsAndEventsLandAsTheirRows) {
  SyncJournal journal(db());
  SyncLogRun packaging = test::runTask(journal.begin("relay", "dev-1", "relay https://ann:s3cret@relay.example/"));
  ASSERT_TRUE(packaging.runId());
  EXPECT_TRUE(journal.activeRunIds().contains(*packaging.runId()));
  packaging.add(sync_log_kind::packaged, {.counter = 5,
                                           .detail = nlohmann::ordered_json{{"changes", 2}, {"full_state", false}},
                                           .direction = "out",
                                           .originDevice = "dev-1",
                                           .packetHash = "abc"});
  packaging.add(sync_log_kind::changeOut, {.direction = "out",
                                           .entityType = "task",
                                           .field = "title",
                                           .hasValue = true,
                                           .remoteTs = "2024-01-01T00:00:00.000Z",
                                           .value = "A  title\n\nwith\tspace",
                                           .worldId = "w1"});
  packaging.add(sync_log_kind::lwwTie, {.level = SyncLogLevel::warning});
  packaging.add(sync_log_kind::packetDiverged, {.level = SyncLogLevel::warning});
  packaging.add(sync_log_kind::decodeFailed, {.level = SyncLogLevel::error, .message = "bad"});
  packaging.tally(sync_log_kind::applied);
  EXPECT_TRUE(events(*packaging.runId()).empty()) << "nothing is written before a flush";
  test::runTask(packaging.finish("failed", "Relay down"));

  const SyncLogRunRow row = run(*packaging.runId());
  EXPECT_EQ(row.trigger, "relay");
  EXPECT_EQ(row.remote, "relay https://relay.example/") << "user information is never stored";
  EXPECT_EQ(row.deviceId, "dev-1");
  EXPECT_EQ(row.outcome, "failed");
  EXPECT_EQ(row.error, "Relay down");
  EXPECT_TRUE(row.finishedAt.has_value());
  EXPECT_EQ(nlohmann::json::parse(row.countsJson),
            nlohmann::json::parse(R"({"applied":1,"change-out":1,"decode-failed":1,"errors":1,"lww-tie":1,)"
                                  R"("packaged":1,"packet-diverged":1,"warnings":2})"));
  EXPECT_FALSE(journal.activeRunIds().contains(*packaging.runId()));

  const std::vector<SyncLogEventRow> rows = events(*packaging.runId());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].seq, 0);
  EXPECT_EQ(rows[0].kind, "packaged");
  EXPECT_EQ(rows[0].direction, "out");
  EXPECT_EQ(rows[0].counter, 5);
  EXPECT_EQ(rows[0].detailJson, R"({"changes":2,"full_state":false})");
  EXPECT_FALSE(rows[0].valueHash.has_value());
  EXPECT_EQ(rows[1].valuePreview, "A title with space");
  EXPECT_EQ(rows[1].valueHash, SyncJournal::valueHash("A  title\n\nwith\tspace"));
  EXPECT_EQ(rows[2].level, 1);
  EXPECT_EQ(rows[4].level, 2);
  EXPECT_EQ(rows[4].message, "bad");
  EXPECT_EQ(rows[4].direction, "local");
  EXPECT_EQ(rows[4].seq, 4);
}

TEST_F(SyncJournalTest, FlushWritesOnlyWhatIsBufferedAndRollbackForgetsTheRest) {
  SyncJournal journal(db());
  SyncLogRun run = begin(journal);
  test::runTask(run.flush());
  EXPECT_EQ(this->run(*run.runId()).countsJson, "{}");

  run.tally(sync_log_kind::applied);
  test::runTask(run.flush());
  EXPECT_EQ(this->run(*run.runId()).countsJson, R"({"applied":1})") << "a tally alone rewrites the counts";

  run.add(sync_log_kind::packetStored);
  const SyncLogMark mark = run.mark();
  run.add(sync_log_kind::applied);
  run.add(sync_log_kind::lwwTie, {.level = SyncLogLevel::warning});
  run.add(sync_log_kind::decodeFailed, {.level = SyncLogLevel::error});
  run.rollbackTo(mark);
  run.add(sync_log_kind::applyFailed, {.level = SyncLogLevel::error});
  test::runTask(run.finish());
  EXPECT_EQ(nlohmann::json::parse(this->run(*run.runId()).countsJson),
            nlohmann::json::parse(R"({"applied":1,"apply-failed":1,"errors":1,"packet-stored":1})"));
  const std::vector<SyncLogEventRow> rows = events(*run.runId());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "packet-stored");
  EXPECT_EQ(rows[1].kind, "apply-failed");
  EXPECT_EQ(this->run(*run.runId()).outcome, "ok");
}

// A packet journals one event per change: tens of thousands are written
// in slices with the loop turning between them, in order, nothing lost.
TEST_F(SyncJournalTest, AFlushOfManyEventsLetsTheLoopTurnAndKeepsTheirOrder) {
  SyncJournal journal(db());
  SyncLogRun run = begin(journal);
  constexpr int kEvents = 2500;
  for (int i = 0; i < kEvents; ++i) run.add(sync_log_kind::changeOut, {.message = "change " + std::to_string(i)});
  int turns = 0;
  const guint ticker = g_idle_add(
      [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
      },
      &turns);
  test::runTask(run.finish());
  g_source_remove(ticker);
  EXPECT_GE(turns, 1) << "the batch was written in one stretch";
  const std::vector<SyncLogEventRow> rows = events(*run.runId());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(rows[static_cast<std::size_t>(i)].message, "change " + std::to_string(i)) << "at " << i;
  }
  EXPECT_EQ(nlohmann::json::parse(this->run(*run.runId()).countsJson),
            nlohmann::json::parse(R"({"change-out":2500})"));
}

TEST_F(SyncJournalTest, ARunWhoseStartFailedDoesNothing) {
  SyncJournal journal(db());
  db().close();
  SyncLogRun run = begin(journal);
  EXPECT_FALSE(run.runId());
  run.add(sync_log_kind::note, {.message = "x"});
  run.tally(sync_log_kind::applied);
  run.rollbackTo({});
  test::runTask(run.flush());
  test::runTask(run.finish("failed", "e"));
  EXPECT_TRUE(run.counts().empty());
}

TEST_F(SyncJournalTest, HousekeepingMarksLeftRunsAndPrunesByAgeAndCount) {
  // Runs an earlier process left open, one of them 31 days old.
  const std::int64_t left = db().startSyncLogRun("relay", std::nullopt, "d");
  const std::int64_t old = db().startSyncLogRun("relay", std::nullopt, "d");
  db().insertSyncLogEvents(std::vector<SyncLogEventsCompanion>{
      {.runId = old, .seq = 0, .at = QivDatabase::nowIso(), .kind = "note"}});
  const Instant now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  sql().execute("UPDATE sync_log_runs SET started_at = ? WHERE id = ?",
                QivDatabase::formatIso(now - std::chrono::hours(24 * 31)), old);

  Instant clock = now;
  SyncJournal journal(db());
  journal.setClockForTesting([&] { return clock; });
  SyncLogRun open = begin(journal);
  EXPECT_EQ(run(left).outcome, "interrupted");
  EXPECT_FALSE(run(left).finishedAt.has_value());
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM sync_log_runs WHERE id = ?", old), 0);
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM sync_log_events WHERE run_id = ?", old), 0);

  // 250 young runs: the next housekeeping keeps the newest 200, but not
  // within the hour.
  for (int i = 0; i < 248; ++i) db().startSyncLogRun("package", std::nullopt, "d");
  clock += std::chrono::minutes(59);
  begin(journal);
  EXPECT_EQ(runCount(), 251);
  EXPECT_EQ(sql().queryText("SELECT outcome FROM sync_log_runs WHERE id = ?", *open.runId()), "running")
      << "a run still open here is never marked";

  clock += std::chrono::minutes(1);
  const SyncLogRun newest = begin(journal);
  EXPECT_EQ(runCount(), 201) << "200 kept before the new run was added";
  EXPECT_EQ(sql().queryInt64("SELECT min(id) FROM sync_log_runs"), *newest.runId() - 200);
}

// The sqlcipher tool, a reader that is not ours, sees the journal of an
// encrypted store.
TEST(SyncJournalFileTest, TheSqlcipherToolReadsTheRows) {
  const std::string path = std::filesystem::temp_directory_path() / ("qiv-journal-" + std::to_string(::getpid()) + ".qiv");
  std::filesystem::remove(path);
  {
    auto db = QivDatabase::fromPath(path, std::string("pw"));
    ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
    SyncJournal journal(*db);
    SyncLogRun run = test::runTask(journal.begin("compaction", "dev-9", "relay https://me:pw@r.example"));
    run.add(sync_log_kind::compaction, {.counter = 3, .originDevice = "dev-9"});
    test::runTask(run.finish());
    db->close();
  }
  const std::string command = "printf \"PRAGMA key = '%s';\\n.mode list\\nSELECT trigger, remote, outcome, "
                              "counts_json FROM sync_log_runs;\\nSELECT kind, counter, origin_device FROM "
                              "sync_log_events;\\n\" '" +
                              QivDatabase::keyTextFor("pw") + "' | sqlcipher '" + path + "' 2>&1";
  std::string answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) answer += buffer;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(answer, "compaction|relay https://r.example|ok|{\"compaction\":1}\ncompaction|3|dev-9\n");
}

TEST(SyncJournalValuesTest, PreviewsAndHashes) {
  const auto repeat = [](std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  const std::string hash(64, 'e');
  struct Case {
    std::string entityType;
    std::string field;
    std::optional<std::string> value;
    std::optional<std::string> preview;
  };
  const Case cases[] = {
      {"task", "title", std::nullopt, std::nullopt},
      {"task", "title", std::string(100, 'x'), std::string(80, 'x') + "\u2026"},
      {"task", "title", std::string(80, 'x'), std::string(80, 'x')},
      {"task", "title", "two\n\nwords", "two words"},
      {"task", "title", "  \t padded \u00a0 ", "padded"},
      {"task", "title", std::string(79, 'x') + "\U0001F600", std::string(79, 'x') + "\u2026"},
      // Long values are decoded in slices: characters across a slice's
      // edge, a long run of space before the words, space after them.
      {"task", "content", "x" + repeat("\u00e9", 300), "x" + repeat("\u00e9", 79) + "\u2026"},
      {"task", "content", std::string(600, ' ') + "late\n\nwords", "late words"},
      {"task", "content", std::string(80, 'x') + std::string(600, '\n'), std::string(80, 'x')},
      {"task", "content", std::string(80, 'x') + std::string(600, '\n') + "y", std::string(80, 'x') + "\u2026"},
      {"file", "content", "blob:" + hash, "blob eeeeeeeeeeee\u2026"},
      {"file", "content", std::string(400, 'A'), "inline 300 bytes"},
      {"file", "filename", "a   b.txt", "a b.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncJournal::valuePreview(c.entityType, c.field, c.value), c.preview) << c.value.value_or("<none>");
  }
  EXPECT_EQ(SyncJournal::valueHash(std::nullopt), std::nullopt);
  EXPECT_EQ(SyncJournal::valueHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(SyncJournal::relayRemote("https://u:p@h.example:8443/base"), "relay https://h.example:8443/base");
  EXPECT_EQ(SyncJournal::withoutUserinfo("http://127.0.0.1:5/x@y"), "http://127.0.0.1:5/x@y");
  EXPECT_EQ(SyncJournal::withoutUserinfo("peer laptop"), "peer laptop");
}

}  // namespace
}  // namespace qiv
