// What the sync engine's parts that run beside a sync (blob fetching, the
// fork guard, relay compaction) need of the SyncService that owns them:
// its relay client, identity, key and login preparation, journal runs,
// pending-change check and running flag. The service fills these in when
// it builds the parts; each must stay valid as long as the part lives.
// Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_running_flag.h"

namespace qiv {

class SyncApiClient;

struct SyncServiceHooks {
  // The relay client; null when no relay server is configured.
  std::function<SyncApiClient*()> relayClient;
  // This device's sync id ('' when unset).
  std::function<std::string()> deviceId;
  // Derives the keys (SyncService::prepareCrypto).
  std::function<Task<void>()> prepareCrypto;
  // Derives the keys and logs in when no access token is held
  // (SyncService::prepareSync).
  std::function<Task<void>()> prepareSync;
  // Opens a journal run of `trigger` with `remote` (SyncService::beginLog);
  // none without a journal.
  std::function<Task<std::optional<SyncLogRun>>(std::string trigger, std::optional<std::string> remote)> beginLog;
  // True when local changes wait to be packaged or pushed (limit 1).
  std::function<Task<bool>()> hasPendingLocalChanges;
  // The service's running flag.
  SyncRunningFlag* running = nullptr;
};

}  // namespace qiv
