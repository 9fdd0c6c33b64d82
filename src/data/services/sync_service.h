// What the shell uses of the sync service of the open database. The sync
// engine implements it; the shell reaches it only through
// syncServiceProvider.
//
// Main loop only. One instance per open database while sync is configured.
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

  // False when no relay server is configured (peer sync only).
  virtual bool hasRelayClient() const = 0;

  // True when a history table holds local rows above its pushed watermark.
  [[nodiscard]] virtual Task<bool> hasPendingLocalChanges() = 0;

  // Releases the bytes of removed attachments once the relay holds every
  // local change; answers a `blocked` text (releasing nothing) when it
  // cannot. Throws the relay's failure (unreachable server, login refused).
  [[nodiscard]] virtual Task<RemovedBlobsResult> collectRemovedBlobs() = 0;

  // One relay sync run, reporting its stages to the sync progress. Throws
  // when the run fails; a cancelled run throws OperationCancelled.
  [[nodiscard]] virtual Task<void> syncWithRelay() = 0;
};

}  // namespace qiv
