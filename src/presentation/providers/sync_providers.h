// The sync service of the open database and the sync status, as the shell
// reads them, and the relay sync run that the menus, F5, start-up and exit
// start.
#pragma once

#include <functional>
#include <memory>

#include "core/async/task.h"
#include "domain/entities/sync_status.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class QivDatabase;
class SyncService;

// The current sync state; `disabled` at start.
extern const ValueProvider<SyncStatus> syncStatusProvider;

// How the sync engine makes its service for an open database; none when
// sync is not configured. Without a factory there is no sync service.
using SyncServiceFactory = std::function<std::shared_ptr<SyncService>(ProviderRef&, QivDatabase&)>;
extern const Provider<SyncServiceFactory> syncServiceFactoryProvider;

// The sync service of the open database, or null: no database, or sync not
// configured. Rebuilt when the database changes.
extern const Provider<std::shared_ptr<SyncService>> syncServiceProvider;

// One relay sync run. Without a service or a relay client it sets `error`
// and returns; while a run is going on it returns at once. Otherwise it
// awaits the editor flush (failures ignored), sets `syncing`, runs the
// sync, then sets `pendingChanges` or `idle` (success or cancellation) or
// `error` (failure), and after success or cancellation reloads the outline,
// raises timelineRefreshProvider and drops the cached task lookups. Never
// throws. `container` outlives the run.
[[nodiscard]] Task<void> runSyncWithProgress(ProviderContainer& container);

}  // namespace qiv
