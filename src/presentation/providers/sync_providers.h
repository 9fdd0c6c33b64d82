// The sync state shared between the sync engine and the shell: the status,
// the service of the open database and the three background services the
// main screen keeps alive. The sync engine fills in the services; until
// then they only keep the status honest. Main loop only.
#pragma once

#include <memory>

#include "domain/entities/sync_status.h"
#include "presentation/providers/background_service_provider.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class SyncCrypto;
class SyncJournal;
class SyncService;

// The current sync state; starts disabled.
extern const ValueProvider<domain::SyncStatus> syncStatusProvider;
// The one SyncService of the open database; null with no database, no
// history service or no sync identity. Null unless overridden.
extern const Provider<std::shared_ptr<SyncService>> syncServiceProvider;
// The one key holder of the process: the sync service derives its keys,
// peer sync reads them. Never rebuilt.
extern const Provider<std::shared_ptr<SyncCrypto>> syncCryptoProvider;
// The sync journal of the open database; null with none.
extern const Provider<std::shared_ptr<SyncJournal>> syncJournalProvider;

// Keeps syncStatusProvider current: disabled with no service or with sync
// turned off in the settings.
extern const BackgroundServiceProvider syncPendingWatcherProvider;
// The automatic relay sync timer (syncAutoInterval minutes).
extern const BackgroundServiceProvider autoSyncSchedulerProvider;
// Reloads the views after a peer exchange applied changes.
extern const BackgroundServiceProvider lanSyncListenerProvider;

}  // namespace qiv
