#include "data/sync/relay_source_steps.h"

#include "data/sync/packet_ingest.h"
#include "data/sync/sync_service.h"

namespace qiv {
namespace {

// The service holds its running flag across every step it calls, so the
// fetcher's own "a sync is running" checks would refuse the service's own
// call: the fetcher gets no flag.
SyncServiceHooks withoutFlag(SyncServiceHooks hooks) {
  hooks.running = nullptr;
  return hooks;
}

// Points a part at the run's journal entry for one step only: the entry
// ends with the run.
template <typename Part>
class RunLink {
 public:
  RunLink(Part& part, SyncLogRun* run) : part_(part) { part_.setRun(run); }
  ~RunLink() { part_.setRun(nullptr); }
  RunLink(const RunLink&) = delete;
  RunLink& operator=(const RunLink&) = delete;

 private:
  Part& part_;
};

}  // namespace

RelaySourceSteps::RelaySourceSteps(QivDatabase& database, SyncCrypto& crypto, const SyncServiceHooks& hooks,
                                   BlobFetcher::Options blobOptions)
    : fork_(database, hooks), blobs_(database, crypto, withoutFlag(hooks), blobOptions) {}

Task<bool> RelaySourceSteps::checkForFork(SyncRunContext& context, PacketSource& source, SyncVector sourceVector) {
  RunLink link(fork_, context.run);
  co_return co_await fork_.checkForFork(source, std::move(sourceVector));
}

Task<std::int64_t> RelaySourceSteps::fetchMissingBlobs(SyncRunContext& context, PacketSource& source) {
  RunLink link(blobs_, context.run);
  blobs_.setCancelCheck([check = context.throwIfCancelled] {
    if (!check) return false;
    try {
      check();
      return false;
    } catch (const SyncCancelledException&) {
      return true;
    }
  });
  const std::int64_t filled = co_await blobs_.fetchMissingBlobs(source);
  blobs_.setCancelCheck({});
  co_return filled;
}

void RelaySourceSteps::logBlobsWaiting(SyncRunContext& context) {
  RunLink link(blobs_, context.run);
  blobs_.logBlobsWaiting();
}

Task<bool> RelaySourceSteps::fetchAttachmentNow(SyncRunContext& context, std::int64_t attachmentId) {
  (void)context;
  co_return co_await blobs_.fetchAttachmentNow(attachmentId);
}

Task<RemovedBlobsResult> RelaySourceSteps::collectRemovedBlobs(SyncRunContext& context) {
  (void)context;
  co_return co_await blobs_.collectRemovedBlobs();
}

}  // namespace qiv
