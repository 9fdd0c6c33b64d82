/*
 * Records what an applied full-state packet covers and drops the stored packets this makes
 * redundant. The packet's vector is corrected in `raw`, its positive entries become `coverage`,
 * and that one map then drives the baseline merge, the applied marks, the deletions and the log
 * entry, so they agree.
 */
#include "data/sync/snapshot_adoption.h"

#include <nlohmann/json.hpp>

#include "core/utils/count_text.h"
#include "data/database/qiv_database.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_journal.h"

namespace qiv {

SyncPacketStorage adoptSnapshotCoverage(QivDatabase& database, const SyncPacket& packet, std::string_view ownDeviceId,
                                        SyncLogRun* run) {
  SyncVector raw = packet.vector.value_or(SyncVector{});
  // The packet does not count itself as covered: counter 8 raises its sender to 7 only, and
  // counter 1 gives 0, which the filter below drops.
  raw.raise(packet.deviceId, packet.counter - 1);
  if (const std::optional<std::int64_t> own = raw.find(ownDeviceId)) {
    const std::int64_t stored = database.maxStoredSyncCounterFor(ownDeviceId);
    // With 12 claimed and 9 stored, 9 is adopted; a claim below 9 stays as it is.
    if (*own > stored) raw.set(ownDeviceId, stored);
  }
  SyncVector coverage;
  for (const auto& [origin, counter] : raw) {
    if (counter > 0) coverage.set(origin, counter);
  }
  SyncPacketStorage total;
  if (coverage.empty()) return total;

  database.mergeSyncBaselineVector(coverage);
  for (const auto& [origin, counter] : coverage) {
    advanceApplied(database, origin, counter);
    const SyncPacketStorage deleted = database.deleteSyncPacketsUpTo(origin, counter);
    total.bytes += deleted.bytes;
    total.packets += deleted.packets;
  }
  if (run) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [origin, counter] : coverage) map[origin] = counter;
    run->add(sync_log_kind::snapshotAdopted,
             {.counter = packet.counter,
              .detail = nlohmann::ordered_json{{"coverage", map}, {"packets", total.packets}, {"bytes", total.bytes}},
              .message = "Snapshot coverage adopted; " +
                         countText(total.packets, "superseded packet dropped", "superseded packets dropped"),
              .originDevice = packet.deviceId});
  }
  return total;
}

}  // namespace qiv
