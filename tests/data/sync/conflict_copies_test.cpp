#include "data/sync/conflict_copies.h"

#include <csignal>
#include <filesystem>
#include <memory>

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/sync/orphan_retry.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/pending_local_changes.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"
#include "support/async_test.h"
#include "support/blobless_packet_source.h"
#include "support/store_packet_source.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

SyncCrypto& keys() { return test::derivedSyncKeys("db password", "dana"); }

// What one device runs over its store, wired as a sync run wires it.
struct Wiring {
  Wiring(QivDatabase& db, const std::string& name, PacketIngest::Options options = {})
      : history(db),
        journal(db),
        out(db, keys(), history, &journal, name),
        ingest(db, keys(), name, options),
        copies(db, name, [this] { return out.cachedTaskWatermark(); }),
        orphans(db, ingest, copies),
        pending(db, history) {
    copies.setStampForTesting([](Instant) { return std::string("2025-03-01 10:00"); });
    ingest.setChunkStep([this](const SyncPacket& packet, bool last) {
      copies.finishChunk(packet, ingest.applier(), last);
    });
  }

  HistoryService history;
  SyncJournal journal;
  OutgoingPackets out;
  PacketIngest ingest;
  ConflictCopies copies;
  OrphanRetry orphans;
  PendingLocalChanges pending;
};

std::vector<std::string> liveTitles(QivDatabase& db) {
  std::vector<std::string> out;
  for (const TaskRow& row : db.getAllTasks()) {
    if (row.removed == 0) out.push_back(row.title);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct StoreHolder {
  test::TempStore store;
};

// One device: a store with the sending and receiving halves.
struct Device : StoreHolder, Wiring {
  explicit Device(std::string id, PacketIngest::Options options = {})
      : Wiring(store.db(), id, options), name(std::move(id)) {}
  QivDatabase& db() { return store.db(); }
  void package() { test::runTask(out.packageLocalChanges()); }
  // Takes in every packet `other` stores that this one lacks.
  void pullFrom(Device& other);
  std::vector<std::string> titles() { return liveTitles(db()); }

  std::string name;
};

using StoreSource = test::StorePacketSource;

// Serves the packets it was given, in one page.
class ListedSource : public test::BloblessPacketSource {
 public:
  explicit ListedSource(std::vector<RemotePacket> packets) : packets_(std::move(packets)) {}
  std::string sourceName() const override { return "relay"; }
  Task<SyncVector> getVector() override {
    SyncVector vector;
    for (const RemotePacket& packet : packets_) vector.raise(packet.originDeviceId, packet.counter);
    co_return vector;
  }
  Task<RemoteChanges> getChanges(SyncVector have, std::int64_t) override {
    RemoteChanges page;
    for (const RemotePacket& packet : packets_) {
      if (packet.counter > have.counterFor(packet.originDeviceId)) page.changes.push_back(packet);
    }
    co_return page;
  }
 private:
  std::vector<RemotePacket> packets_;
};

void Device::pullFrom(Device& other) {
  StoreSource source(other.db());
  test::runTask(ingest.pullFromSource(source));
}

std::int64_t taskId(Device& device, const std::string& worldId) {
  return device.db().getTaskByWorldId(worldId).value().id;
}

// Both devices rename the same task without having seen the other's
// rename: the later one wins everywhere, the earlier one survives as
// exactly one copy, made where it lost and synced back.
TEST(ConflictCopiesTest, ConcurrentRenamesLeaveOneCopyOfTheLosingTitle) {
  Device a("A"), b("B");
  a.db().createTask({.title = "Plan", .worldId = "t"});
  a.package();
  b.pullFrom(a);
  a.db().updateTask(taskId(a, "t"), {.title = "Plan by A"});
  a.package();
  b.db().updateTask(taskId(b, "t"), {.title = "Plan by B"});  // later: wins
  b.package();

  a.pullFrom(b);
  EXPECT_EQ(a.titles(), std::vector<std::string>{"Plan by B"}) << "B's title wins on A and leaves no copy";
  b.pullFrom(a);
  EXPECT_EQ(b.titles(), (std::vector<std::string>{"Plan by A (conflict 2025-03-01 10:00)", "Plan by B"}));
  b.package();
  a.pullFrom(b);
  EXPECT_EQ(a.titles(), b.titles());

  // A remote title equal to the local one, and a field whose latest row is
  // remote, never make a copy.
  a.db().updateTask(taskId(a, "t"), {.title = "Same"});
  b.db().updateTask(taskId(b, "t"), {.title = "Same"});
  a.package();
  b.package();
  a.pullFrom(b);
  b.pullFrom(a);
  EXPECT_EQ(a.titles().size(), 2u);
  EXPECT_EQ(b.titles().size(), 2u);
}

// A note edited on B and, later and without having seen it, on A: A's
// text wins everywhere and B's stays as one copy, whether B sends its edit
// before it takes in A's (A keeps it where it loses) or only after (what
// B sends then is the note's value, A's text, so B keeps its own).
TEST(ConflictCopiesTest, ANoteThatLosesToALaterUnseenEditStaysAsACopyEverywhere) {
  for (const bool sentFirst : {true, false}) {
    SCOPED_TRACE(sentFirst ? "B sends its edit before it takes in A's" : "B sends its edit after taking in A's");
    Device a("A"), b("B");
    a.db().createTask({.title = "Plan", .worldId = "t", .content = "original"});
    a.package();
    b.pullFrom(a);
    b.db().updateTask(taskId(b, "t"), {.content = "note by B"});
    if (sentFirst) b.package();
    a.db().updateTask(taskId(a, "t"), {.content = "note by A"});  // later: wins
    a.package();
    b.pullFrom(a);
    if (!sentFirst) b.package();
    a.pullFrom(b);
    a.package();
    b.pullFrom(a);
    b.package();
    a.pullFrom(b);
    for (Device* device : {&a, &b}) {
      std::vector<std::string> notes;
      for (const TaskRow& row : device->db().getAllTasks()) {
        if (row.removed == 0) notes.push_back(row.title + ": " + row.content.value_or(""));
      }
      std::sort(notes.begin(), notes.end());
      EXPECT_EQ(notes, (std::vector<std::string>{"Plan (conflict 2025-03-01 10:00): note by B", "Plan: note by A"}))
          << device->name;
    }
  }
}

// Task "t", made on A and known to B and C, renamed "by A", "by B" and
// "by C" on each without having seen the others (C's is the latest).
void renameOnEach(Device& a, Device& b, Device& c) {
  a.db().createTask({.title = "Plan", .worldId = "t"});
  a.package();
  b.pullFrom(a);
  c.pullFrom(a);
  for (auto [device, title] : {std::pair{&a, "by A"}, {&b, "by B"}, {&c, "by C"}}) {
    device->db().updateTask(taskId(*device, "t"), {.title = title});
    device->package();
  }
}

// Three devices rename one task at once: both devices where A's title
// loses make its copy, but under the same world id, so one copy of each
// losing title is left everywhere.
TEST(ConflictCopiesTest, ThreeConcurrentRenamesLeaveOneCopyPerLosingTitle) {
  Device a("A"), b("B"), c("C");
  renameOnEach(a, b, c);
  b.pullFrom(a);  // B copies A's title
  b.package();
  c.pullFrom(a);  // C copies A's title too
  c.pullFrom(b);  // and B's; B's copy of A's title is the one C made
  c.package();
  for (Device* device : {&a, &b}) device->pullFrom(c);
  const std::vector<std::string> expected{"by A (conflict 2025-03-01 10:00)", "by B (conflict 2025-03-01 10:00)",
                                          "by C"};
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->titles(), expected) << device->name;
}

// Two devices an hour apart both copy A's losing title: the copy's name
// shows each device's own clock, but it is one copy, under one id, with
// one name everywhere.
TEST(ConflictCopiesTest, DevicesInOtherTimeZonesMakeOneCopy) {
  Device a("A"), b("B"), c("C");
  c.copies.setStampForTesting([](Instant) { return std::string("2025-03-01 11:00"); });
  renameOnEach(a, b, c);
  b.pullFrom(a);  // B copies A's title at 10:00
  c.pullFrom(a);  // C copies it at 11:00
  b.package();
  c.package();
  for (int round = 0; round < 2; ++round) {
    for (Device* from : {&a, &b, &c}) {
      for (Device* to : {&a, &b, &c}) {
        if (to != from) to->pullFrom(*from);
      }
      from->package();
    }
  }
  for (Device* device : {&a, &b, &c}) {
    std::vector<std::string> copiesOfA;
    for (const std::string& title : device->titles()) {
      if (title.find("(conflict ") != std::string::npos && title.rfind("by A", 0) == 0) copiesOfA.push_back(title);
    }
    EXPECT_EQ(copiesOfA.size(), 1u) << device->name;
    EXPECT_EQ(device->titles(), a.titles()) << device->name;
  }
}

// A removal from a device that had not seen the local edit keeps the local
// text as a copy at the top level when the parent is gone too, hidden from
// agents as the original was.
TEST(ConflictCopiesTest, ARemovalOverAnUnseenEditKeepsTheLocalText) {
  Device a("A"), b("B");
  const std::int64_t parent = a.db().createTask({.title = "Hidden", .worldId = "p", .flags = 2});
  a.db().createTask({.parentId = parent, .title = "Child", .worldId = "c"});
  a.package();
  b.pullFrom(a);

  b.db().updateTask(taskId(b, "c"), {.title = "Child edited on B", .content = "note from B"});
  b.package();
  a.db().deleteTask(parent);  // and its child
  a.package();
  b.pullFrom(a);

  const std::vector<std::string> titles = b.titles();
  ASSERT_EQ(titles, std::vector<std::string>{"Child edited on B (conflict 2025-03-01 10:00)"});
  const TaskRow copy = b.db().getTaskByWorldId(b.db().getAllTasks().back().worldId).value();
  EXPECT_FALSE(copy.parentId);
  EXPECT_EQ(copy.content, "note from B");
  EXPECT_TRUE(copy.flags & 2);
  EXPECT_TRUE(b.pending.hasPendingLocalChanges()) << "the copy is a local creation and syncs";
}

TEST(ConflictCopiesTest, SenderVectorDecidesWhatTheSenderHadSeen) {
  Device a("A");
  a.db().createTask({.title = "one", .worldId = "t1"});
  a.package();  // counter 1, push log covers the rows so far
  a.package();  // nothing new; reads the watermark packet 1 left
  const std::int64_t seenRow = a.db().getLatestTaskHistoryForField(taskId(a, "t1"), "title")->id;
  a.db().updateTask(taskId(a, "t1"), {.title = "two"});
  const std::int64_t unseenRow = a.db().getLatestTaskHistoryForField(taskId(a, "t1"), "title")->id;
  struct Case {
    std::optional<SyncVector> vector;
    std::int64_t row;
    bool notSeen;
  };
  for (const Case& c : std::vector<Case>{{SyncVector{{"A", 1}}, seenRow, false},
                                         {SyncVector{{"A", 1}}, unseenRow, true},
                                         {SyncVector{{"X", 5}}, seenRow, true},
                                         {std::nullopt, seenRow, false},
                                         {std::nullopt, unseenRow, true}}) {
    EXPECT_EQ(a.copies.senderHadNotSeen(c.row, c.vector), c.notSeen) << c.row;
  }
}

TEST(PendingLocalChangesTest, PreviewGroupsUnsentEntriesByEntityNewestFirst) {
  Device a("A");
  EXPECT_FALSE(a.pending.hasPendingLocalChanges());
  EXPECT_EQ(a.pending.pendingLocalChanges(), PendingChanges{});

  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(a.db().createTask({.title = "task " + std::to_string(i), .worldId = "w" + std::to_string(i)}));
  const std::int64_t spaced = a.db().createTask({.title = "  spaced  ", .worldId = "s"});
  a.package();
  EXPECT_FALSE(a.pending.hasPendingLocalChanges()) << "packaging sends it all";

  for (const std::int64_t id : ids) a.db().updateTask(id, {.flags = 1});
  a.db().updateTask(ids[0], {.title = "first again"});
  a.db().updateTask(ids[0], {.title = "first again and again"});
  a.db().createTimeRecord({.taskId = spaced, .startTime = "2025-03-01T09:00:00.000Z", .worldId = "r"});
  EXPECT_TRUE(a.pending.hasPendingLocalChanges());

  const PendingChanges preview = a.pending.pendingLocalChanges();
  EXPECT_EQ(preview.entityCount, 11);
  EXPECT_EQ(preview.entryCount, 10 + 2 + 2);
  ASSERT_EQ(preview.changes.size(), 8u);
  EXPECT_EQ(preview.hiddenEntities(), 3);
  EXPECT_EQ(preview.changes[0].label, "Time on \"spaced\"");
  EXPECT_EQ(preview.changes[1].label, "first again and again");
  EXPECT_EQ(preview.changes[1].fields, (std::vector<std::string>{"flags", "title"}));
  EXPECT_EQ(a.pending.pendingLocalChanges(0).changes.size(), 0u);
  EXPECT_EQ(a.pending.pendingLocalChanges(0).entityCount, 11);

  a.store.sql().execute("DELETE FROM tasks WHERE id = ?", ids[0]);
  EXPECT_EQ(a.pending.describeEntity(domain::HistoryEntityType::task, ids[0]), "Task #" + std::to_string(ids[0]));
  EXPECT_EQ(a.pending.describeEntity(domain::HistoryEntityType::file, 99), "Attachment #99");

  int fired = 0;
  sigc::connection watch = a.pending.watchLocalChanges([&] { ++fired; });
  a.db().updateTask(ids[1], {.title = "watched"});
  watch.disconnect();
  EXPECT_EQ(fired, 1);
}

// An attachment edit ahead of its attachment waits as an orphan and lands
// once the attachment exists; one that never finds its entity is dropped
// after 30 days, with a journal line.
TEST(OrphanRetryTest, AppliesArrivedEntitiesAndDropsExpiredOnes) {
  Device a("A");
  const std::int64_t task = a.db().createTask({.title = "owner", .worldId = "t"});
  a.db().upsertSyncOrphan({.entityType = "file", .worldId = "f", .field = "filename", .value = "renamed.txt",
                           .timestamp = "2030-01-01T00:00:00.000Z"});
  a.db().upsertSyncOrphan({.entityType = "file", .worldId = "gone", .field = "filename", .value = "x",
                           .timestamp = "2030-01-01T00:00:00.000Z"});
  a.store.sql().execute("UPDATE sync_orphans SET first_seen = '2020-01-01T00:00:00.000000Z'");

  SyncLogRun run = test::runTask(a.journal.begin("relay", "A", std::nullopt));
  a.orphans.setJournalRun(&run);
  EXPECT_EQ(test::runTask(a.orphans.retryOrphans()), 0) << "nothing has arrived";
  EXPECT_TRUE(a.db().getAllSyncOrphans().empty()) << "both were past 30 days";

  a.db().upsertSyncOrphan({.entityType = "file", .worldId = "f", .field = "filename", .value = "renamed.txt",
                           .timestamp = "2030-01-01T00:00:00.000Z"});
  a.db().createAttachment({.content = {1, 2}, .filename = "a.txt", .taskId = task, .worldId = "f"});
  std::vector<SyncChange> sink;
  EXPECT_EQ(test::runTask(a.orphans.retryOrphans(&sink)), 1);
  EXPECT_EQ(sink.size(), 1u);
  EXPECT_EQ(a.db().getAttachmentByWorldId("f")->filename, "renamed.txt");
  EXPECT_TRUE(a.db().getAllSyncOrphans().empty());
  test::runTask(run.finish());
  SyncLogEventQuery all;
  std::int64_t expired = 0;
  for (const SyncLogEventRow& row : a.db().getSyncLogEvents(all)) expired += row.kind == "orphan-expired";
  EXPECT_EQ(expired, 2) << "the second retry resolved its orphan and journals no expiry";
}

// A device whose objects go and come back over the same store file, as
// after a quit or a crash; each chunk of a packet holds one change, and
// the loop gets a turn before each.
class RestartableDevice {
 public:
  explicit RestartableDevice(std::string id) : name_(std::move(id)) {
    path_ = std::filesystem::temp_directory_path() /
            ("qiv-restartable-" + std::to_string(::getpid()) + "-" + name_ + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".qiv");
    std::filesystem::remove(path_);
    open();
  }
  ~RestartableDevice() {
    close();
    std::filesystem::remove(path_);
  }

  void open() {
    db_ = QivDatabase::fromPath(path_.string(), std::nullopt);
    EXPECT_TRUE(db_->verifyAccess());
    wiring_ = std::make_unique<Wiring>(*db_, name_, kOneChangePerChunk);
  }
  void close() {
    wiring_.reset();
    db_.reset();
  }
  QivDatabase& db() { return *db_; }
  Wiring& wiring() { return *wiring_; }
  const std::filesystem::path& path() const { return path_; }

  static constexpr PacketIngest::Options kOneChangePerChunk{
      .chunkChanges = 1, .chunkTime = std::chrono::milliseconds(10), .yieldAfter = std::chrono::milliseconds(0)};

 private:
  std::string name_;
  std::filesystem::path path_;
  std::unique_ptr<QivDatabase> db_;
  std::unique_ptr<Wiring> wiring_;
};

bool removed(QivDatabase& db, const std::string& worldId) { return db.getTaskByWorldId(worldId).value().removed != 0; }

std::vector<TaskRow> conflictCopies(QivDatabase& db) {
  std::vector<TaskRow> out;
  for (const TaskRow& row : db.getAllTasks()) {
    if (row.removed == 0 && row.title.find("(conflict ") != std::string::npos) out.push_back(row);
  }
  return out;
}

// A made task "t" and B holds it; B edits its note, which A never sees;
// A removes "t" and then makes three more tasks, and B stores that packet
// (the removal first in it) without applying it yet.
void storeRemovalOverUnseenEdit(Device& a, RestartableDevice& b) {
  a.db().createTask({.title = "Plan", .worldId = "t"});
  a.package();
  StoreSource first(a.db());
  test::runTask(b.wiring().ingest.pullFromSource(first));
  b.db().updateTask(b.db().getTaskByWorldId("t")->id, {.content = "note from B"});
  a.db().deleteTask(taskId(a, "t"));
  for (int i = 0; i < 3; ++i) a.db().createTask({.title = "more " + std::to_string(i), .worldId = "m" + std::to_string(i)});
  a.package();
  const std::vector<SyncPacketRow> rows = a.db().getSyncPacketsAbove("A", 1);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(b.db().storeSyncPacket("A", 2, rows[0].payload), SyncPacketStoreResult::stored);
}

// The removal won, and the note edited here survives in exactly one copy.
void expectOneCopyOfTheEdit(RestartableDevice& b) {
  EXPECT_TRUE(removed(b.db(), "t"));
  const std::vector<TaskRow> copies = conflictCopies(b.db());
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(liveTitles(b.db()));
  EXPECT_EQ(copies[0].title, "Plan (conflict 2025-03-01 10:00)");
  EXPECT_EQ(copies[0].content, "note from B");
  EXPECT_EQ(liveTitles(b.db()).size(), 4u) << "the three new tasks and the copy";
}

// Applying stops right after the chunk that removed the task: the user
// cancels the sync, or quits the program, and the next run applies the
// packet again.
TEST(ConflictCopiesTest, ARemovalOverAnEditKeepsItsCopyWhenApplyingStopsBetweenChunks) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "cancel");
    Device a("A");
    RestartableDevice b("B");
    storeRemovalOverUnseenEdit(a, b);
    b.wiring().ingest.setCancelCheck([&] { return removed(b.db(), "t"); });
    if (quit) {
      // The run is dropped where it waits for its next chunk, and the
      // program's objects and store go with it.
      std::optional<Task<std::int64_t>> run(b.wiring().ingest.applyBacklog());
      b.wiring().ingest.setCancelCheck({});
      ASSERT_TRUE(test::runMainLoopUntil([&] { return removed(b.db(), "t"); }));
      run.reset();
      b.close();
      b.open();
    } else {
      EXPECT_THROW(test::runTask(b.wiring().ingest.applyBacklog()), SyncCancelledException);
      b.wiring().ingest.setCancelCheck({});
    }
    EXPECT_TRUE(conflictCopies(b.db()).empty());
    test::runTask(b.wiring().ingest.applyBacklog());
    expectOneCopyOfTheEdit(b);
    test::runTask(b.wiring().ingest.applyBacklog());
    EXPECT_EQ(conflictCopies(b.db()).size(), 1u) << "a further run applies nothing again";
  }
}

constexpr const char* kKilledStoreVariable = "QIV_TEST_STORE_TO_KILL_IN";

// The child process of the test below: applies the stored packet of the
// store named in its environment and kills itself as soon as the chunk
// with the removal has committed.
TEST(ConflictCopiesChildProcess, AppliesUntilKilled) {
  const char* path = g_getenv(kKilledStoreVariable);
  if (!path) GTEST_SKIP() << "the process the SIGKILL test starts";
  std::unique_ptr<QivDatabase> db = QivDatabase::fromPath(path, std::nullopt);
  ASSERT_TRUE(db->verifyAccess());
  Wiring wiring(*db, "B", RestartableDevice::kOneChangePerChunk);
  wiring.ingest.setCancelCheck([&] {
    if (removed(*db, "t")) ::kill(::getpid(), SIGKILL);
    return false;
  });
  test::runTask(wiring.ingest.applyBacklog(), std::chrono::seconds(60));
  ADD_FAILURE() << "the packet was applied to its end";
}

TEST(ConflictCopiesTest, ARemovalOverAnEditKeepsItsCopyWhenTheProgramIsKilledBetweenChunks) {
  Device a("A");
  RestartableDevice b("B");
  storeRemovalOverUnseenEdit(a, b);
  b.close();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ConflictCopiesChildProcess.AppliesUntilKilled";
  const gchar* argv[] = {self.c_str(), filter.c_str(), nullptr};
  gchar** env = g_environ_setenv(g_get_environ(), kKilledStoreVariable, b.path().c_str(), TRUE);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                           nullptr, &status, nullptr));
  g_strfreev(env);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;

  b.open();
  EXPECT_TRUE(removed(b.db(), "t")) << "the child died after the removal committed";
  EXPECT_TRUE(conflictCopies(b.db()).empty());
  test::runTask(b.wiring().ingest.applyBacklog());
  expectOneCopyOfTheEdit(b);
}

// The last packet of a pull removes a task edited here and then fails:
// the packet rolls back whole, and the orphan retry after it makes no copy
// of the removal that never happened.
TEST(ConflictCopiesTest, ARolledBackRemovalLeavesNoCopyForOrphanRetry) {
  // The whole packet in one transaction, however slow the machine.
  Device a("A"), b("B", {.chunkTime = std::chrono::hours(1)});
  a.db().createTask({.title = "Plan", .worldId = "t"});
  a.package();
  b.pullFrom(a);
  b.db().updateTask(taskId(b, "t"), {.content = "note from B"});
  b.db().upsertSyncOrphan({.entityType = "file", .worldId = "not-here", .field = "filename", .value = "x.txt",
                           .timestamp = "2030-01-01T00:00:00.000Z"});

  const SyncPacket failing{.deviceId = "A",
                           .timestamp = "2030-01-01T00:00:00.000Z",
                           .counter = 2,
                           .changes = {{.entityType = "task",
                                        .worldId = "t",
                                        .field = "removed",
                                        .value = "1",
                                        .timestamp = "2030-01-01T00:00:00.000Z"},
                                       {.entityType = "task",
                                        .worldId = "t",
                                        .field = "title",
                                        .value = "later",
                                        .timestamp = "not a time"}},
                           .vector = SyncVector{{"A", 1}}};
  ListedSource source({{"A", 2, encodePacketPayload(keys(), failing)}});
  test::runTask(b.ingest.pullFromSource(source));
  ASSERT_EQ(b.ingest.runSkippedPackets().size(), 1u);
  EXPECT_EQ(b.ingest.runSkippedPackets()[0].stage, "apply");
  EXPECT_FALSE(removed(b.db(), "t")) << "the packet rolled back";

  test::runTask(b.orphans.retryOrphans());
  EXPECT_EQ(b.titles(), std::vector<std::string>{"Plan"});
  EXPECT_EQ(b.db().getAllSyncOrphans().size(), 1u) << "the orphan still waits for its entity";
}

}  // namespace
}  // namespace qiv
