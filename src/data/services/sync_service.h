// The sync engine of one open database, as the shell uses it: whether a
// relay server is configured, whether local changes wait, one relay sync
// run, and the release of removed attachment bytes during compaction. The
// sync engine supplies the implementation.
//
// Main loop only. Held by syncServiceProvider (shared; a run keeps its
// service alive while it is awaited).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

class PacketSource;

// The answer of SyncService::collectRemovedBlobs.
struct RemovedBlobsResult {
  // Why nothing was released; none when the step ran.
  std::optional<std::string> blocked;
  // The number of attachments whose bytes were released.
  std::int64_t collected = 0;
};

class SyncService {
 public:
  virtual ~SyncService();

  // True when the service has a relay client (a relay server is configured).
  virtual bool hasRelayClient() const = 0;
  // True when a history table holds local rows above its pushed watermark.
  [[nodiscard]] virtual Task<bool> hasPendingLocalChanges() = 0;
  // One relay sync: push local packets, pull and apply remote ones. Throws
  // SyncCancelledException when cancelled, another exception on failure.
  [[nodiscard]] virtual Task<void> syncWithRelay() = 0;
  // Releases the bytes of removed attachments once the relay holds every
  // local change; answers a `blocked` text, releasing nothing, without a
  // relay client, while a sync runs, or while local changes wait. Throws
  // the relay's failure (unreachable server, refused login).
  [[nodiscard]] virtual Task<RemovedBlobsResult> collectRemovedBlobs() = 0;

  // Derives the sync key and the peer key from the open database's
  // password and the sync user name. Throws StateError "Database password
  // is not available; cannot derive the sync key. Sync requires a
  // password-protected database." or "Sync username is not configured".
  [[nodiscard]] virtual Task<void> prepareCrypto() = 0;
  // Packages pending local history into new packets of this device, one
  // packaging at a time in the order asked; answers the packets made.
  [[nodiscard]] virtual Task<std::int64_t> packageLocalChanges() = 0;
  // One exchange reading `source` (a peer) as packet source, journalled
  // under `trigger` ("lan" or "lan-return"); answers the changes applied,
  // or -1 without doing anything when another sync is running. `source`
  // must outlive the awaited task. Throws what the exchange failed with.
  [[nodiscard]] virtual Task<std::int64_t> exchangeWithSource(PacketSource& source, std::string trigger) = 0;
};

}  // namespace qiv
