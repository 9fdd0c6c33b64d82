#include "data/sync/relay_compactor.h"

#include <memory>

#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_change_packager.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

constexpr const char* kUser = "dana";

// All devices here share these keys, as devices of one account must in order to read each other's
// packets.
SyncCrypto& keys() { return test::derivedSyncKeys("db password", kUser); }

// Builds a packet that creates one task with only a title, using the given time for both the
// packet and the change. The text is joined without escaping, so arguments must hold no quotes or
// backslashes.
std::vector<std::uint8_t> packetFrom(const std::string& device, std::int64_t counter, const std::string& world,
                                     const std::string& title, const std::string& time) {
  const std::string json = R"({"version":3,"device_id":")" + device + R"(","counter":)" + std::to_string(counter) +
                           R"(,"timestamp":")" + time + R"(","changes":[{"entity_type":"task","world_id":")" + world +
                           R"(","field":"title","value":")" + title + R"(","timestamp":")" + time +
                           R"(","is_creation":true}]})";
  return encodePacketPayload(keys(), SyncPacket::fromJson(nlohmann::ordered_json::parse(json)));
}

// One device of the account: its store, relay client and compactor, with
// the service's parts played by the store, the packager and the ingest.
struct Device {
  // The parameter hides the member of the same name and is empty after the move, so the body has
  // to read this->id. The client is not signed in here; tests do that themselves.
  Device(test::RelayStandIn& relay, std::string id) : id(std::move(id)) {
    client = std::make_unique<SyncApiClient>(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = kUser,
                                                        .password = "relay login", .deviceId = this->id,
                                                        .deviceName = this->id});
    journal = std::make_unique<SyncJournal>(store.db());
  }
  QivDatabase& db() { return store.db(); }
  // A new ingest for each pull starts without a memory of skipped packets, so what carries over
  // between pulls is what the store holds.
  void pull() {
    PacketIngest ingest(db(), keys(), id);
    test::runTask(ingest.pullFromSource(*client));
  }
  // Each call builds a new compactor, much like a restart, while the store, client and running
  // flag are shared. The callbacks capture this, so the device must outlive the compactor.
  std::unique_ptr<RelayCompactor> compactor(std::vector<std::string> skipped = {}) {
    // The client is looked up at the time of the call, so resetting it later makes the compactor
    // see a device without a relay.
    SyncServiceHooks hooks{
        .relayClient = [this] { return client.get(); },
        .deviceId = [this] { return id; },
        .prepareSync = [this]() -> Task<void> {
          if (!client->hasAccessToken()) co_await client->login();
        },
        .beginLog = [this](std::string trigger, std::optional<std::string> remote) -> Task<std::optional<SyncLogRun>> {
          co_return co_await journal->begin(std::move(trigger), id, std::move(remote));
        },
        .hasPendingLocalChanges = []() -> Task<bool> { co_return false; },
        .running = &running,
    };
    // Control passes through these in turn: the sync merges what the relay holds, the packaging
    // turns that merged store into packets, and the attachment step is answered with success.
    CompactionSteps steps{
        .syncHeld = [this](SyncRunningFlag::Hold& hold) -> Task<std::optional<std::string>> {
          // The compaction's hold covers the sync it runs first.
          EXPECT_TRUE(hold.holds());
          EXPECT_TRUE(running.isSet());
          // Pulling first is what makes the snapshot complete; packaging before it would leave out
          // packets that the relay is about to drop.
          pull();
          co_return std::nullopt;
        },
        .packageNow = [this]() -> Task<std::vector<SyncPacket>> {
          SyncChangePackager packager(db());
          SyncPacket packet;
          packet.deviceId = id;
          // Continues the device's own stream. A device that has stored no packets of its own
          // starts at 1, which is the snapshot counter the first test expects.
          packet.counter = db().maxSyncCounterFor(id) + 1;
          packet.timestamp = "2025-03-02T10:00:00.000Z";
          packet.changes = co_await packager.buildFullStateChanges();
          packet.fullState = true;
          // Read after the pull, so it names the packets of other devices whose content the
          // snapshot already contains.
          packet.vector = readAppliedVector(db());
          if (packet.changes.empty()) co_return {};
          // The snapshot leaves in two packets when asked to, as a large
          // one does: the second holds its last entity.
          std::vector<SyncPacket> packets{packet};
          // More than 6 are required so that the first packet keeps at least one change. With 18
          // changes the first would hold 12 and the second the last 6.
          if (splitSnapshot && packet.changes.size() > 6) {
            SyncPacket rest = packet;
            rest.counter = packet.counter + 1;
            // Only the first packet may be adopted without its predecessors. The second follows it
            // directly by counter and is applied as an ordinary packet.
            rest.fullState = false;
            rest.changes.assign(packet.changes.end() - 6, packet.changes.end());
            packets.front().changes.resize(packet.changes.size() - 6);
            packets.push_back(std::move(rest));
          }
          // Stored after the split, so the local store holds the same packets, under the same
          // counters, that are returned for upload.
          for (const SyncPacket& part : packets) {
            db().storeSyncPacket(id, part.counter, encodePacketPayload(keys(), part));
          }
          db().setProperty("sync_v2_repackage_needed", "0");
          co_return packets;
        },
        .ensureBlobsOnRelay = [](std::vector<std::string>) -> Task<bool> { co_return true; },
        .skippedPacketIds = [skipped] { return skipped; },
    };
    return std::make_unique<RelayCompactor>(db(), std::move(hooks), std::move(steps));
  }
  // Sorted by world id and title, so two stores compare equal even if they list the same tasks in
  // a different order.
  std::vector<std::pair<std::string, std::string>> titles() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& task : db().getAllTasks()) out.emplace_back(task.worldId, task.title);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string id;
  // Read when the packaging runs, so a test may set it at any time before the compaction.
  bool splitSnapshot = false;
  // Declared ahead of the journal, which uses its database; members are destroyed in reverse
  // order, so the journal goes first.
  test::TempStore store;
  std::unique_ptr<SyncApiClient> client;
  std::unique_ptr<SyncJournal> journal;
  // Shared by the compactors of this device, so a hold taken in a test blocks one that is built
  // afterwards.
  SyncRunningFlag running;
};

// B uploads three tasks in three packets and this device replaces them with one snapshot. D joins
// afterwards and can learn of the tasks only from that snapshot.
TEST(RelayCompactorTest, ASnapshotPrunesTheRelayAndANewDeviceConvergesFromIt) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  Device writer(relay, "B");
  test::runTask(writer.client->registerAccount());
  test::runTask(writer.client->login());
  for (int c = 1; c <= 3; ++c) {
    test::runTask(writer.client->uploadPacket(
        {}, c, "B",
        packetFrom("B", c, "w" + std::to_string(c), "task " + std::to_string(c), "2025-03-01T09:00:0" + std::to_string(c) + ".000Z")));
  }
  Device me(relay, "me");
  test::runTask(me.client->login());
  const RelayUsage before = test::runTask(me.compactor()->fetchRelayUsage());
  EXPECT_EQ(before.packets, 3);

  std::vector<std::string> steps;
  const CompactionResult result =
      test::runTask(me.compactor()->compactRelay([&](const std::string& step) { steps.push_back(step); }));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // The hold must be given back when the compaction ends, or the next sync of this device would be
  // refused.
  EXPECT_FALSE(me.running.isSet());
  EXPECT_EQ(steps, (std::vector<std::string>{"Syncing before compaction", "Checking this device is up to date",
                                             "Packaging a snapshot of the whole database",
                                             "Uploading attachments the snapshot references", "Uploading the snapshot",
                                             "Reclaiming space on this device", "Reading relay storage"}));
  EXPECT_EQ(result.snapshotCounter, 1);
  EXPECT_EQ(result.relayPackets, 3);
  EXPECT_TRUE(result.relaySupported);
  EXPECT_EQ(result.localPackets, 3);  // B's three, which the ingest had stored
  ASSERT_TRUE(result.relayUsage);
  EXPECT_EQ(result.relayUsage->packets, 1);
  // Had the old packets stayed, the relay would hold exactly the old bytes plus the snapshot; less
  // than that shows that their space was freed.
  EXPECT_LT(result.relayUsage->bytes, before.bytes + result.snapshotBytes);
  // B's three packets have left the local store as well, so one packet of exactly the snapshot's
  // size remains.
  EXPECT_EQ(me.compactor()->localPacketStorage(), (std::pair<std::int64_t, std::int64_t>{result.snapshotBytes, 1}));
  const auto runs = me.db().getSyncLogRuns();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].trigger, "compaction");
  EXPECT_EQ(runs[0].outcome, "ok");

  Device fourth(relay, "D");
  test::runTask(fourth.client->login());
  fourth.pull();
  EXPECT_EQ(fourth.titles(), me.titles());
  EXPECT_EQ(fourth.titles().size(), 3u);
}

// A snapshot too large for one packet goes up whole in the compaction:
// the relay has just pruned what held those entities, so a device that
// pulls right after must find the packets after the first too.
TEST(RelayCompactorTest, ASnapshotInSeveralPacketsGoesUpWhole) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  Device writer(relay, "B");
  test::runTask(writer.client->registerAccount());
  test::runTask(writer.client->login());
  for (int c = 1; c <= 3; ++c) {
    test::runTask(writer.client->uploadPacket(
        {}, c, "B",
        packetFrom("B", c, "w" + std::to_string(c), "task " + std::to_string(c),
                   "2025-03-01T09:00:0" + std::to_string(c) + ".000Z")));
  }
  Device me(relay, "me");
  // Makes the packaging return two packets, so the upload has to deal with more than the first.
  me.splitSnapshot = true;
  test::runTask(me.client->login());
  const CompactionResult result = test::runTask(me.compactor()->compactRelay({}));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  ASSERT_TRUE(result.relayUsage);
  EXPECT_EQ(result.relayUsage->packets, 2);

  Device fourth(relay, "D");
  test::runTask(fourth.client->login());
  fourth.pull();
  EXPECT_EQ(fourth.titles(), me.titles());
  // If the second packet were left for a later sync, D would lack the last task and show two
  // titles.
  EXPECT_EQ(fourth.titles().size(), 3u);
}

// Goes through the obstacles one after another on the same device, clearing each before the next,
// so an error can come only from the condition being tested.
TEST(RelayCompactorTest, WhatBlocksOrFailsACompaction) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  Device me(relay, "me");
  test::runTask(me.client->registerAccount());
  test::runTask(me.client->login());
  // Gives the device something to package, so the zero counter checked below shows that the block
  // came before any packaging.
  me.db().createTask({.title = "local", .worldId = "w-local"});

  // A packet left unapplied blocks, also for a compactor built after a
  // restart, which has no skipped packets of its own.
  me.db().setProperty("sync_retry_noted_v1", R"(["B:7"])");
  const CompactionResult blocked = test::runTask(me.compactor()->compactRelay({}));
  EXPECT_EQ(blocked.error, "This device could not read 1 packet (B:7), so its state is not the merge of "
                           "everything in the log. Compacting would discard packets this device never applied.");
  EXPECT_EQ(me.db().maxStoredSyncCounterFor("me"), 0);  // nothing packaged
  // B:7 is named both by the stored note and by this list but counted once, which gives 3 packets
  // and not 4.
  const CompactionResult skipped = test::runTask(
      me.compactor({"C:2", "C:3", "B:7"})->compactRelay({}));
  EXPECT_EQ(skipped.error->rfind("This device could not read 3 packets (C:2, C:3, B:7),", 0), 0u) << *skipped.error;
  me.db().setProperty("sync_retry_noted_v1", "[]");

  {
    // The hold lasts to the end of this block and is then released, so the compaction after it can
    // start.
    const auto hold = me.running.take("busy");
    EXPECT_EQ(test::runTask(me.compactor()->compactRelay({})).error, "A sync is already in progress.");
  }
  // Limited to POST, so the pull before the snapshot still works and only the upload is refused.
  relay.fault("/api/v2/changes/", {{"action", "status"}, {"status", 500}, {"body", "disk full"}, {"method", "POST"}});
  const CompactionResult refused = test::runTask(me.compactor()->compactRelay({}));
  EXPECT_EQ(refused.error.value_or("").rfind("Relay refused the snapshot: ", 0), 0u) << refused.error.value_or("");
  // Nothing counts as pruned when the snapshot was not accepted; the old packets are given up only
  // in exchange for it.
  EXPECT_EQ(refused.relayPackets, 0);
  EXPECT_FALSE(me.running.isSet());

  Device alone(relay, "solo");
  // With no client, the compaction answers with an error in its result, while asking for the
  // relay's usage throws.
  alone.client.reset();
  EXPECT_EQ(test::runTask(alone.compactor()->compactRelay({})).error, std::string(RelayCompactor::kNoRelay));
  EXPECT_THROW(test::runTask(alone.compactor()->fetchRelayUsage()), StateError);
}

}  // namespace
}  // namespace qiv
