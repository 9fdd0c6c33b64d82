/*
 * Adapts one packaging queue, one pending check and one conflict-copy maker to the steps of a sync
 * run. These parts live longer than a run, so the steps that write to the journal hand them the
 * current run each time. Steps given an ingest attach it first, which routes each chunk it applies
 * through the conflict copies.
 */
#include "data/sync/relay_push_steps.h"

#include "data/sync/orphan_retry.h"
#include "data/sync/packet_ingest.h"

namespace qiv {

// The callback reads outgoing_ through this when it is called, so outgoing_ must stay declared
// before copies_, and the object must not move.
RelayPushSteps::RelayPushSteps(QivDatabase& database, const SyncCrypto& crypto, HistoryService& history,
                               SyncJournal* journal, std::string ownDeviceId)
    : database_(database),
      outgoing_(database, crypto, history, journal, ownDeviceId),
      pending_(database, history),
      copies_(database, ownDeviceId, [this] { return outgoing_.cachedTaskWatermark(); }) {}

void RelayPushSteps::attach(PacketIngest& ingest) {
  // Steps call this repeatedly; the same ingest is hooked once.
  if (attached_ == &ingest) return;
  attached_ = &ingest;
  ingest.setChunkStep([this, &ingest](const SyncPacket& packet, bool last) {
    // Asked for at each chunk, since the hook outlasts the run in which it was set.
    copies_.setJournalRun(ingest.journalRun());
    copies_.finishChunk(packet, ingest.applier(), last);
  });
}

Task<bool> RelayPushSteps::hasPendingLocalChanges() { co_return pending_.hasPendingLocalChanges(); }

Task<std::int64_t> RelayPushSteps::packageLocalChanges(SyncRunContext& context, std::vector<SyncChange>* changeSink) {
  if (context.ingest) attach(*context.ingest);
  outgoing_.setJournalRun(context.run);
  // The packaging takes the run when it is asked for; later ones (the peer
  // server's) must not see this one's.
  Task<std::int64_t> packaging = outgoing_.packageLocalChanges(changeSink);
  outgoing_.setJournalRun(nullptr);
  co_return co_await std::move(packaging);
}

Task<std::int64_t> RelayPushSteps::pushToRelay(SyncRunContext& context, SyncApiClient& client,
                                               SyncVector relayVector) {
  if (context.ingest) attach(*context.ingest);
  outgoing_.setJournalRun(context.run);
  outgoing_.setCancelCheck(context.throwIfCancelled);
  // The run and the cancel check belong to the caller's context, so both are cleared on success
  // and on failure before control leaves.
  try {
    const std::int64_t uploaded = co_await outgoing_.pushToRelay(client, std::move(relayVector));
    outgoing_.setJournalRun(nullptr);
    outgoing_.setCancelCheck({});
    co_return uploaded;
  } catch (...) {
    outgoing_.setJournalRun(nullptr);
    outgoing_.setCancelCheck({});
    throw;
  }
}

Task<std::int64_t> RelayPushSteps::retryOrphans(SyncRunContext& context, std::vector<SyncChange>* changeSink) {
  // Orphans are applied through the ingest, so without one nothing is retried.
  if (!context.ingest) co_return 0;
  attach(*context.ingest);
  copies_.setJournalRun(context.run);
  OrphanRetry retry(database_, *context.ingest, copies_);
  retry.setJournalRun(context.run);
  const std::int64_t applied = co_await retry.retryOrphans(changeSink);
  copies_.setJournalRun(nullptr);
  co_return applied;
}

}  // namespace qiv
