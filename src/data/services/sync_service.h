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
  // Fetches the bytes of one attachment now, when they have not arrived
  // yet: true when they are stored (already or by this call), false when
  // they cannot be had (no relay, not offered). Throws the relay's failure.
  [[nodiscard]] virtual Task<bool> fetchAttachmentNow(std::int64_t attachmentId) = 0;
};

}  // namespace qiv
