/*
 * Checks the records a device keeps for syncing: packets numbered per origin, the baseline that
 * stands for packets no longer needed, the push log, changes waiting for a missing entity, and
 * partly fetched blobs. Packets must arrive without gaps, and the sync vector combines the
 * greatest stored counter of an origin with its baseline. Waiting changes are replaced only by
 * newer ones, and partial blobs grow by appending until they are cleared or go stale. Where a
 * state can't be reached through the calls, such as rows of an older layout or old times, the
 * tests write it with SQL.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/utils/hashing.h"
#include "data/database/blob_stream.h"
#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

// Copies just the characters, with no terminating zero, so the blob is as long as the text.
Blob bytes(std::string_view text) { return Blob(text.begin(), text.end()); }

std::string agoIso(std::chrono::hours hours) {
  return QivDatabase::formatIso(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - hours));
}

class SyncBookkeepingTest : public test::TempStoreTest {
 protected:
  // Stores packets 1..last of `origin` with payload "<origin>-<counter>".
  void storeUpTo(const std::string& origin, std::int64_t last) {
    // Counters start at 1 and each must be the next one, so the origin may have no packets or
    // baseline yet. A failed ASSERT leaves only this helper, not the test that called it.
    for (std::int64_t c = 1; c <= last; ++c) {
      ASSERT_EQ(db().storeSyncPacket(origin, c, bytes(origin + "-" + std::to_string(c))),
                SyncPacketStoreResult::stored);
    }
  }
  // Reduces rows to origin and counter but keeps their order, so that comparisons also check the
  // sorting.
  std::vector<std::pair<std::string, std::int64_t>> keys(const std::vector<SyncPacketRow>& rows) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const SyncPacketRow& row : rows) out.emplace_back(row.originDeviceId, row.counter);
    return out;
  }
};

TEST_F(SyncBookkeepingTest, StoreSyncPacketStoresOnlyTheNextPacketAndClassifiesTheRest) {
  struct Case {
    const char* name;
    // Stored as a function because each case prepares its data only after the store has been made
    // anew.
    std::function<void()> arrange;
    std::int64_t counter;
    std::string payload;
    SyncPacketStoreResult expected;
  };
  auto none = [] {};
  auto threeStored = [this] { storeUpTo("A", 3); };
  auto baselineTen = [this] { db().mergeSyncBaselineVector({{"A", 10}}); };
  auto oldRowWithoutHash = [this] {
    storeUpTo("A", 1);
    // Inserted past storeSyncPacket, which would have computed the hash. This gives a row whose
    // payload is there but whose hash is empty.
    schema().syncPackets.insert(SyncPacketsCompanion{
        .originDeviceId = "A", .counter = 2, .payload = bytes("old"), .storedAt = QivDatabase::nowIso()});
  };
  auto otherOriginAhead = [this] { storeUpTo("B", 3); };
  // The next counter is one above the greater of the stored maximum and the baseline: 4 after
  // three packets, 11 with a baseline of 10. That one is stored and higher ones are gaps. Lower
  // ones are duplicates, unless a stored hash shows different bytes, which is a conflict. With no
  // hash to compare, as under the baseline or in the old row, the answer is a duplicate.
  const std::vector<Case> cases = {
      {"first packet of a new origin", none, 1, "A-1", SyncPacketStoreResult::stored},
      {"second before the first", none, 2, "A-2", SyncPacketStoreResult::gap},
      {"counter 0", none, 0, "A-0", SyncPacketStoreResult::duplicate},
      {"negative counter", none, -1, "A-x", SyncPacketStoreResult::duplicate},
      {"same bytes again", threeStored, 3, "A-3", SyncPacketStoreResult::duplicate},
      {"other bytes under a stored counter", threeStored, 3, "changed", SyncPacketStoreResult::conflict},
      {"one ahead of the next", threeStored, 5, "A-5", SyncPacketStoreResult::gap},
      {"the next one", threeStored, 4, "A-4", SyncPacketStoreResult::stored},
      {"under the baseline, not stored", baselineTen, 7, "A-7", SyncPacketStoreResult::duplicate},
      {"the baseline counter itself", baselineTen, 10, "A-10", SyncPacketStoreResult::duplicate},
      {"next after the baseline", baselineTen, 11, "A-11", SyncPacketStoreResult::stored},
      {"ahead of the baseline", baselineTen, 12, "A-12", SyncPacketStoreResult::gap},
      {"other bytes over a row without hash", oldRowWithoutHash, 2, "new", SyncPacketStoreResult::duplicate},
      {"another origin's counters do not count", otherOriginAhead, 1, "A-1", SyncPacketStoreResult::stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling these by hand gives each case an empty store. Otherwise packets and baselines of one
    // case would shift the next counter of the following ones.
    TearDown();
    SetUp();
    c.arrange();
    const SyncPacketStorage before = db().syncPacketStorage();
    // Read before the call, so that a refused packet can be shown to have left the row as it was.
    const std::optional<std::string> hashBefore = db().syncPacketHashAt("A", c.counter);

    EXPECT_EQ(db().storeSyncPacket("A", c.counter, bytes(c.payload)), c.expected);

    if (c.expected == SyncPacketStoreResult::stored) {
      EXPECT_EQ(db().syncPacketStorage().packets, before.packets + 1);
      EXPECT_EQ(db().syncPacketHashAt("A", c.counter), sha256Hex(bytes(c.payload)));
      const std::optional<SyncPacketRow> row =
          schema().syncPackets.selectOne("WHERE origin_device_id = 'A' AND counter = ?", c.counter);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->payload, bytes(c.payload));
      EXPECT_TRUE(QivDatabase::parseIso(row->storedAt));
    } else {
      // Gaps, duplicates and conflicts must write nothing. In the conflict case this means the
      // hash of "A-3" stays and "changed" is dropped.
      EXPECT_EQ(db().syncPacketStorage(), before);
      EXPECT_EQ(db().syncPacketHashAt("A", c.counter), hashBefore);
    }
  }
}

TEST_F(SyncBookkeepingTest, VectorTakesStoredOriginsInIdOrderRaisedByTheBaselineThenBaselineOnlyOrigins) {
  storeUpTo("b", 2);
  storeUpTo("a", 3);
  db().mergeSyncBaselineVector({{"z", 5}, {"b", 7}, {"a", 1}});

  // a keeps its stored 3 over the baseline 1, b rises from 2 to 7, and z is known only from the
  // baseline. a comes before b although b was stored first.
  const SyncVector expected{{"a", 3}, {"b", 7}, {"z", 5}};
  EXPECT_EQ(db().getSyncVector(), expected);
  EXPECT_EQ(db().maxSyncCounterFor("b"), 7);
  // This call leaves the baseline out and looks at stored rows alone, so b answers 2 here and 7
  // above.
  EXPECT_EQ(db().maxStoredSyncCounterFor("b"), 2);
  EXPECT_EQ(db().maxSyncCounterFor("z"), 5);
  EXPECT_EQ(db().maxStoredSyncCounterFor("z"), 0);
  // An unknown origin answers 0, which fits counters that begin at 1.
  EXPECT_EQ(db().maxSyncCounterFor("unknown"), 0);
}

TEST_F(SyncBookkeepingTest, BaselineReadsOnlyIntegerMembersOfAnObjectInTheirOrder) {
  struct Case {
    std::optional<std::string> stored;
    SyncVector expected;
  };
  // Absent, empty, cut-off and non-object texts all read as an empty vector instead of failing.
  // Inside an object, only integers that fit in 64 signed bits count: 1.5, "4" and null are
  // skipped one by one, as is 18446744073709551615, while negative numbers and INT64_MAX are kept.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"[1, 2]", {}},
      {"{\"a\": 1", {}},
      {"\"text\"", {}},
      {"{\"z\": 3, \"a\": 1.5, \"b\": \"4\", \"c\": null, \"d\": -2, \"e\": 2}", {{"z", 3}, {"d", -2}, {"e", 2}}},
      {"{\"big\": 18446744073709551615, \"ok\": 9223372036854775807}", {{"ok", INT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    // Clears what the previous case stored; without it the absent case could meet an old value.
    schema().properties.deleteAll();
    if (c.stored) db().setProperty("sync_v2_baseline", *c.stored);
    EXPECT_EQ(db().getSyncBaselineVector(), c.expected);
  }
}

TEST_F(SyncBookkeepingTest, MergeRaisesKeepsOrderAppendsNewAndWritesNothingWhenNothingRises) {
  // Written with spaces after the colons and commas on purpose. Any rewrite would produce the
  // compact form, so an unchanged text proves that nothing was written.
  db().setProperty("sync_v2_baseline", "{\"b\": 4, \"a\": 2}");

  db().mergeSyncBaselineVector({{"a", 2}, {"b", 1}});  // equal and lower
  EXPECT_EQ(db().getProperty("sync_v2_baseline"), "{\"b\": 4, \"a\": 2}");

  // b stays at 4 because 3 is lower, a rises from 2 to 6 in its old place, and c is new and goes
  // to the end.
  db().mergeSyncBaselineVector({{"c", 1}, {"a", 6}, {"b", 3}});
  EXPECT_EQ(db().getProperty("sync_v2_baseline"), "{\"b\":4,\"a\":6,\"c\":1}");

  // A damaged text reads as empty, so the merge overwrites it with its own entries.
  db().setProperty("sync_v2_baseline", "[\"damaged\"]");
  db().mergeSyncBaselineVector({{"x", 9}});
  EXPECT_EQ(db().getProperty("sync_v2_baseline"), "{\"x\":9}");
}

TEST_F(SyncBookkeepingTest, HashRangesLeaveOutUnhashedRowsAndAnEmptyRange) {
  storeUpTo("A", 4);
  schema().syncPackets.insert(SyncPacketsCompanion{
      .originDeviceId = "A", .counter = 5, .payload = bytes("old"), .storedAt = QivDatabase::nowIso()});

  const std::map<std::int64_t, std::string> expected = {{3, sha256Hex(bytes("A-3"))}, {4, sha256Hex(bytes("A-4"))}};
  // Both ends of the range count. It may reach past the last packet, and packet 5 is left out
  // because it has no hash.
  EXPECT_EQ(db().syncPacketHashes("A", 3, 9), expected);
  EXPECT_TRUE(db().syncPacketHashes("A", 5, 4).empty());
  // An empty text means the packet is stored without a hash, while nullopt means there is no such
  // packet. Callers need to tell the two apart.
  EXPECT_EQ(db().syncPacketHashAt("A", 5), "");
  EXPECT_EQ(db().syncPacketHashAt("A", 6), std::nullopt);
}

TEST_F(SyncBookkeepingTest, PacketsAboveAPeersVectorComeOriginByOriginWithinTheLimit) {
  storeUpTo("A", 5);
  storeUpTo("B", 5);
  storeUpTo("C", 1);
  const SyncVector peer{{"A", 3}, {"C", 1}, {"X", 8}};  // lacks A4, A5 and all of B

  using Keys = std::vector<std::pair<std::string, std::int64_t>>;
  // The limit covers all origins together: two packets of A use up two places, which leaves one
  // for B. The peer doesn't list B, so B starts at counter 1; X is unknown here and adds nothing.
  EXPECT_EQ(keys(db().getSyncPacketsAboveVector(peer, 3)), (Keys{{"A", 4}, {"A", 5}, {"B", 1}}));
  EXPECT_EQ(keys(db().getSyncPacketsAboveVector(peer, 100)),
            (Keys{{"A", 4}, {"A", 5}, {"B", 1}, {"B", 2}, {"B", 3}, {"B", 4}, {"B", 5}}));
  EXPECT_TRUE(db().getSyncPacketsAboveVector(peer, 0).empty());

  // The counter given is itself excluded, so above 1 with a limit of 2 means packets 2 and 3.
  EXPECT_EQ(keys(db().getSyncPacketsAbove("B", 1, 2)), (Keys{{"B", 2}, {"B", 3}}));
  EXPECT_EQ(keys(db().getSyncPacketsAbove("B", 3)), (Keys{{"B", 4}, {"B", 5}}));
  EXPECT_EQ(db().getSyncPacketsAbove("B", 3).front().payload, bytes("B-4"));
}

TEST_F(SyncBookkeepingTest, DeletingPacketsAnswersWhatWentAndLeavesTheRest) {
  storeUpTo("A", 5);  // payloads of 3 bytes each
  storeUpTo("B", 2);
  // Each payload, such as "A-1", has 3 bytes, so 7 packets make 21 bytes.
  EXPECT_EQ(db().syncPacketStorage(), (SyncPacketStorage{.bytes = 21, .packets = 7}));

  EXPECT_EQ(db().deleteSyncPacketsUpTo("A", 0), SyncPacketStorage{});
  // The bound is included: packets 1 and 2 go, with 6 bytes. Repeating the call finds nothing and
  // answers zeros.
  EXPECT_EQ(db().deleteSyncPacketsUpTo("A", 2), (SyncPacketStorage{.bytes = 6, .packets = 2}));
  EXPECT_EQ(db().deleteSyncPacketsUpTo("A", 2), SyncPacketStorage{});
  // Deletes from the given counter upwards, that counter included, and answers a count of rows
  // only. Packets 3 and 4 are left between the two deletions.
  EXPECT_EQ(db().deleteSyncPacketsFrom("A", 5), 1);
  EXPECT_EQ(db().deleteSyncPacketsFrom("A", 9), 0);

  EXPECT_EQ(keys(db().getSyncPacketsAbove("A", 0)), (std::vector<std::pair<std::string, std::int64_t>>{
                                                        {"A", 3}, {"A", 4}}));
  EXPECT_EQ(db().maxStoredSyncCounterFor("B"), 2);
}

TEST_F(SyncBookkeepingTest, PushLogAnswersTheGreatestCounterAtOrBelow) {
  db().insertSyncPushLog(3, 30);
  db().insertSyncPushLog(7, 70);
  db().insertSyncPushLog(7, 75);  // replaces

  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(2), std::nullopt);
  // An exact match counts. A counter between two entries takes the lower one, so 6 answers the
  // value logged for 3, and 2 lies below them all and has no answer.
  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(3), 30);
  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(6), 30);
  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(100), 75);

  db().clearSyncPushLog();
  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(100), std::nullopt);
}

TEST_F(SyncBookkeepingTest, OrphanKeepsTheNewestChangeAndItsFirstSeen) {
  const SyncOrphanChange first{.entityType = "task",
                               .worldId = "w1",
                               .field = "title",
                               .value = "one",
                               .timestamp = "2024-01-01T10:00:00.000000Z",
                               .isCreation = true,
                               .parentWorldId = "p"};
  db().upsertSyncOrphan(first);
  ASSERT_EQ(db().getAllSyncOrphans().size(), 1u);
  EXPECT_TRUE(QivDatabase::parseIso(db().getAllSyncOrphans()[0].firstSeen));
  // Dated back so that a rewrite with the current time would show.
  sql().execute("UPDATE sync_orphans SET first_seen = '2023-06-01T00:00:00.000000Z'");

  // Same key and same time but another value. A tie keeps what is stored, so receiving a change
  // again has no effect.
  SyncOrphanChange same = first;
  same.value = "ignored";
  db().upsertSyncOrphan(same);
  SyncOrphanChange older = first;
  older.value = "older";
  older.timestamp = "2023-12-31T10:00:00.000000Z";
  db().upsertSyncOrphan(older);
  EXPECT_EQ(db().getAllSyncOrphans()[0].value, "one");

  // A later time replaces the whole change, including the value and parent that are now empty.
  // Empty fields must overwrite and not be taken as "no change".
  SyncOrphanChange newer = first;
  newer.value = std::nullopt;
  newer.timestamp = "2024-01-02T10:00:00.000000Z";
  newer.isCreation = false;
  newer.parentWorldId = std::nullopt;
  db().upsertSyncOrphan(newer);
  const std::vector<SyncOrphanRow> rows = db().getAllSyncOrphans();
  ASSERT_EQ(rows.size(), 1u);
  // Compares the full row. Everything comes from the newer change except firstSeen, which keeps
  // the date set by hand above; purging goes by that date, so an update must not extend the wait.
  EXPECT_EQ(rows[0], (SyncOrphanRow{.entityType = "task",
                                    .worldId = "w1",
                                    .field = "title",
                                    .value = std::nullopt,
                                    .timestamp = "2024-01-02T10:00:00.000000Z",
                                    .isCreation = 0,
                                    .parentWorldId = std::nullopt,
                                    .firstSeen = "2023-06-01T00:00:00.000000Z"}));
}

// Senders write 0, 3 or 6 fraction digits and offsets; as texts "10:00:00Z"
// sorts after "10:00:00.900Z" and "11:30+02:00" after "10:00Z".
TEST_F(SyncBookkeepingTest, OrphanTimesAreComparedAsTimesNotAsSentTexts) {
  const SyncOrphanChange newer{.entityType = "task", .worldId = "w1", .field = "title", .value = "newer",
                               .timestamp = "2024-01-01T10:00:00.900Z"};
  db().upsertSyncOrphan(newer);
  // The first is 0.9 seconds earlier than the stored change, the second is 09:30 in UTC and so
  // half an hour earlier. Both must lose.
  for (const std::string older : {"2024-01-01T10:00:00Z", "2024-01-01T11:30:00.000+02:00"}) {
    SyncOrphanChange change = newer;
    change.value = "older";
    change.timestamp = older;
    db().upsertSyncOrphan(change);
  }
  std::vector<SyncOrphanRow> rows = db().getAllSyncOrphans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "newer");
  // The time is stored in the database's own form, not as it was sent.
  EXPECT_EQ(rows[0].timestamp, QivDatabase::normalizeIso("2024-01-01T10:00:00.900Z"));

  // A row stored as sent by an older version still counts by its time.
  sql().execute("UPDATE sync_orphans SET timestamp = '2024-01-01T12:00:00.000+02:00'");
  // The row now reads 12:00 at +02:00, which is 10:00:00 UTC, so this change is one second newer.
  // Compared as texts, "12:00" would win and the change would be lost.
  SyncOrphanChange later = newer;
  later.value = "later";
  later.timestamp = "2024-01-01T10:00:01Z";
  db().upsertSyncOrphan(later);
  EXPECT_EQ(db().getAllSyncOrphans()[0].value, "later");
}

TEST_F(SyncBookkeepingTest, OrphansListByTimestampAndPurgeByFirstSeen) {
  for (const auto& [world, ts] : std::vector<std::pair<std::string, std::string>>{
           {"w1", "2024-03-01T00:00:00.000000Z"}, {"w2", "2024-01-01T00:00:00.000000Z"},
           {"w3", "2024-02-01T00:00:00.000000Z"}}) {
    db().upsertSyncOrphan({.entityType = "file", .worldId = world, .field = "filename", .timestamp = ts});
  }
  std::vector<std::string> order;
  for (const SyncOrphanRow& row : db().getAllSyncOrphans()) order.push_back(row.worldId);
  EXPECT_EQ(order, (std::vector<std::string>{"w2", "w3", "w1"}));

  // Only the first-seen date of w1 is moved. Its change has the latest timestamp of the three, so
  // a purge that went by timestamp would not single it out.
  sql().execute("UPDATE sync_orphans SET first_seen = ? WHERE world_id = 'w1'", agoIso(std::chrono::hours(24 * 31)));
  EXPECT_EQ(db().purgeSyncOrphansBefore(agoIso(std::chrono::hours(24 * 30))), 1);
  db().deleteSyncOrphan("file", "w2", "filename");
  db().deleteSyncOrphan("task", "w3", "filename");  // other key: stays
  ASSERT_EQ(db().getAllSyncOrphans().size(), 1u);
  EXPECT_EQ(db().getAllSyncOrphans()[0].worldId, "w3");
}

TEST_F(SyncBookkeepingTest, BlobFetchStateResumesWithin24HoursAndIsDroppedAfter) {
  const std::string hash(64, 'a');
  db().saveBlobFetch(hash, bytes("prefix"), std::nullopt);
  // The total may be unknown at first and be filled in by a later save, which also replaces the
  // bytes held.
  EXPECT_EQ(db().getBlobFetch(hash), (BlobFetchState{.received = bytes("prefix"), .total = std::nullopt}));
  db().saveBlobFetch(hash, bytes("longer prefix"), 100);
  EXPECT_EQ(db().getBlobFetch(hash), (BlobFetchState{.received = bytes("longer prefix"), .total = 100}));

  struct Case {
    const char* name;
    std::string updatedAt;
    bool fresh;
  };
  for (const Case& c : std::vector<Case>{{"23 hours old", agoIso(std::chrono::hours(23)), true},
                                         {"25 hours old", agoIso(std::chrono::hours(25)), false},
                                         {"unreadable time", "garbage", false}}) {
    SCOPED_TRACE(c.name);
    // Saved again for each case, because reading a stale state deletes it.
    db().saveBlobFetch(hash, bytes("p"), 10);
    sql().execute("UPDATE blob_fetches SET updated_at = ?", c.updatedAt);
    EXPECT_EQ(db().getBlobFetch(hash).has_value(), c.fresh);
    // The read above does the cleaning: a state past 24 hours, or with a time that can't be
    // parsed, is gone from the table and not merely hidden.
    EXPECT_EQ(sql().queryInt64("SELECT COUNT(*) FROM blob_fetches"), c.fresh ? 1 : 0);
  }

  db().saveBlobFetch(hash, bytes("p"), 10);
  db().clearBlobFetch(hash);
  EXPECT_EQ(db().getBlobFetch(hash), std::nullopt);
}

// A checkpoint adds only what arrived since the last one, after what is
// held, even when that is a whole prefix an older layout kept in the row.
TEST_F(SyncBookkeepingTest, BlobFetchStateGrowsByAppendingAfterWhatItHolds) {
  const std::string hash(64, 'b');
  // Passes the text as a stream that only refers to the local blob, which lives until the call has
  // returned. The offset tells where the caller believes the held bytes end.
  auto append = [&](std::int64_t offset, const std::string& text, std::optional<std::int64_t> total) {
    const Blob data = bytes(text);
    SpanByteSource source(data);
    return db().appendBlobFetch(hash, offset, std::ssize(text), total, source);
  };
  // A missing result becomes -1, which can't equal any expected count.
  auto slices = [&] { return sql().queryInt64("SELECT count(*) FROM blob_fetch_slices").value_or(-1); };

  // Only offset 0 may begin a state; anything else would leave a hole at the front.
  EXPECT_FALSE(append(3, "abc", 9)) << "no state yet";
  EXPECT_TRUE(append(0, "abc", 9));
  EXPECT_TRUE(append(3, "def", 9));
  EXPECT_EQ(db().getBlobFetch(hash), (BlobFetchState{.received = bytes("abcdef"), .total = 9}));
  EXPECT_EQ(db().getBlobFetchInfo(hash), (QivDatabase::BlobFetchInfo{.received = 6, .total = 9}));
  EXPECT_EQ(slices(), 2);
  // Not where the held bytes end: refused, the state as it was.
  EXPECT_FALSE(append(4, "x", 9));
  EXPECT_FALSE(append(7, "x", 9));
  EXPECT_EQ(db().getBlobFetch(hash)->received, bytes("abcdef"));
  // Offset 0 starts again.
  append(0, "XY", 5);
  EXPECT_EQ(db().getBlobFetch(hash), (BlobFetchState{.received = bytes("XY"), .total = 5}));
  EXPECT_EQ(slices(), 1);

  // A prefix held in the row itself, as files of the older layout keep it.
  sql().execute("UPDATE blob_fetches SET received = CAST('old-' AS BLOB) WHERE hash = ?", hash);
  sql().execute("DELETE FROM blob_fetch_slices");
  append(4, "new", 12);
  EXPECT_EQ(db().getBlobFetch(hash), (BlobFetchState{.received = bytes("old-new"), .total = 12}));

  // Dropped states take their slices along, when cleared and when stale.
  db().clearBlobFetch(hash);
  EXPECT_EQ(slices(), 0);
  append(0, "abc", 9);
  sql().execute("UPDATE blob_fetches SET updated_at = ?", agoIso(std::chrono::hours(25)));
  // Even asking only for the sizes drops a stale state, and its slices with it.
  EXPECT_EQ(db().getBlobFetchInfo(hash), std::nullopt);
  EXPECT_EQ(slices(), 0);
}

TEST_F(SyncBookkeepingTest, BlobFetchStateReadsBackInRangesAndClearsInParts) {
  const std::string hash(64, 'c');
  auto append = [&](std::int64_t offset, const std::string& text) {
    const Blob data = bytes(text);
    SpanByteSource source(data);
    return db().appendBlobFetch(hash, offset, std::ssize(text), 20, source);
  };
  // An old-layout prefix in the row, then two slices: "old-" "abc" "defg".
  append(0, "xxxx");
  sql().execute("UPDATE blob_fetches SET received = CAST('old-' AS BLOB) WHERE hash = ?", hash);
  sql().execute("DELETE FROM blob_fetch_slices");
  ASSERT_TRUE(append(4, "abc"));
  ASSERT_TRUE(append(7, "defg"));
  // Collects whatever the callback receives, possibly in several pieces, and checks that the
  // returned count equals the bytes handed over.
  auto read = [&](std::int64_t from, std::int64_t max) {
    std::string got;
    const std::int64_t n = db().readBlobFetch(hash, from, max, [&](std::span<const std::uint8_t> b) {
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
    });
    EXPECT_EQ(n, std::ssize(got));
    return got;
  };
  // The row covers bytes 0 to 3, "abc" 4 to 6 and "defg" 7 to 10. Reading 4 bytes from 2 therefore
  // crosses from the row into the first slice, and from 5 it crosses between the slices. A range
  // past the end is cut short, and one starting at 11 is empty.
  const struct {
    std::int64_t from, max;
    std::string want;
  } cases[] = {
      {0, 100, "old-abcdefg"}, {0, 2, "ol"},  {2, 4, "d-ab"}, {5, 4, "bcde"},
      {7, 4, "defg"},          {9, 100, "fg"}, {11, 5, ""},    {3, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.from, c.max), c.want) << c.from << "+" << c.max;
  // Read back piecewise, as a resumed download does, it is the whole.
  std::string pieces;
  // Steps of 3 start at 0, 3, 6 and 9; the last one gets only the 2 bytes that remain.
  for (std::int64_t at = 0; at < 11; at += 3) pieces += read(at, 3);
  EXPECT_EQ(pieces, "old-abcdefg");
  // A negative start is refused with an exception, whereas starting at or past the end simply
  // yields nothing.
  EXPECT_THROW(read(-1, 3), std::invalid_argument);
  // For an unknown hash the callback must not run at all, not even with an empty span.
  EXPECT_EQ(db().readBlobFetch(std::string(64, 'd'), 0, 10, [](auto) { ADD_FAILURE(); }), 0);

  // Cleared in parts: the state goes first, then its slices a few at a
  // time, and none of a state begun again meanwhile.
  auto slices = [&] { return sql().queryInt64("SELECT count(*) FROM blob_fetch_slices").value_or(-1); };
  db().dropBlobFetch(hash);
  EXPECT_EQ(db().getBlobFetchInfo(hash), std::nullopt);
  // The second argument caps how many slices go in one call, so one of the two is left and a large
  // state can be cleared in small steps.
  EXPECT_EQ(db().deleteDroppedBlobFetchSlices(hash, 1), 1);
  EXPECT_EQ(slices(), 1);
  ASSERT_TRUE(append(0, "new"));
  // The state is live again, so its slice must not be taken for a dropped one.
  EXPECT_EQ(db().deleteDroppedBlobFetchSlices(hash, 10), 0);
  EXPECT_EQ(db().getBlobFetch(hash)->received, bytes("new"));
  db().dropBlobFetch(hash);
  // Just one slice is left to delete, the one holding "new". The old leftover had already gone
  // when the state was begun again at offset 0.
  EXPECT_EQ(db().deleteDroppedBlobFetchSlices(hash, 10), 1);
  EXPECT_EQ(slices(), 0);
}

}  // namespace
}  // namespace qiv
