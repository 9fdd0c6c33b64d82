// Retries the stored orphans: remote changes whose entity was not on this
// device when they arrived (an attachment edit ahead of its attachment).
// Each is applied again; one that lands, or is decided otherwise, leaves
// the table, one still without its entity stays, and one first seen more
// than 30 days ago is dropped at the end ("orphan-expired").
//
// Runs outside any store transaction: each orphan commits on its own, with
// the conflict copy it asks for kept in the store until the copies are
// made at the end, so orphans resolved before a failure stay resolved and
// their copies are made by the next retry.
//
// Main loop only. Borrows the store, the applier and loop slicing of the
// ingest, the conflict copies and, while set, the journal run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/async/task.h"
#include "core/utils/instant.h"
#include "data/sync/sync_change.h"

namespace qiv {

class ConflictCopies;
class PacketIngest;
class QivDatabase;
class SyncLogRun;

inline constexpr std::chrono::seconds kOrphanLifetime{2592000};  // 30 days

class OrphanRetry {
 public:
  OrphanRetry(QivDatabase& database, PacketIngest& ingest, ConflictCopies& copies);

  void setJournalRun(SyncLogRun* run) { run_ = run; }

  // Applies the orphans oldest first (appending the applied changes to
  // `changeSink`), creates the conflict copies they queued, then drops the
  // expired ones. Answers the changes applied. Throws what the applier and
  // the store throw; the orphan-retry state of the applier is reset on
  // every way out.
  [[nodiscard]] Task<std::int64_t> retryOrphans(std::vector<SyncChange>* changeSink = nullptr);

  // Replaces the clock of the expiry.
  void setClockForTesting(std::function<Instant()> clock) { clock_ = std::move(clock); }

 private:
  QivDatabase& database_;
  PacketIngest& ingest_;
  ConflictCopies& copies_;
  SyncLogRun* run_ = nullptr;
  std::function<Instant()> clock_;
};

}  // namespace qiv
