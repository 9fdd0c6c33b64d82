// The steps of a sync run that other parts of the engine supply: the
// outward half (pending local changes, packaging, the push, orphan retry)
// and the source checks around the pull (the fork check, attachment bytes).
// The run calls them at fixed points; each default does nothing, so a run
// without them only pulls and applies. They are set once on the service
// (RelaySyncService::setPushSteps / setSourceSteps) before its first run.
//
// Main loop only. Each call resumes on the main loop; `context` and what
// it points to outlive the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/database/sync_vector.h"
#include "data/sync/sync_change.h"
#include "data/sync/sync_service.h"

namespace qiv {

class PacketIngest;
class PacketSource;
class SyncApiClient;
class SyncLogRun;

// What a supplied step gets of the run under way.
struct SyncRunContext {
  SyncLogRun* run = nullptr;                // the journal run; none without a journal
  PacketIngest* ingest = nullptr;           // the applier, yieldIfBusy, the applied vector
  std::function<void()> throwIfCancelled;   // throws SyncCancelledException after a cancel request
};

class SyncPushSteps {
 public:
  virtual ~SyncPushSteps() = default;

  // True when local history waits above the pushed watermarks.
  [[nodiscard]] virtual Task<bool> hasPendingLocalChanges() { co_return false; }
  // Packages this device's unsent history into its next stored packet;
  // appends the packet's changes to `changeSink` when given. Answers the
  // number of changes packaged. Outside a run `context.run` is none.
  [[nodiscard]] virtual Task<std::int64_t> packageLocalChanges(SyncRunContext& context,
                                                               std::vector<SyncChange>* changeSink) {
    (void)context;
    (void)changeSink;
    co_return 0;
  }
  // Uploads the stored packets above the relay's counters; answers how
  // many the relay now holds. Throws what the relay client throws.
  [[nodiscard]] virtual Task<std::int64_t> pushToRelay(SyncRunContext& context, SyncApiClient& client,
                                                       SyncVector relayVector) {
    (void)context;
    (void)client;
    (void)relayVector;
    co_return 0;
  }
  // Applies the stored orphans whose entity has arrived; answers the
  // changes applied and appends them to `changeSink` when given.
  [[nodiscard]] virtual Task<std::int64_t> retryOrphans(SyncRunContext& context,
                                                        std::vector<SyncChange>* changeSink) {
    (void)context;
    (void)changeSink;
    co_return 0;
  }
};

class SyncSourceSteps {
 public:
  virtual ~SyncSourceSteps() = default;

  // Right after the source's vector was read: true when this run must
  // recover this device's own history (package nothing). Throws the fork
  // errors.
  [[nodiscard]] virtual Task<bool> checkForFork(SyncRunContext& context, PacketSource& source,
                                                SyncVector sourceVector) {
    (void)context;
    (void)source;
    (void)sourceVector;
    co_return false;
  }
  // Downloads missing attachment bytes from `source`; answers the number
  // of blobs filled.
  [[nodiscard]] virtual Task<std::int64_t> fetchMissingBlobs(SyncRunContext& context, PacketSource& source) {
    (void)context;
    (void)source;
    co_return 0;
  }
  // Journals how many attachments still lack bytes.
  virtual void logBlobsWaiting(SyncRunContext& context) { (void)context; }
  // Why the run's fetch left an attachment without its bytes (the last
  // failure it journalled); none when none failed or nothing was fetched.
  virtual std::optional<std::string> lastBlobFailure() const { return std::nullopt; }
  // Fetches one attachment's bytes outside a run; false when they cannot be
  // had. The default has no source to ask.
  [[nodiscard]] virtual Task<bool> fetchAttachmentNow(SyncRunContext& context, std::int64_t attachmentId) {
    (void)context;
    (void)attachmentId;
    co_return false;
  }
  // Releases the bytes of removed attachments when the relay holds every
  // local change. The default releases nothing.
  [[nodiscard]] virtual Task<RemovedBlobsResult> collectRemovedBlobs(SyncRunContext& context) {
    (void)context;
    co_return RemovedBlobsResult{
        .blocked = std::string("The bytes of deleted attachments are kept until the sync server is known to hold them."),
        .collected = 0};
  }
};

}  // namespace qiv
