/*
 * Replays each stored orphan through the ingest's applier, then journals and purges those past
 * their lifetime. The orphan list is read once at the start and serves both passes, with
 * `resolved` recording the ones that got settled in between. Each orphan has its own transaction,
 * and a last one makes the queued conflict copies, so the applier's retry state has to span both
 * steps but not the expiry.
 */
#include "data/sync/orphan_retry.h"

#include <set>
#include <string>

#include "core/utils/instant.h"
#include "data/database/qiv_database.h"
#include "data/sync/conflict_copies.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_journal.h"

namespace qiv {
namespace {

// Turns the applier's orphan-retry state off on every way out.
class RetryState {
 public:
  explicit RetryState(RemoteChangeApplier& applier) : applier_(applier) {
    // Closes whatever packet the applier still has open before the mode changes, so the replayed
    // changes are not counted as part of it.
    applier_.endPacket();
    applier_.setOrphanRetry(true);
  }
  ~RetryState() { applier_.setOrphanRetry(false); }
  RetryState(const RetryState&) = delete;
  RetryState& operator=(const RetryState&) = delete;

 private:
  RemoteChangeApplier& applier_;
};

}  // namespace

OrphanRetry::OrphanRetry(QivDatabase& database, PacketIngest& ingest, ConflictCopies& copies)
    : database_(database), ingest_(ingest), copies_(copies), clock_([] {
        return instantNow();
      }) {}

Task<std::int64_t> OrphanRetry::retryOrphans(std::vector<SyncChange>* changeSink) {
  const std::vector<SyncOrphanRow> orphans = database_.getAllSyncOrphans();
  std::set<std::string> resolved;
  std::int64_t applied = 0;
  {
    RemoteChangeApplier& applier = ingest_.applier();
    RetryState retrying(applier);
    copies_.setPacket(std::nullopt, std::nullopt);
    for (const SyncOrphanRow& orphan : orphans) {
      co_await ingest_.yieldIfBusy();
      const SyncChange change{.entityType = orphan.entityType,
                              .worldId = orphan.worldId,
                              .field = orphan.field,
                              .value = orphan.value,
                              .timestamp = orphan.timestamp,
                              .isCreation = orphan.isCreation == 1,
                              .parentWorldId = orphan.parentWorldId};
      // The change, the copy it asks for and the end of its orphan row are
      // one unit: a crash leaves the orphan to retry or all of it done.
      ApplyOutcome outcome = ApplyOutcome::orphaned;
      database_.transaction([&] {
        outcome = applier.applyRemoteChange(change, false, std::nullopt);
        copies_.keepRequests(applier.conflicts());
        if (outcome != ApplyOutcome::orphaned) {
          database_.deleteSyncOrphan(orphan.entityType, orphan.worldId, orphan.field);
        }
      });
      // Still without its entity: the row stays and its key is left out of `resolved`, so the
      // expiry pass below may drop it.
      if (outcome == ApplyOutcome::orphaned) continue;
      resolved.insert(orphan.entityType + ":" + orphan.worldId + ":" + orphan.field);
      if (outcome == ApplyOutcome::applied) {
        if (changeSink) changeSink->push_back(change);
        ++applied;
      }
    }
    database_.transaction([&] {
      copies_.materializeConflictCopies();
      applier.liftTasksOfRemovedParents();
    });
  }

  // Both sides are ISO text, so comparing strings compares times as long as both have the same
  // format. With the clock at 31 January the cutoff is 1 January at the same time of day, and a
  // row first seen exactly then is kept by the strict comparison.
  const std::string cutoff = QivDatabase::formatIso(clock_() - kOrphanLifetime);
  for (const SyncOrphanRow& orphan : orphans) {
    if (!(orphan.firstSeen < cutoff)) continue;
    // The list was read before the retry and still holds orphans whose rows are gone; without this
    // test an old one that just landed would be journalled as dropped.
    if (resolved.contains(orphan.entityType + ":" + orphan.worldId + ":" + orphan.field)) continue;
    if (run_) {
      run_->add(sync_log_kind::orphanExpired,
                {.direction = std::string(sync_log_direction::in),
                 .entityType = orphan.entityType,
                 .field = orphan.field,
                 .hasValue = true,
                 .level = SyncLogLevel::warning,
                 .message = "Dropped after 30 days: the entity it belongs to never arrived (first seen " +
                            orphan.firstSeen + ")",
                 .remoteTs = orphan.timestamp,
                 .value = orphan.value,
                 .worldId = orphan.worldId});
    }
  }
  // Comes after the journal loop and uses the same cutoff, so the rows removed match the events
  // written.
  database_.purgeSyncOrphansBefore(cutoff);
  if (run_) co_await run_->flush();
  co_return applied;
}

}  // namespace qiv
