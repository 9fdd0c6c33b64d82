// The sync engine of one open database, as the shell uses it: whether a
// relay server is configured, whether local changes wait, one relay sync
// run with its progress, one exchange with a peer, cancellation, and the
// release of removed attachment bytes during compaction. The sync engine
// supplies the implementation (RelaySyncService).
//
// Main loop only. Held by syncServiceProvider (shared; a run keeps its
// service alive while it is awaited).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/async/task.h"
#include "data/sync/sync_result.h"

namespace qiv {

class PacketSource;

// The answer of SyncService::collectRemovedBlobs.
struct RemovedBlobsResult {
  // Why nothing was released; none when the step ran.
  std::optional<std::string> blocked;
  // The number of attachments whose bytes were released.
  std::int64_t collected = 0;
};

// What an exchange with a peer has done so far. The exchange keeps it
// current while it runs, so it still tells the truth after the exchange
// threw: what was applied before a failure stays in the store.
struct SyncExchangeTally {
  std::int64_t applied = 0;         // remote changes applied
  std::int64_t copiesPackaged = 0;  // tasks the pull created here (conflict copies), packaged for the peer
};

class SyncService {
 public:
  virtual ~SyncService();

  // True when the service has a relay client (a relay server is configured).
  virtual bool hasRelayClient() const = 0;
  // True when a history table holds local rows above its pushed watermark.
  [[nodiscard]] virtual Task<bool> hasPendingLocalChanges() = 0;
  // One relay run: prepare the keys, sign in, push local packets, pull and
  // apply remote ones. Reports each step to `onProgress` (may be empty).
  // Never throws for a failure of the run: the result says it, including
  // a cancellation ("Sync cancelled") and the two refusals (no server,
  // "Sync already in progress"). Throws only when the failure handling
  // itself fails (the store refusing the run's record).
  [[nodiscard]] virtual Task<SyncResult> performSync(SyncProgressCallback onProgress) = 0;
  // performSync without progress, for callers that only need to know
  // whether it worked: throws SyncCancelledException when cancelled, a
  // std::runtime_error with the result's message on any other failure.
  [[nodiscard]] virtual Task<void> syncWithRelay() = 0;
  // One exchange with a peer on the local network under journal trigger
  // `trigger` ("lan", "lan-return"): pull and apply what `source` holds
  // beyond this device. Answers the changes applied, or -1 (with a "busy"
  // journal run) while another sync holds the service. Throws the
  // exchange's failure after journalling it; a cancel request surfaces as
  // SyncCancelledException. `tally`, when given, follows the exchange as
  // it goes (see SyncExchangeTally). `source` and `tally` outlive the call.
  [[nodiscard]] virtual Task<std::int64_t> exchangeWithSource(PacketSource& source, std::string trigger,
                                                              SyncExchangeTally* tally) = 0;
  // The same without a tally.
  [[nodiscard]] Task<std::int64_t> exchangeWithSource(PacketSource& source, std::string trigger) {
    return exchangeWithSource(source, std::move(trigger), nullptr);
  }
  // Asks the run under way to stop at its next cancellation point; does
  // nothing between runs.
  virtual void requestCancel() = 0;
  // Derives the sync keys (once per process and identity). Throws
  // StateError when the database has no password or no user name is set.
  [[nodiscard]] virtual Task<void> prepareCrypto() = 0;
  // Releases the bytes of removed attachments once the relay holds every
  // local change; answers a `blocked` text, releasing nothing, without a
  // relay client, while a sync runs, or while local changes wait. Throws
  // the relay's failure (unreachable server, refused login).
  [[nodiscard]] virtual Task<RemovedBlobsResult> collectRemovedBlobs() = 0;
  // Packages this device's unsent history into new packets outside a run
  // (the peer server asks before it answers a vector request); answers the
  // changes packaged.
  [[nodiscard]] virtual Task<std::int64_t> packageLocalChanges() = 0;
  // Fetches the bytes of one attachment now, when they have not arrived
  // yet: true when they are stored (already or by this call), false when
  // they cannot be had (no relay, not offered). Throws the relay's failure.
  [[nodiscard]] virtual Task<bool> fetchAttachmentNow(std::int64_t attachmentId) = 0;
};

}  // namespace qiv
