// The source checks of a relay service's runs: the fork check before
// anything is packaged, and attachment bytes (the run's budgeted fetch, one
// attachment on demand, the release of removed bytes). Owns the service's
// ForkGuard and BlobFetcher; the identity reset reaches the same guard
// through forkGuard(), so the counter a check found is the one it resets.
//
// Built with the owning service's hooks and set on it with
// RelaySyncService::setSourceSteps. Main loop only.
#pragma once

#include "data/sync/blob_fetcher.h"
#include "data/sync/fork_guard.h"
#include "data/sync/sync_run_steps.h"
#include "data/sync/sync_service_hooks.h"

namespace qiv {

class QivDatabase;
class SyncCrypto;

class RelaySourceSteps final : public SyncSourceSteps {
 public:
  RelaySourceSteps(QivDatabase& database, SyncCrypto& crypto, const SyncServiceHooks& hooks,
                   BlobFetcher::Options blobOptions = {});

  [[nodiscard]] Task<bool> checkForFork(SyncRunContext& context, PacketSource& source,
                                        SyncVector sourceVector) override;
  [[nodiscard]] Task<std::int64_t> fetchMissingBlobs(SyncRunContext& context, PacketSource& source) override;
  void logBlobsWaiting(SyncRunContext& context) override;
  std::optional<std::string> lastBlobFailure() const override { return blobs_.lastFailure(); }
  [[nodiscard]] Task<bool> fetchAttachmentNow(SyncRunContext& context, std::int64_t attachmentId) override;
  [[nodiscard]] Task<RemovedBlobsResult> collectRemovedBlobs(SyncRunContext& context) override;

  ForkGuard& forkGuard() { return fork_; }
  BlobFetcher& blobs() { return blobs_; }

 private:
  ForkGuard fork_;
  BlobFetcher blobs_;
};

}  // namespace qiv
