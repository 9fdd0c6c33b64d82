// The sync engine of one open database, as the shell uses it: whether a
// relay server is configured, whether local changes wait, and one relay
// sync run. The sync engine supplies the implementation.
//
// Main loop only. Held by syncServiceProvider (shared; a run keeps its
// service alive while it is awaited).
#pragma once

#include "core/async/task.h"

namespace qiv {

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
};

}  // namespace qiv
