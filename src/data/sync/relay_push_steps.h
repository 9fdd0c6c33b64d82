// The outward steps of a sync run as the sync service calls them: the
// pending-changes check, packaging, the push to the relay and orphan retry,
// with the conflict copies made at the end of every packet the run's ingest
// applies. Owns the packaging queue, so every packaging of the service
// (runs, exchanges, the peer server's) goes through one queue.
//
// Main loop only. Borrows the store, the keys, the history reader and the
// journal, which must outlive it; the service owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/sync/conflict_copies.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/pending_local_changes.h"
#include "data/sync/sync_run_steps.h"

namespace qiv {

class RelayPushSteps : public SyncPushSteps {
 public:
  RelayPushSteps(QivDatabase& database, const SyncCrypto& crypto, HistoryService& history, SyncJournal* journal,
                 std::string ownDeviceId);

  [[nodiscard]] Task<bool> hasPendingLocalChanges() override;
  [[nodiscard]] Task<std::int64_t> packageLocalChanges(SyncRunContext& context,
                                                       std::vector<SyncChange>* changeSink) override;
  [[nodiscard]] Task<std::int64_t> pushToRelay(SyncRunContext& context, SyncApiClient& client,
                                               SyncVector relayVector) override;
  [[nodiscard]] Task<std::int64_t> retryOrphans(SyncRunContext& context,
                                                std::vector<SyncChange>* changeSink) override;

  // The conflict copies of each packet `ingest` applies are kept with the
  // chunks that ask for them and made in the packet's last transaction;
  // called by every step, so the run's ingest is hooked before its first
  // pull.
  void attach(PacketIngest& ingest);

  OutgoingPackets& outgoing() { return outgoing_; }
  PendingLocalChanges& pending() { return pending_; }
  ConflictCopies& conflictCopies() { return copies_; }

 private:
  QivDatabase& database_;
  OutgoingPackets outgoing_;
  PendingLocalChanges pending_;
  ConflictCopies copies_;
  PacketIngest* attached_ = nullptr;
};

}  // namespace qiv
