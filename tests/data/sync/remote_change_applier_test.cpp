/*
 * Drives RemoteChangeApplier with hand-made SyncChange values against a temporary store and checks
 * the returned outcome, the stored rows, the journal events and the queued conflicts together. The
 * fixture opens a journal run, points the applier at it and begins a packet, so that events carry
 * the packet's device and counter. The tests go through last-writer-wins on single fields, chunks,
 * moves and cycles, attachments, time records and the loss summary. The last one replays random
 * edits and compares the store with a Python model run as a child process.
 */
#include "data/sync/remote_change_applier.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

// Holds the chain of store, journal, run and applier that the tests share. The run comes from the
// journal and the applier keeps a pointer to the run, so setup builds them in that order and
// teardown undoes it from the other end.
class RemoteChangeApplierTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    journal_.emplace(db());
    // begin() is asynchronous, so runTask drives it to its result before the run is used.
    run_.emplace(test::runTask(journal_->begin("relay", "me", std::nullopt)));
    applier_.emplace(db());
    // The applier gets the address of the object inside run_, so run_ must not be reset or
    // emplaced again while the applier is in use.
    applier_->setJournalRun(&*run_);
    // The device and counter given here reappear as originDevice and counter on the journalled
    // events. The last argument is true for a full state, as the tally test uses it.
    applier_->beginPacket("peer", 3, false);
  }
  // The applier goes first because it points into run_, and the base class closes down last
  // because these objects were built on its store.
  void TearDown() override {
    applier_.reset();
    run_.reset();
    journal_.reset();
    TempStoreTest::TearDown();
  }
  // By default a change is an edit of an existing row: not a creation, and with no parent named.
  // The time is passed on as text, just as the caller wrote it.
  static SyncChange change(std::string type, std::string worldId, std::string field, std::optional<std::string> value,
                           std::string time, bool creation = false, std::optional<std::string> parent = std::nullopt) {
    return SyncChange{std::move(type), std::move(worldId), std::move(field), std::move(value), std::move(time),
                      creation, std::move(parent)};
  }
  // Dereferences the parse result unchecked, so `time` must be a valid ISO time. Keeping
  // microseconds matters: the tests rely on a step of 1us giving a different, later time.
  std::string shifted(const std::string& time, std::chrono::microseconds by) {
    return QivDatabase::formatIso(*QivDatabase::parseIso(time) + by);
  }
  // Flushes the run before the query so that events recorded just now are found too. The result
  // covers the whole run, not only what came since the last call, so tests index it from the start
  // or look at back().
  std::vector<SyncLogEventRow> events() {
    test::runTask(run_->flush());
    SyncLogEventQuery query;
    query.runId = run_->runId();
    return db().getSyncLogEvents(query);
  }
  ApplyOutcome apply(const SyncChange& c) { return applier_->applyRemoteChange(c); }
  // The conflicts queued so far of `kind`, in their order.
  std::vector<SyncConflictRequest> conflictsOf(SyncConflictRequest::Kind kind) {
    std::vector<SyncConflictRequest> of;
    for (const SyncConflictRequest& request : applier_->conflicts()) {
      if (request.kind == kind) of.push_back(request);
    }
    return of;
  }

  // Optionals, because these can only be built once the base SetUp has made the store available.
  // The order of declaration follows the dependencies: run from journal, applier pointing at run.
  std::optional<SyncJournal> journal_;
  std::optional<SyncLogRun> run_;
  std::optional<RemoteChangeApplier> applier_;
};

TEST_F(RemoteChangeApplierTest, LastWriterWinsPerFieldOnMicroseconds) {
  const std::int64_t id = db().createTask({.title = "local", .worldId = "t"});
  const std::string local = db().getLatestTaskHistoryForField(id, "title")->timestamp;
  struct Case {
    std::chrono::microseconds offset;
    bool wins;
    const char* kind;
  };
  // Each case starts from the same local title history.
  const Case cases[] = {{-3s, false, "lww-lost"}, {0us, false, "lww-tie"}, {1us, true, "applied"}};
  for (const Case& c : cases) {
    // Skips pile up across calls, so the list is emptied to let the size check below see this case
    // alone.
    applier_->lwwSkips().clear();
    EXPECT_EQ(apply(change("task", "t", "title", "remote", shifted(local, c.offset))),
              c.wins ? ApplyOutcome::applied : ApplyOutcome::skipped);
    EXPECT_EQ(db().getTaskById(id)->title, c.wins ? "remote" : "local");
    const SyncLogEventRow event = events().back();
    EXPECT_EQ(event.kind, c.kind);
    EXPECT_EQ(event.direction, "in");
    EXPECT_EQ(event.originDevice, "peer");
    EXPECT_EQ(event.counter, 3);
    if (!c.wins) {
      ASSERT_EQ(applier_->lwwSkips().size(), 1u);
      // The gap is local time minus remote time: an offset of -3s gives 3s ahead, and a tie gives
      // zero.
      EXPECT_EQ(applier_->lwwSkips()[0].localAheadBy(), -c.offset);
    }
  }
  // Each case left one event, so the index is the case's position: 0 is the loss, 1 the tie.
  const std::vector<SyncLogEventRow> all = events();
  EXPECT_EQ(all[0].message, "Local value is newer by 3 s");
  EXPECT_EQ(all[0].detailJson, R"({"local_ahead_ms":3000})");
  EXPECT_EQ(all[1].level, 1);
  EXPECT_EQ(all[1].message, "Same timestamp on both sides: each device keeps its own value, so they stay different");
  // Unlike the skips, the conflict queue is not cleared in the loop, so the lost case and the tied
  // case are both still in it.
  EXPECT_EQ(conflictsOf(SyncConflictRequest::Kind::edit).size(), 2u) << "the two losses queue edit conflicts";

  // A field with no history here takes any remote value.
  ASSERT_FALSE(db().getLatestTaskHistoryForField(id, "content"));
  // The time is far older than the title's, yet the change applies, since only the history of the
  // same field is compared.
  EXPECT_EQ(apply(change("task", "t", "content", "[]", "2001-01-01T00:00:00.000Z")), ApplyOutcome::applied);
  EXPECT_EQ(db().getTaskById(id)->content, "[]");
}

// The same value at the same time on both sides is no conflict: nothing
// is journalled, nothing counts as lost, and no copy is asked for.
TEST_F(RemoteChangeApplierTest, AnEqualValueAtTheSameTimeIsNoConflict) {
  const std::int64_t id = db().createTask({.title = "same", .worldId = "t", .content = "note"});
  db().createTimeRecord({.taskId = id, .startTime = "2025-03-01T09:00:00.000000Z", .worldId = "r"});
  // Each time is read back from the field's own history, so the changes below tie with it to the
  // microsecond.
  const std::string title = db().getLatestTaskHistoryForField(id, "title")->timestamp;
  const std::string flags = db().getLatestTaskHistoryForField(id, "flags")->timestamp;
  const std::int64_t record = db().getTimeRecordByWorldId("r")->id;
  const std::string start = db().getLatestTimelineHistoryForField(record, "startTime")->timestamp;
  // The comparison is by count, which shows that the three equal changes add no event of any kind.
  const std::size_t before = events().size();
  EXPECT_EQ(apply(change("task", "t", "title", "same", title)), ApplyOutcome::skipped);
  // The task was created without flags, so this also checks that the stored number 0 and the text
  // "0" count as equal.
  EXPECT_EQ(apply(change("task", "t", "flags", "0", flags)), ApplyOutcome::skipped);
  EXPECT_EQ(apply(change("timeline", "r", "startTime", "2025-03-01T09:00:00.000000Z", start)), ApplyOutcome::skipped);
  EXPECT_EQ(events().size(), before);
  EXPECT_TRUE(applier_->lwwSkips().empty());
  EXPECT_TRUE(applier_->conflicts().empty());

  EXPECT_EQ(apply(change("task", "t", "title", "other", title)), ApplyOutcome::skipped);
  EXPECT_EQ(events().back().kind, "lww-tie") << "a different value at the same time still is one";
}

// Packets from different devices arrive in any order. A newer remote value
// equal to the stored one still is the field's newest write: an older
// change that comes after it loses, as it does on the device that made the
// newer one (where the older one came first and was overwritten).
TEST_F(RemoteChangeApplierTest, ANewerEqualValueMakesALaterOlderChangeLose) {
  const std::int64_t parent = db().createTask({.title = "parent", .worldId = "p"});
  const std::int64_t id = db().createTask({.parentId = parent, .title = "same", .worldId = "t", .flags = 1});
  db().createAttachment({.content = {1, 2}, .filename = "a.bin", .taskId = id, .worldId = "f"});
  db().createTimeRecord({.taskId = id, .startTime = "2025-03-01T09:00:00.000000Z", .worldId = "r"});
  // Taken after the rows are written, so both one and two hours later are newer than the local
  // histories. The older change would therefore win if the equal value before it had not been
  // recorded.
  const std::string now = QivDatabase::nowIso();
  struct Case {
    const char* type;
    const char* worldId;
    const char* field;
    const char* stored;
    const char* older;
  };
  const Case cases[] = {
      {"task", "t", "parentId", "p", ""},
      {"task", "t", "title", "same", "older title"},
      {"task", "t", "flags", "1", "0"},
      {"file", "f", "filename", "a.bin", "b.bin"},
      {"timeline", "r", "startTime", "2025-03-01T09:00:00.000000Z", "2025-03-02T09:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.field);
    // Counts as applied although the value stays as it was: what changes is the field's newest
    // time, now two hours ahead. The next change, one hour ahead, then loses against it.
    EXPECT_EQ(apply(change(c.type, c.worldId, c.field, c.stored, shifted(now, 2h))), ApplyOutcome::applied);
    EXPECT_EQ(apply(change(c.type, c.worldId, c.field, c.older, shifted(now, 1h))), ApplyOutcome::skipped);
    EXPECT_EQ(events().back().kind, "lww-lost");
  }
  const TaskRow task = *db().getTaskById(id);
  EXPECT_EQ(task.parentId, parent);
  EXPECT_EQ(task.title, "same");
  EXPECT_EQ(task.flags, 1);
  EXPECT_EQ(db().getAttachmentByWorldId("f")->filename, "a.bin");
  EXPECT_EQ(db().getTimeRecordByWorldId("r")->startTime, "2025-03-01T09:00:00.000000Z");
}

// Inside a packet's chunk the task rows are written at its end: a conflict
// met half-way still takes the local row with the chunk's earlier changes,
// and the rows are in the store once the chunk closes.
TEST_F(RemoteChangeApplierTest, AConflictInAChunkSeesTheChunksEarlierChanges) {
  const std::int64_t id = db().createTask({.title = "local", .worldId = "t"});
  // A separate update gives content its own history entry, whose time is the reference point for
  // the three changes below.
  db().updateTask(id, {.content = "[]"});
  const std::string noted = db().getLatestTaskHistoryForField(id, "content")->timestamp;
  db().transaction([&] {
    // The chunk lives inside the transaction and is closed before the transaction ends, so the
    // rows it held back are written as part of it.
    RemoteChangeApplier::Chunk chunk(*applier_);
    EXPECT_EQ(apply(change("task", "t", "title", "remote", shifted(noted, 1h))), ApplyOutcome::applied);
    EXPECT_EQ(apply(change("task", "t", "flags", "2", shifted(noted, 1h))), ApplyOutcome::applied);
    // One hour older than the local note, so it loses and queues an edit conflict while the title
    // and flags changes are still unwritten.
    EXPECT_EQ(apply(change("task", "t", "content", "[1]", shifted(noted, -1h))), ApplyOutcome::skipped);
    chunk.close();
  });
  const std::vector<SyncConflictRequest> edits = conflictsOf(SyncConflictRequest::Kind::edit);
  ASSERT_EQ(edits.size(), 1u);
  // The row copied into the conflict must show the pending title and flags. A plain read of the
  // store at that moment would still have given "local".
  EXPECT_EQ(edits[0].task.title, "remote");
  EXPECT_EQ(edits[0].task.flags, 2);
  const TaskRow row = *db().getTaskById(id);
  EXPECT_EQ(row.title, "remote");
  EXPECT_EQ(row.flags, 2);
  EXPECT_EQ(row.content, "[]");
  // The row takes the time of the changes that won, noted plus one hour. The losing content change
  // does not move it.
  EXPECT_EQ(row.timestamp, QivDatabase::normalizeIso(shifted(noted, 1h)));
}

// Runs one long sequence whose edits of existing tasks mostly step forward by a second, so that
// they win. The list of kinds at the end depends on the exact order of these calls.
TEST_F(RemoteChangeApplierTest, TaskFieldsCreationsMovesAndRemovals) {
  const std::string t = "2030-01-01T00:00:00.000Z";
  EXPECT_EQ(apply(change("task", "p", "title", "Parent", t, true)), ApplyOutcome::applied);
  EXPECT_EQ(apply(change("task", "c", "title", "Child", t, true, "p")), ApplyOutcome::applied);
  // A missing parent does not stop a creation: the task is made at the top level and journalled as
  // "parent-missing" instead of "created".
  EXPECT_EQ(apply(change("task", "o", "title", "Orphan's child", t, true, "gone")), ApplyOutcome::applied);
  const TaskRow parent = *db().getTaskByWorldId("p");
  const TaskRow child = *db().getTaskByWorldId("c");
  EXPECT_EQ(child.parentId, parent.id);
  EXPECT_EQ(child.title, "Child");
  EXPECT_FALSE(db().getTaskByWorldId("o")->parentId);

  // The task "c" already sits under "p", so this move would close a cycle. It is reported as
  // skipped and journals nothing until the deferred moves are settled.
  EXPECT_EQ(apply(change("task", "p", "parentId", "c", shifted(t, 1s))), ApplyOutcome::skipped)
      << "held back to the end of the packet";
  std::vector<SyncChange> settled;
  // Decides the moves held back so far and hands them out through `settled`. The "cycle-to-root"
  // event is written here, not when the move came in.
  applier_->settleDeferredMoves(settled);
  EXPECT_EQ(settled.size(), 1u);
  EXPECT_FALSE(db().getTaskByWorldId("p")->parentId) << "a move under its own child goes to the root";
  const SyncChange early = change("task", "c", "parentId", "later", shifted(t, 2s));
  EXPECT_EQ(apply(early), ApplyOutcome::orphaned) << "a move waits for its parent to arrive";
  EXPECT_EQ(db().getTaskByWorldId("c")->parentId, parent.id);
  EXPECT_EQ(apply(change("task", "c", "orderId", "x7", shifted(t, 3s))), ApplyOutcome::applied);
  EXPECT_EQ(db().getTaskByWorldId("c")->orderId, 0) << "an unparsable number reads as 0";
  EXPECT_EQ(apply(change("task", "c", "removed", "1", shifted(t, 4s))), ApplyOutcome::applied);
  EXPECT_EQ(db().getTaskByWorldId("c")->removed, 1);
  EXPECT_EQ(apply(change("task", "c", "removed", "0", shifted(t, 5s))), ApplyOutcome::applied);
  EXPECT_EQ(db().getTaskByWorldId("c")->removed, 0);
  // A field that is not known for tasks is skipped rather than kept as an orphan.
  EXPECT_EQ(apply(change("task", "c", "colour", "red", shifted(t, 6s))), ApplyOutcome::skipped);
  EXPECT_EQ(apply(change("task", "unknown", "title", "x", t)), ApplyOutcome::orphaned);
  EXPECT_EQ(apply(change("gadget", "g", "title", "x", t)), ApplyOutcome::skipped);
  // The two are the move under "later" and the title for "unknown". The creation under "gone" and
  // the unknown entity type leave no orphan.
  EXPECT_EQ(db().getAllSyncOrphans().size(), 2u);
  // A creation for a task that exists is an ordinary change under LWW.
  EXPECT_EQ(apply(change("task", "p", "title", "Old", "2000-01-01T00:00:00.000Z", true)), ApplyOutcome::skipped);
  // Once the parent is here, the retried move lands.
  EXPECT_EQ(apply(change("task", "later", "title", "Later", t, true)), ApplyOutcome::applied);
  // The move is stamped t + 2s and "c" has had changes up to t + 5s since, but those were to other
  // fields, so it still wins for parentId.
  EXPECT_EQ(applier_->applyRemoteChange(early, false), ApplyOutcome::applied);
  EXPECT_EQ(db().getTaskByWorldId("c")->parentId, db().getTaskByWorldId("later")->id);

  std::vector<std::string> kinds;
  for (const SyncLogEventRow& event : events()) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "created", "parent-missing", "cycle-to-root", "orphaned",
                                             "applied", "applied", "applied", "unknown-field", "orphaned", "ignored",
                                             "lww-lost", "created", "applied"}));
  // These are "p", "c" and "later". The task "o" is counted under "parent-missing", so four
  // creations give three.
  EXPECT_EQ(applier_->packetKindCounts().at("created"), 3);
  // Removal conflicts queue for copies.
  int removals = 0;
  // Lost edits share this queue, so only the removal kind is counted. Setting removed to 1 queued
  // one; setting it back to 0 added none.
  for (const auto& c : applier_->conflicts()) removals += c.kind == SyncConflictRequest::Kind::removal;
  EXPECT_EQ(removals, 1);
}

// An older remote move that closes a cycle with a newer local one: the
// newer move yields (its task to the top level, stamped with its own time,
// so a device that gets it later decides the same), the older one stands.
TEST_F(RemoteChangeApplierTest, TheNewestMoveOfACycleIsTheOneUndone) {
  const std::int64_t x = db().createTask({.title = "X", .worldId = "x"});
  const std::int64_t y = db().createTask({.title = "Y", .worldId = "y"});
  // Puts Y under X through a local update, so this move has a history entry whose time the remote
  // move is set against.
  db().updateTask(y, {.parentId = x});
  const std::string localMove = db().getLatestTaskHistoryForField(y, "parentId")->timestamp;

  applier_->endPacket();  // orphan retry: nothing is held back
  // One second older than the local move. Both cannot stand, as X would be under Y and Y under X,
  // so the newer one, that of Y, is undone.
  EXPECT_EQ(apply(change("task", "x", "parentId", "y", shifted(localMove, -1s))), ApplyOutcome::applied);
  EXPECT_EQ(db().getTaskById(x)->parentId, y);
  EXPECT_FALSE(db().getTaskById(y)->parentId);
  const HistoryTaskData undone = *db().getLatestTaskHistoryForField(y, "parentId");
  EXPECT_EQ(undone.timestamp, localMove);
  EXPECT_NE(undone.isRemote, 0) << "the undoing is not sent as a new move";

  const std::vector<SyncLogEventRow> all = events();
  // The applied move and the undone one share a single event, and the local updates above are not
  // journalled in this run.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "cycle-to-root");
  EXPECT_EQ(all[0].message, "Moving under y would close a cycle with the newer move of y; y moved to the root instead");
}

TEST_F(RemoteChangeApplierTest, AttachmentsAndTimeRecords) {
  const std::string t = "2030-01-01T00:00:00.000Z";
  const std::int64_t task = db().createTask({.title = "Owner", .worldId = "t"});
  const std::vector<std::uint8_t> bytes = {5, 6, 7};
  const std::string hash = QivDatabase::blobId(bytes);

  EXPECT_EQ(apply(change("file", "f0", "filename", "x", t, true)), ApplyOutcome::orphaned) << "no owning task";
  EXPECT_EQ(apply(change("file", "f", "filename", "a.bin", t, true, "t")), ApplyOutcome::applied);
  // Content given as "blob:" and a hash only records the reference. The bytes are absent from the
  // store, so the hash must show up as missing, which is checked before "g" brings the same bytes
  // inline.
  EXPECT_EQ(apply(change("file", "f", "content", "blob:" + hash, shifted(t, 1s), true, "t")), ApplyOutcome::applied);
  EXPECT_EQ(db().missingBlobHashes(), std::vector<std::string>{hash}) << "bytes still to download";
  EXPECT_EQ(apply(change("file", "g", "filename", "b.bin", t, true, "t")), ApplyOutcome::applied);
  EXPECT_EQ(apply(change("file", "g", "content", "BQYH", shifted(t, 1s))), ApplyOutcome::applied);  // inline
  EXPECT_EQ(db().getAttachmentByWorldId("g")->content, bytes);
  // Broken base64 is thrown as an error instead of being turned into an outcome, and it leaves no
  // entry in the event list below.
  EXPECT_THROW(apply(change("file", "g", "content", "not base64!", shifted(t, 2s))), InvalidDataError);

  // Time records: created under the task named by "taskId" when no parent is given.
  EXPECT_EQ(apply(change("timeline", "r", "taskId", "t", t, true)), ApplyOutcome::applied);
  EXPECT_EQ(db().getTimeRecordByWorldId("r")->taskId, task);
  EXPECT_EQ(apply(change("timeline", "r", "endTime", "2030-01-01T01:00:00.000Z", shifted(t, 1s))), ApplyOutcome::applied);
  EXPECT_EQ(db().getTimeRecordByWorldId("r")->endTime, "2030-01-01T01:00:00.000Z");
  EXPECT_EQ(apply(change("timeline", "r", "removed", "1", shifted(t, 2s))), ApplyOutcome::applied);
  // The outcome is "applied" although the row does not change; the refusal is visible only in the
  // stored flag and in the "ignored" event.
  EXPECT_EQ(apply(change("timeline", "r", "removed", "0", shifted(t, 3s))), ApplyOutcome::applied);
  EXPECT_EQ(db().getTimeRecordByWorldId("r")->removed, 1) << "time entries cannot be restored";

  const std::vector<SyncLogEventRow> rows = events();
  std::vector<std::string> kinds;
  for (const SyncLogEventRow& event : rows) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"orphaned", "created", "blob-pending", "created", "applied", "created",
                                             "applied", "applied", "ignored"}));
  // Messages and previews show the first 12 characters of the hash followed by an ellipsis, not
  // the full hash.
  EXPECT_EQ(rows[2].message, "Content recorded; bytes of blob " + hash.substr(0, 12) + "\u2026 still to download");
  EXPECT_EQ(rows[2].valuePreview, "blob " + hash.substr(0, 12) + "\u2026");
  EXPECT_EQ(rows[8].message, "Time entries cannot be restored; ignored");
}

TEST_F(RemoteChangeApplierTest, AFullStateTalliesInfoEventsAndWritesWarnings) {
  // Starts a second packet over the one from SetUp, this time as a full state. Ordinary events are
  // then only counted, while warnings still become rows.
  applier_->beginPacket("peer", 9, true);
  const std::string t = "2030-01-01T00:00:00.000Z";
  apply(change("task", "a", "title", "A", t, true));
  apply(change("task", "b", "title", "B", t, true, "missing"));
  test::runTask(run_->flush());
  std::vector<std::string> kinds;
  for (const SyncLogEventRow& event : events()) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, std::vector<std::string>{"parent-missing"});
  // Only "a" is counted as created, because "b" went under "parent-missing". The tally is kept
  // even though no "created" row was written.
  EXPECT_EQ(run_->counts().at("created"), 1);
}

TEST_F(RemoteChangeApplierTest, GapsAndLossSummaries) {
  // Gaps are cut down to whole units, so 90s reads as 1 min. Hours run on past a day: 47h stays in
  // hours and 48h is the first shown here in days.
  const std::pair<std::chrono::microseconds, const char*> gaps[] = {
      {999ms, "999 ms"}, {90s, "1 min"}, {59min, "59 min"}, {47h, "47 h"}, {48h, "2 days"}, {1s, "1 s"}};
  for (const auto& [gap, text] : gaps) EXPECT_EQ(RemoteChangeApplier::describeGap(gap), text);

  db().createTask({.title = " Kept ", .worldId = "t"});
  const Instant base = *QivDatabase::parseIso("2024-01-01T00:00:00Z");
  // The skips are written straight into the applier's list, so the times are exact. Two of them
  // concern the same title and must fold into one entry.
  applier_->lwwSkips() = {
      {"task", "t", "title", base, base + 1s, std::nullopt},
      {"task", "t", "flags", base + 5s, base + 6s, std::nullopt},
      {"task", "t", "title", base + 2s, base + 3s, std::nullopt},
  };
  const std::vector<SyncLwwSkip> summary = applier_->summarizeLwwSkips();
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].field, "flags");
  // Of the two title losses, at base and base + 2s, the later one is kept.
  EXPECT_EQ(summary[1].remoteTime, base + 2s);
  // The skips carry no label, so it is filled in from the task's stored title, with the spaces
  // around it trimmed.
  EXPECT_EQ(summary[1].label, "Kept");
}

// What the python model makes of `changes`: world id -> field -> value.
nlohmann::json modelState(const std::vector<SyncChange>& changes) {
  nlohmann::json input = nlohmann::json::array();
  for (const SyncChange& c : changes) {
    input.push_back({{"world_id", c.worldId}, {"field", c.field},
                     {"value", c.value ? nlohmann::json(*c.value) : nlohmann::json(nullptr)},
                     {"timestamp", c.timestamp}, {"is_creation", c.isCreation}});
  }
  const std::string text = input.dump();
  const gchar* argv[] = {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/lww_model.py", nullptr};
  gint in = -1;
  gint out = -1;
  GPid pid = 0;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the child for the waitpid below; without the flag GLib would reap it
  // itself. Error output is not redirected, so a Python traceback appears with the test's own
  // output.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, &in, &out, nullptr, &error)) {
    ADD_FAILURE() << error->message;
    // Becomes a JSON null, which the caller's is_object() check turns into a stop of the test.
    return nullptr;
  }
  // The whole input is sent before the answer is read. Closing the pipe afterwards is what gives
  // the script the end of its input.
  EXPECT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in);
  std::string answer;
  char buffer[4096];
  // A pipe may deliver the answer in pieces, so reading goes on until read() returns 0 at the end
  // or a negative value on error.
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  // Throws if the script printed nothing or something that is not JSON.
  return nlohmann::json::parse(answer);
}

// Random remote edits of three tasks, with times drawn from a small set so
// that ties and older values are common; after every batch the store must
// equal what an independent model of last-writer-wins makes of the same
// changes, field by field.
TEST_F(RemoteChangeApplierTest, AgreesWithAnIndependentModelAfterEveryBatch) {
  // The fixed seed, used with plain modulo instead of a library distribution, gives the same
  // changes on each run, so a failure can be repeated.
  std::mt19937 random(20261215);
  const std::vector<std::string> ids = {"a", "b", "c"};
  const std::vector<std::string> fields = {"title", "orderId", "flags", "content"};
  // Grows over the batches, up to 150 changes. The applier sees each change once, while the model
  // works out the state from the full list each time.
  std::vector<SyncChange> all;
  for (int batch = 0; batch < 6; ++batch) {
    for (int i = 0; i < 25; ++i) {
      SyncChange c;
      c.entityType = "task";
      c.worldId = ids[random() % ids.size()];
      c.field = fields[random() % fields.size()];
      const int pick = static_cast<int>(random() % 4);
      // One value in four is absent. The others come from just three, so equal values at equal
      // times occur as well as real conflicts.
      c.value = pick == 0 ? std::optional<std::string>() : std::optional<std::string>(std::to_string(random() % 3));
      if (c.field == "title" && c.value) c.value = "T" + *c.value;
      const std::int64_t micros = static_cast<std::int64_t>(random() % 6);
      // Only twelve times are possible: six half-second steps, each with or without one extra
      // microsecond. A step of 3 with the extra one gives 1.500001 s, which loses or wins by a
      // single microsecond against its neighbour.
      c.timestamp = QivDatabase::formatIso(*QivDatabase::parseIso("2030-01-01T00:00:00Z") +
                                           std::chrono::microseconds(micros * 500'000 + (random() % 2)));
      c.isCreation = random() % 3 == 0;
      // The outcome is not checked here, as the comparison after the batch judges the effect of
      // the changes together.
      applier_->applyRemoteChange(c);
      all.push_back(c);
    }
    const nlohmann::json model = modelState(all);
    ASSERT_TRUE(model.is_object());
    for (const std::string& id : ids) {
      SCOPED_TRACE("batch " + std::to_string(batch) + " task " + id);
      const std::optional<TaskRow> row = db().getTaskByWorldId(id);
      // Store and model must first agree on whether the task exists at all. If it is absent from
      // both, there are no fields to compare.
      ASSERT_EQ(row.has_value(), model.contains(id));
      if (!row) continue;
      const nlohmann::json& expected = model[id];
      EXPECT_EQ(row->title, expected["title"].get<std::string>());
      // The model gives its numbers as text, so the stored ones are turned into text too. Title,
      // orderId and flags are expected as strings even after an absent value; content alone may be
      // null.
      EXPECT_EQ(std::to_string(row->orderId), expected["orderId"].get<std::string>());
      EXPECT_EQ(std::to_string(row->flags), expected["flags"].get<std::string>());
      EXPECT_EQ(row->content, expected["content"].is_null() ? std::nullopt
                                                            : std::optional(expected["content"].get<std::string>()));
    }
  }
  // Guards the test itself: without a loss or a tie among the random changes, agreement with the
  // model would say little about conflicts.
  EXPECT_FALSE(applier_->lwwSkips().empty()) << "the table has losses and ties";
}

}  // namespace
}  // namespace qiv
