// The sync state shared between the sync engine and the shell: the status,
// the service of the open database and the three background services the
// main screen keeps alive. The sync engine fills in the services; until
// then they only keep the status honest. Main loop only.
#pragma once

#include <functional>
#include <memory>

#include "domain/entities/sync_status.h"
#include "presentation/providers/background_service_provider.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class SyncService;

// The current sync state; starts disabled.
extern const ValueProvider<domain::SyncStatus> syncStatusProvider;
// Makes the SyncService of the open database, watching what it is built
// from through `ref`; null where the engine cannot run.
using SyncServiceFactory = std::function<std::shared_ptr<SyncService>(ProviderRef& ref)>;
// The sync engine's factory (app_main installs relaySyncServiceFactory);
// without one there is no service.
extern const Provider<SyncServiceFactory> syncServiceFactoryProvider;
// The one SyncService of the open database; null with no database, no
// history service or no sync identity, and without a factory.
extern const Provider<std::shared_ptr<SyncService>> syncServiceProvider;

// Keeps syncStatusProvider current: disabled with no service or with sync
// turned off in the settings.
extern const BackgroundServiceProvider syncPendingWatcherProvider;
// The automatic relay sync timer (syncAutoInterval minutes).
extern const BackgroundServiceProvider autoSyncSchedulerProvider;
// Reloads the views after a peer exchange applied changes.
extern const BackgroundServiceProvider lanSyncListenerProvider;

}  // namespace qiv
