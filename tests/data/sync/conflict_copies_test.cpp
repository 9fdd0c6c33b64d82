#include "data/sync/conflict_copies.h"

#include <memory>

#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/sync/orphan_retry.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/pending_local_changes.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "support/async_test.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

SyncCrypto& keys() { return test::derivedSyncKeys("db password", "dana"); }

// One device: a store with the sending and receiving halves wired as a
// sync run wires them.
struct Device {
  explicit Device(std::string id)
      : name(std::move(id)),
        history(store.db()),
        journal(store.db()),
        out(store.db(), keys(), history, &journal, name),
        ingest(store.db(), keys(), name),
        copies(store.db(), name, [this] { return out.cachedTaskWatermark(); }),
        orphans(store.db(), ingest, copies),
        pending(store.db(), history) {
    copies.setStampForTesting([](Instant) { return std::string("2025-03-01 10:00"); });
    ingest.setPacketFinishStep([this](const SyncPacket& packet) {
      copies.setPacket(packet.deviceId, packet.counter);
      copies.takeRequests(ingest.applier().conflicts());
      copies.materializeConflictCopies();
    });
  }
  QivDatabase& db() { return store.db(); }
  void package() { test::runTask(out.packageLocalChanges()); }
  // Takes in every packet `other` stores that this one lacks.
  void pullFrom(Device& other);
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const TaskRow& row : db().getAllTasks()) {
      if (row.removed == 0) out.push_back(row.title);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempStore store;
  std::string name;
  HistoryService history;
  SyncJournal journal;
  OutgoingPackets out;
  PacketIngest ingest;
  ConflictCopies copies;
  OrphanRetry orphans;
  PendingLocalChanges pending;
};

// Serves a device's stored packets as a relay would.
class StoreSource : public PacketSource {
 public:
  explicit StoreSource(QivDatabase& db) : db_(db) {}
  std::string sourceName() const override { return "peer"; }
  Task<SyncVector> getVector() override { co_return db_.getSyncVector(); }
  Task<RemoteChanges> getChanges(SyncVector have, std::int64_t limit) override {
    RemoteChanges page;
    for (SyncPacketRow& row : db_.getSyncPacketsAboveVector(have, limit + 1)) {
      if (static_cast<std::int64_t>(page.changes.size()) == limit) {
        page.hasMore = true;
        break;
      }
      page.changes.push_back({row.originDeviceId, row.counter, std::move(row.payload)});
    }
    co_return page;
  }
  Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(std::string, std::int64_t,
                                                                            std::int64_t) override {
    co_return std::nullopt;
  }
  Task<std::optional<BlobSlice>> getBlobSlice(std::string, std::int64_t, std::int64_t) override {
    co_return std::nullopt;
  }

 private:
  QivDatabase& db_;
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

}  // namespace
}  // namespace qiv
