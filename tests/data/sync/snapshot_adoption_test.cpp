/*
 * Stores packets in a temporary database, hands adoptSnapshotCoverage a hand-built full-state
 * packet, and reads back what changed: the baseline and applied vectors, the packets left and the
 * journal event. The last test drives the applied vector alone, through advanceApplied and the
 * sync_applied_v2 property behind it.
 */
#include "data/sync/snapshot_adoption.h"

#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_journal.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

class SnapshotAdoptionTest : public test::TempStoreTest {
 protected:
  // Both ends are included and each payload is 10 bytes, so the expected dropped bytes are ten
  // times the dropped packets.
  void store(const std::string& origin, std::int64_t from, std::int64_t to) {
    for (std::int64_t c = from; c <= to; ++c) {
      ASSERT_EQ(db().storeSyncPacket(origin, c, std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(c))),
                SyncPacketStoreResult::stored);
    }
  }
  static SyncPacket snapshot(std::string device, std::int64_t counter, std::optional<SyncVector> vector) {
    SyncPacket packet;
    packet.deviceId = std::move(device);
    packet.counter = counter;
    packet.fullState = true;
    packet.vector = std::move(vector);
    return packet;
  }
};

TEST_F(SnapshotAdoptionTest, CoverageBecomesHeldAppliedAndDropped) {
  store("B", 1, 45);
  store("me", 1, 45);
  SyncJournal journal(db());
  SyncLogRun run = test::runTask(journal.begin("relay", "me", std::nullopt));

  // A snapshot numbered 40 covers its own stream through 39, and the 50 it claims for this device
  // is cut to the 45 stored here. That drops 39 + 45 = 84 packets and leaves B's 40 to 45, the six
  // counted below.
  const SyncPacketStorage dropped = adoptSnapshotCoverage(db(), snapshot("B", 40, SyncVector{{"me", 50}}), "me", &run);
  EXPECT_EQ(dropped.packets, 39 + 45);
  EXPECT_EQ(dropped.bytes, 10 * (39 + 45));
  EXPECT_EQ(db().getSyncBaselineVector(), (SyncVector{{"me", 45}, {"B", 39}}))
      << "this device's own stream is covered only as far as it stores it";
  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"me", 45}, {"B", 39}}));
  EXPECT_EQ(db().getSyncPacketsAbove("B", 0).size(), 6u) << "packets above the coverage stay";
  // The row for 39 is gone and these bytes differ, yet the baseline makes the number count as
  // held.
  EXPECT_EQ(db().storeSyncPacket("B", 39, std::vector<std::uint8_t>{1}), SyncPacketStoreResult::duplicate);

  test::runTask(run.finish());
  SyncLogEventQuery query;
  query.runId = run.runId();
  const std::vector<SyncLogEventRow> events = db().getSyncLogEvents(query);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "snapshot-adopted");
  EXPECT_EQ(events[0].originDevice, "B");
  EXPECT_EQ(events[0].counter, 40);
  EXPECT_EQ(events[0].message, "Snapshot coverage adopted; 84 superseded packets dropped");
  EXPECT_EQ(events[0].detailJson, R"({"coverage":{"me":45,"B":39},"packets":84,"bytes":840})");
}

TEST_F(SnapshotAdoptionTest, AFirstSnapshotWithoutVectorCoversNothing) {
  // The snapshot's counter 1 covers only what lies before it, which is nothing, so no vector is
  // written; the null run shows that journalling is optional.
  store("B", 1, 1);
  EXPECT_EQ(adoptSnapshotCoverage(db(), snapshot("B", 1, std::nullopt), "me", nullptr), SyncPacketStorage{});
  EXPECT_TRUE(db().getSyncBaselineVector().empty());
  EXPECT_FALSE(db().getProperty("sync_applied_v2"));
}

TEST(SyncAppliedVectorTest, ReadsOnlyAWellFormedVectorAndOnlyGrows) {
  test::TempStore store;
  QivDatabase& db = store.db();
  EXPECT_TRUE(readAppliedVector(db).empty());
  advanceApplied(db, "A", 3);
  advanceApplied(db, "B", 1);
  // A lower counter arriving late must not pull A back from 3.
  advanceApplied(db, "A", 2);
  EXPECT_EQ(readAppliedVector(db), (SyncVector{{"A", 3}, {"B", 1}}));
  EXPECT_EQ(db.getProperty("sync_applied_v2"), R"({"A":3,"B":1})");
  for (const char* damaged : {R"({"A":"x"})", "[1]", "not json", ""}) {
    db.setProperty("sync_applied_v2", damaged);
    EXPECT_TRUE(readAppliedVector(db).empty()) << damaged;
  }
}

}  // namespace
}  // namespace qiv
