/*
 * Checks how recorded local edits become one outgoing sync packet, and how a whole store is
 * described as a list of creations. Tests edit a temporary store, hand the history rows after a
 * given set of ids to the packager, and inspect the changes it returns. History decides which
 * fields are sent, in what order and whether as creations, while the values come from the rows as
 * they stand at packaging time. Several tests therefore alter rows by raw SQL between recording
 * and packaging, to reach states such as a missing task or absent bytes.
 */
#include "data/sync/sync_change_packager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using domain::HistoryEntityType;
using domain::HistoryEntry;

// Helpers shared by the tests. The services are built anew on each call over the one store, so the
// store is the only state carried from one call to the next.
class SyncChangePackagerTest : public test::TempStoreTest {
 protected:
  // Takes the highest id in each history table, 0 for an empty one. Passing the result to
  // package() later leaves out everything recorded up to this call. The values are positional, so
  // file, task, timeline must match the member order of HistoryWatermarks.
  HistoryWatermarks marks() {
    // A table name cannot be bound as a parameter, so it is joined into the text; only the three
    // literals below are passed.
    auto max = [&](const char* table) {
      return sql().queryInt64(std::string("SELECT coalesce(max(id), 0) FROM ") + table).value_or(0);
    };
    return {max("history_file"), max("history_task"), max("history_timeline")};
  }
  // Packages the history after the given ids, or all of it by default, with a fixed counter,
  // device and vector that the first test expects back unchanged. Empty when there is nothing to
  // send.
  std::optional<SyncPacket> package(const HistoryWatermarks& after = {}) {
    HistoryService history(db());
    SyncChangePackager packager(db());
    return test::runTask(packager.packageChanges(4, "dev-1", history.getLocalHistoryAfterIds(after), SyncVector{{"x", 2}}));
  }
  // The temporary packager lives until the full expression ends, so it outlasts the task that
  // runTask drives.
  std::vector<SyncChange> fullState() { return test::runTask(SyncChangePackager(db()).buildFullStateChanges()); }
  // The title is derived from the world id ("t5" gets "T t5"), which lets later checks compute the
  // expected title from a change alone.
  std::int64_t task(const std::string& worldId, std::optional<std::int64_t> parent = std::nullopt,
                    std::optional<std::string> content = std::nullopt) {
    return db().createTask({.parentId = parent, .title = "T " + worldId, .worldId = worldId, .content = content});
  }
};

// Gives the first match, or null when the field was not sent, which is how tests assert absence.
// The pointer leads into the vector, so that must stay alive and unchanged while it is used.
const SyncChange* find(const std::vector<SyncChange>& changes, std::string_view worldId, std::string_view field) {
  for (const SyncChange& change : changes) {
    if (change.worldId == worldId && change.field == field) return &change;
  }
  return nullptr;
}

TEST_F(SyncChangePackagerTest, KeepsTheLatestEditOfEachFieldInOrderOfFirstEdit) {
  const std::int64_t parent = task("p");
  const std::int64_t id = task("w", parent);
  // Taken after both creates, so the packet covers just the four updates below.
  const HistoryWatermarks created = marks();
  db().updateTask(id, {.title = "one"});
  // Placed between title edits on purpose: ordering by the last edit would put flags before title,
  // ordering by the first puts title ahead.
  db().updateTask(id, {.flags = 2});
  db().updateTask(id, {.title = "two"});
  db().updateTask(id, {.title = "three"});

  const std::optional<SyncPacket> packet = package(created);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->version, 3);
  EXPECT_EQ(packet->deviceId, "dev-1");
  EXPECT_EQ(packet->counter, 4);
  EXPECT_EQ(packet->vector, (SyncVector{{"x", 2}}));
  EXPECT_FALSE(packet->fullState);
  // Four history rows, three of them for title, collapse to one change per field.
  ASSERT_EQ(packet->changes.size(), 2u);
  const SyncChange& title = packet->changes[0];
  EXPECT_EQ(title.field, "title");
  EXPECT_EQ(title.value, "three") << "the current value, not the stored patch";
  EXPECT_FALSE(title.isCreation);
  EXPECT_FALSE(title.parentWorldId) << "only creations and parent changes carry the parent";
  // The merged change carries the time of the newest title edit, not of the first one that fixed
  // its place in the list. The stored text is parsed and formatted again because the packet has
  // its own time format.
  const std::string latest = db().getLatestTaskHistoryForField(id, "title")->timestamp;
  EXPECT_EQ(title.timestamp, QivDatabase::formatIsoMillis(*QivDatabase::parseIso(latest)));
  EXPECT_EQ(packet->changes[1].field, "flags");
  EXPECT_EQ(packet->changes[1].value, "2");
  EXPECT_TRUE(QivDatabase::parseIso(packet->timestamp));
}

// A field going from no value to one after the create (the end of a
// record set when tracking stops, the first note of a task) is an edit: a
// receiver lacking the entity must not build it from that field alone.
TEST_F(SyncChangePackagerTest, OnlyTheRowsOfTheCreateAreCreations) {
  const std::int64_t owner = task("t");
  const std::int64_t record =
      db().createTimeRecord({.taskId = owner, .startTime = "2025-03-01T09:00:00.000Z", .worldId = "r"});
  // The note is written after both creates but sent in the same packet, so creations and an edit
  // of the same task must be told apart within one call.
  const std::optional<SyncPacket> both = [&] {
    db().updateTask(owner, {.content = "first note"});
    return package();
  }();
  ASSERT_TRUE(both);
  EXPECT_TRUE(find(both->changes, "t", "title")->isCreation);
  EXPECT_TRUE(find(both->changes, "r", "startTime")->isCreation);
  EXPECT_FALSE(find(both->changes, "t", "content")->isCreation) << "written after the create's last row";

  // From here the create rows lie behind the watermarks. The end time still goes from no value to
  // one, so a missing old value alone must not mark a creation.
  const HistoryWatermarks sent = marks();
  db().updateTimeRecord(record, {.endTime = "2025-03-01T10:00:00.000Z"});
  db().updateTask(owner, {.title = "renamed"});
  const std::optional<SyncPacket> later = package(sent);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->changes.size(), 2u);
  for (const SyncChange& change : later->changes) EXPECT_FALSE(change.isCreation) << change.field;
}

TEST_F(SyncChangePackagerTest, ACreatedTaskSendsCreationsWithItsParent) {
  const std::int64_t parent = task("p");
  // Taken between the two creates, so every change in the packet belongs to "w" and the loop below
  // can demand the same parent of each.
  const HistoryWatermarks before = marks();
  const std::int64_t id = task("w", parent);
  // Merges with the title row of the create: the change stays a creation but carries the newer
  // value.
  db().updateTask(id, {.title = "renamed"});
  const std::optional<SyncPacket> packet = package(before);
  ASSERT_TRUE(packet);
  const SyncChange* title = find(packet->changes, "w", "title");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->isCreation);
  EXPECT_EQ(title->value, "renamed");
  EXPECT_EQ(title->parentWorldId, "p");
  for (const SyncChange& change : packet->changes) {
    EXPECT_TRUE(change.isCreation) << change.field;
    EXPECT_EQ(change.parentWorldId, "p") << change.field;
  }
  // The parent travels as a world id, since row ids have meaning only inside one store.
  const SyncChange* parentChange = find(packet->changes, "w", "parentId");
  ASSERT_TRUE(parentChange);
  EXPECT_EQ(parentChange->value, "p");
}

TEST_F(SyncChangePackagerTest, EntriesOfMissingEntitiesOrUnknownFieldsGiveNothing) {
  SyncChangePackager packager(db());
  const Instant time = *QivDatabase::parseIso("2024-02-03T04:05:06.789Z");
  // Neither row id exists in this store. Each entry is dropped, and with no change left there is
  // no packet at all, the same result as for an empty list.
  const std::vector<HistoryEntry> gone = {
      {.id = 1, .entityId = 999, .entityType = HistoryEntityType::task, .field = "title", .newValue = "x",
       .timestamp = time, .worldId = "w"},
      {.id = 2, .entityId = 998, .entityType = HistoryEntityType::file, .field = "filename", .newValue = "x",
       .timestamp = time},
  };
  EXPECT_FALSE(test::runTask(packager.packageChanges(1, "d", gone, std::nullopt)));
  EXPECT_FALSE(test::runTask(packager.packageChanges(1, "d", {}, std::nullopt)));

  const std::int64_t id = task("w");
  // The unknown field is skipped without spoiling the entries after it: three entries give two
  // changes.
  std::vector<HistoryEntry> mixed = {
      {.id = 3, .entityId = id, .entityType = HistoryEntityType::task, .field = "colour", .newValue = "red",
       .timestamp = time, .worldId = "w"},
      {.id = 4, .entityId = id, .entityType = HistoryEntityType::task, .field = "title", .oldValue = "a",
       .newValue = "b", .timestamp = time, .worldId = "w"},
      // An old row without world id lands under its own key.
      {.id = 5, .entityId = id, .entityType = HistoryEntityType::task, .field = "title", .oldValue = "b",
       .newValue = "c", .timestamp = time + std::chrono::microseconds(456)},
  };
  const std::optional<SyncPacket> packet = test::runTask(packager.packageChanges(2, "d", mixed, std::nullopt));
  ASSERT_TRUE(packet);
  // Both remaining entries are the title of one task, yet they do not merge, because one is
  // grouped under "w" and the other has no world id. The second still gets "w" from the task's
  // row.
  ASSERT_EQ(packet->changes.size(), 2u);
  EXPECT_EQ(packet->changes[0].timestamp, "2024-02-03T04:05:06.789Z");
  // Microseconds are written only when there are some: 789 ms gives ".789Z", and 456 µs more gives
  // ".789456Z".
  EXPECT_EQ(packet->changes[1].timestamp, "2024-02-03T04:05:06.789456Z");
  EXPECT_EQ(packet->changes[1].worldId, "w");
  EXPECT_FALSE(packet->vector);
}

// Four attachments cover the cases: "f" as created, "g" with bytes but no stored hash, "h" with
// neither, and "r" removed with its bytes gone.
TEST_F(SyncChangePackagerTest, AttachmentContentIsAlwaysABlobReference) {
  const std::int64_t owner = task("t");
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  db().createAttachment({.content = bytes, .filename = "a.bin", .taskId = owner, .worldId = "f"});
  const std::int64_t hashless = db().createAttachment({.content = bytes, .filename = "b.bin", .taskId = owner,
                                                       .worldId = "g"});
  sql().execute("UPDATE file SET content_hash = '' WHERE id = ?", hashless);
  const std::int64_t empty = db().createAttachment({.content = bytes, .filename = "c.bin", .taskId = owner,
                                                    .worldId = "h"});
  sql().execute("UPDATE file SET content_hash = '', content = NULL WHERE id = ?", empty);
  const std::int64_t released = db().createAttachment({.content = bytes, .filename = "d.bin", .taskId = owner,
                                                       .worldId = "r"});
  // The removal goes through the database so that it is recorded; the bytes are then dropped by
  // hand. Unlike for "h", the hash is not cleared here, so a reference could still be formed and
  // has to be held back.
  db().deleteAttachment(released);
  sql().execute("UPDATE file SET content = NULL WHERE id = ?", released);

  const std::string ref = "blob:" + QivDatabase::blobId(bytes);
  const std::optional<SyncPacket> packet = package();
  ASSERT_TRUE(packet);
  ASSERT_TRUE(find(packet->changes, "f", "content"));
  EXPECT_EQ(find(packet->changes, "f", "content")->value, ref);
  EXPECT_EQ(find(packet->changes, "f", "content")->parentWorldId, "t");
  EXPECT_EQ(find(packet->changes, "g", "content")->value, ref) << "the hash of the bytes when none is stored";
  // For "h" the change is present with no value, while for "r" there is no change at all; the
  // assertion keeps the next line from reading through null.
  ASSERT_TRUE(find(packet->changes, "h", "content"));
  EXPECT_FALSE(find(packet->changes, "h", "content")->value);
  EXPECT_FALSE(find(packet->changes, "r", "content")) << "released bytes of a removed attachment";
  EXPECT_EQ(find(packet->changes, "r", "removed")->value, "1");
  // "f" and "g" refer to the same bytes, so the id is listed once, and "h" adds none.
  EXPECT_EQ(packet->blobIds(), std::vector<std::string>{QivDatabase::blobId(bytes)});

  const std::vector<SyncChange> full = fullState();
  EXPECT_FALSE(find(full, "r", "content"));
  // Only the content of a removed attachment is held back; its other fields still go out, so a
  // receiver learns of the removal.
  EXPECT_TRUE(find(full, "r", "filename") && find(full, "r", "orderId") && find(full, "r", "removed"));
  EXPECT_FALSE(find(full, "h", "content")) << "a full state leaves out a reference to nothing";
  EXPECT_EQ(find(full, "g", "content")->value, ref);
}

TEST_F(SyncChangePackagerTest, TimeRecordsNameTheirTaskByWorldId) {
  const std::int64_t owner = task("t");
  db().createTimeRecord({.taskId = owner, .startTime = "2024-01-01T10:00:00.000Z", .worldId = "r1"});
  const std::int64_t lost =
      db().createTimeRecord({.taskId = owner, .startTime = "2024-01-01T11:00:00.000Z", .worldId = "r2",
                             .endTime = "2024-01-01T12:00:00.000Z"});
  // Points the record at a task that does not exist, after its history was written.
  sql().execute("UPDATE timeline SET task_id = 9999 WHERE id = ?", lost);

  const std::optional<SyncPacket> packet = package();
  ASSERT_TRUE(packet);
  EXPECT_EQ(find(packet->changes, "r1", "taskId")->value, "t");
  EXPECT_EQ(find(packet->changes, "r1", "taskId")->parentWorldId, "t");
  EXPECT_EQ(find(packet->changes, "r1", "startTime")->value, "2024-01-01T10:00:00.000Z");
  // A packet made from history still sends the field, without value or parent, whereas the full
  // state below drops the whole record.
  EXPECT_FALSE(find(packet->changes, "r2", "taskId")->value);
  EXPECT_FALSE(find(packet->changes, "r2", "taskId")->parentWorldId);

  const std::vector<SyncChange> full = fullState();
  EXPECT_TRUE(find(full, "r1", "taskId"));
  EXPECT_FALSE(find(full, "r1", "endTime")) << "a running record has no end";
  EXPECT_FALSE(find(full, "r2", "startTime")) << "a record whose task is missing is left out";
}

// A large packet reads the tables in one scan instead of row by row; the
// changes are the same.
TEST_F(SyncChangePackagerTest, ALargePacketResolvesLikeASmallOne) {
  const std::int64_t root = task("root");
  for (int i = 0; i < 40; ++i) {
    const std::int64_t id = task("t" + std::to_string(i), root);
    db().createTimeRecord({.taskId = id, .startTime = "2024-01-01T10:00:00.000Z", .worldId = "r" + std::to_string(i)});
  }
  // Repeats the missing-task case for the scanning path, which must give the same empty value as
  // the row-by-row one.
  sql().execute("UPDATE timeline SET task_id = 9999 WHERE world_id = 'r7'");
  const std::optional<SyncPacket> packet = package();
  ASSERT_TRUE(packet);
  EXPECT_EQ(find(packet->changes, "t5", "title")->value, "T t5");
  EXPECT_EQ(find(packet->changes, "t5", "title")->parentWorldId, "root");
  EXPECT_EQ(find(packet->changes, "t5", "parentId")->value, "root");
  EXPECT_EQ(find(packet->changes, "r5", "taskId")->value, "t5");
  EXPECT_FALSE(find(packet->changes, "r7", "taskId")->value);
  EXPECT_FALSE(find(packet->changes, "root", "title")->parentWorldId);
}

// Enough changes to be resolved on several threads: the same changes in
// the same order as one thread makes, attachments among them.
TEST_F(SyncChangePackagerTest, AVeryLargePacketKeepsItsOrderAndValues) {
  const std::int64_t root = task("root");
  const std::vector<std::uint8_t> bytes = {4, 5, 6};
  db().transaction([&] {
    for (int i = 0; i < 600; ++i) {
      const std::string id = std::to_string(i);
      // In the raw strings \n stays a backslash and an n, the JSON escape, so i = 42 stores
      // [{"insert":"note 42\n"}].
      const std::int64_t t = task("t" + id, root, R"([{"insert":"note )" + id + R"(\n"}])");
      // Every sixth task gets a record, 100 in all; 42 is a multiple of 6, so the "r42" checked at
      // the end exists.
      if (i % 6 == 0) {
        db().createTimeRecord({.taskId = t, .startTime = "2024-01-01T10:00:00.000Z", .worldId = "r" + id});
      }
      if (i == 300) db().createAttachment({.content = bytes, .filename = "a.bin", .taskId = t, .worldId = "f"});
    }
  });
  HistoryService history(db());
  // Read with the same empty watermarks package() uses, and nothing is written in between, so both
  // work from the same entries.
  const std::vector<HistoryEntry> entries = history.getLocalHistoryAfterIds({});
  // The fields in order of their first edit, as the entries give them.
  std::vector<std::pair<std::string, std::string>> expected;
  std::set<std::pair<std::string, std::string>> seen;
  for (const HistoryEntry& entry : entries) {
    std::pair<std::string, std::string> key{*entry.worldId, entry.field};
    // The set keeps its own copy of the key, so the original can be moved into the list. Only the
    // first sight of a key is added, which gives the order of first edits.
    if (seen.insert(key).second) expected.push_back(std::move(key));
  }
  // Guards the test itself: with fewer changes the packet might not be large enough to be split
  // among threads.
  ASSERT_GT(expected.size(), 3000u);

  const std::optional<SyncPacket> packet = package();
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SyncChange& change = packet->changes[i];
    // Stops at the first mismatch, since one misplaced change would make all those after it differ
    // too.
    ASSERT_EQ(std::make_pair(change.worldId, change.field), expected[i]) << "change " << i;
    EXPECT_TRUE(change.isCreation);
    if (change.field == "title") EXPECT_EQ(change.value, "T " + change.worldId);
    // Limited to tasks below the root: the root has no parent, and records and the attachment name
    // their own task instead.
    if (change.entityType == "task" && change.worldId != "root") EXPECT_EQ(change.parentWorldId, "root");
  }
  EXPECT_EQ(find(packet->changes, "t42", "content")->value, R"([{"insert":"note 42\n"}])");
  EXPECT_EQ(find(packet->changes, "r42", "taskId")->value, "t42");
  EXPECT_EQ(find(packet->changes, "r42", "startTime")->value, "2024-01-01T10:00:00.000Z");
  EXPECT_EQ(find(packet->changes, "f", "content")->value, "blob:" + QivDatabase::blobId(bytes));
  EXPECT_EQ(find(packet->changes, "f", "content")->parentWorldId, "t300");
}

TEST_F(SyncChangePackagerTest, AFullStateListsEveryEntityAsCreations) {
  const std::int64_t root = task("root");
  const std::int64_t child = task("child", root, R"([{"insert":"n\n"}])");
  db().deleteTask(child);
  sql().execute("INSERT INTO tasks (world_id, title, timestamp) VALUES ('', 'old', ?)", QivDatabase::nowIso());
  // Together with the next statement this leaves the root's flags without history and gives the
  // row a time in a format unlike the wire's, to exercise the fallback checked below.
  sql().execute("UPDATE tasks SET timestamp = '2023-06-01 12:00:00' WHERE id = ?", root);
  sql().execute("DELETE FROM history_task WHERE task_id = ? AND field = 'flags'", root);

  const std::vector<SyncChange> full = fullState();
  std::vector<std::string> fields;
  for (const SyncChange& change : full) {
    EXPECT_TRUE(change.isCreation);
    if (change.worldId == "root") fields.push_back(change.field);
  }
  // The order is part of the expectation. An absent parent is still listed, with no value, while
  // an absent note is left out.
  EXPECT_EQ(fields, (std::vector<std::string>{"title", "parentId", "orderId", "flags", "removed"}))
      << "no content change for a task without a note";
  EXPECT_FALSE(find(full, "root", "parentId")->value);
  EXPECT_FALSE(find(full, "root", "parentId")->parentWorldId);
  EXPECT_EQ(find(full, "root", "flags")->timestamp, "2023-06-01T12:00:00.000Z")
      << "without history the row's own time, in the wire form";
  EXPECT_EQ(find(full, "child", "parentId")->value, "root");
  EXPECT_EQ(find(full, "child", "content")->parentWorldId, "root");
  // A removed task remains in the full state with its note and parent, marked as removed.
  EXPECT_EQ(find(full, "child", "removed")->value, "1");
  // Entities are matched between stores by world id, so a change without one could not be assigned
  // to anything.
  for (const SyncChange& change : full) EXPECT_FALSE(change.worldId.empty());
}

}  // namespace
}  // namespace qiv
