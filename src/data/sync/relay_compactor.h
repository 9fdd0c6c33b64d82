// Relay compaction and storage figures: publishes one full-state snapshot
// with the vector of packets it covers, so the relay and this device drop
// those packets, after a sync and only when this device cannot be missing
// something the snapshot would then hide from the others.
//
// Owned by the SyncService (the sync settings page calls compactRelay,
// fetchRelayUsage and localPacketStorage through it). The compaction takes
// the service's running flag before the sync it runs first and keeps it
// to its end: the service's sync must then run under that hold
// (CompactionSteps::syncHeld) rather than take and clear the flag itself.
// Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_packet.h"
#include "data/sync/sync_service_hooks.h"

namespace qiv {

class QivDatabase;

struct CompactionResult {
  bool success = false;
  std::optional<std::string> error;
  std::int64_t snapshotCounter = 0;
  std::int64_t snapshotChanges = 0;
  std::int64_t snapshotBytes = 0;
  std::int64_t relayPackets = 0;
  std::int64_t relayBytes = 0;
  bool relaySupported = true;
  std::int64_t localPackets = 0;
  std::int64_t localBytes = 0;
  std::optional<RelayUsage> relayUsage;

  static CompactionResult failure(std::string error) {
    CompactionResult result;
    result.error = std::move(error);
    return result;
  }
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};

// What compaction needs of the service beyond SyncServiceHooks.
struct CompactionSteps {
  // One relay sync without progress events, run under `hold` (the flag
  // stays set when it returns); none on success, else its failure message
  // ("Sync cancelled" when cancelled).
  std::function<Task<std::optional<std::string>>(SyncRunningFlag::Hold& hold)> syncHeld;
  // Queues a packaging and waits for it; the packets it stored, in counter
  // order (a large snapshot leaves in several, the first the full state);
  // none when it stored nothing.
  std::function<Task<std::vector<SyncPacket>>()> packageNow;
  // Uploads the blobs the relay lacks; false when some are missing here.
  std::function<Task<bool>(std::vector<std::string> blobIds)> ensureBlobsOnRelay;
  // The ids ("<origin>:<counter>") of the packets this service could not
  // apply since it was built (PacketIngest::skippedPacketIds).
  std::function<std::vector<std::string>()> skippedPacketIds;
};

class RelayCompactor {
 public:
  static constexpr std::string_view kNoRelay =
      "No sync server is configured. Compaction publishes a snapshot to the relay; with nearby-device sync alone "
      "there is no relay storage to reclaim.";

  RelayCompactor(QivDatabase& database, SyncServiceHooks hooks, CompactionSteps steps)
      : database_(database), hooks_(std::move(hooks)), steps_(std::move(steps)) {}
  RelayCompactor(const RelayCompactor&) = delete;
  RelayCompactor& operator=(const RelayCompactor&) = delete;

  // Syncs, then publishes a snapshot and reclaims what it covers. Failures
  // of the compaction are results; only a failure outside its own handling
  // is thrown, after the journal run was closed.
  [[nodiscard]] Task<CompactionResult> compactRelay(std::function<void(const std::string&)> onStep);
  // The relay's storage figures. Throws StateError without a relay, and
  // the key, login and relay errors.
  [[nodiscard]] Task<RelayUsage> fetchRelayUsage();
  // (bytes, packets) of every packet in this device's store.
  std::pair<std::int64_t, std::int64_t> localPacketStorage();
  // Why compacting now would hide something from other devices; none when
  // nothing stands in the way. Reads the packets left unapplied from the
  // store as well, so a restart does not forget them.
  [[nodiscard]] Task<std::optional<std::string>> compactionBlocker(SyncApiClient& client);

 private:
  [[nodiscard]] Task<CompactionResult> compact(SyncApiClient& client,
                                               const std::function<void(const std::string&)>& onStep);

  QivDatabase& database_;
  SyncServiceHooks hooks_;
  CompactionSteps steps_;
};

}  // namespace qiv
