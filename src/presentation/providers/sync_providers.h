// The sync state shared between the sync engine and the shell: the status,
// the progress of the relay run, the time of the last sync, the service of
// the open database and the three background services the main screen
// keeps alive (the automatic sync timer, the pending-changes watcher, the
// peer results listener). Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/utils/instant.h"
#include "domain/entities/sync_status.h"
#include "presentation/providers/background_service_provider.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/sync_progress_controller.h"

namespace qiv {

class SyncLogService;
class SyncService;

// The current sync state; starts disabled.
extern const ValueProvider<domain::SyncStatus> syncStatusProvider;
// The report of the relay run under way or last finished.
extern const NotifierProvider<SyncProgressController> syncProgressProvider;
// When the last relay run succeeded or a peer exchange applied changes;
// none before the first.
extern const ValueProvider<std::optional<Instant>> lastSyncTimeProvider;
// Makes the SyncService of the open database, watching what it is built
// from through `ref`; null where the engine cannot run.
using SyncServiceFactory = std::function<std::shared_ptr<SyncService>(ProviderRef& ref)>;
// The sync engine's factory (app_main installs relaySyncServiceFactory);
// without one there is no service.
extern const Provider<SyncServiceFactory> syncServiceFactoryProvider;
// The one SyncService of the open database; null with no database, no
// history service or no sync identity, and without a factory.
extern const Provider<std::shared_ptr<SyncService>> syncServiceProvider;

// The sync journal over the open store, or null; made anew with every
// database.
extern const Provider<std::shared_ptr<SyncLogService>> syncLogServiceProvider;
// Announces, once per turn of the loop, commits that started or ended a
// run of the journal, whoever wrote them (null value; only its
// notifications count).
extern const Provider<std::shared_ptr<const void>> syncLogCommitsProvider;
// Announces, once per turn of the loop, commits that changed the change
// history sync sends, local or remote, whoever wrote them (null value; only
// its notifications count).
extern const Provider<std::shared_ptr<const void>> historyCommitsProvider;

// Keeps syncStatusProvider current: disabled with no service or with sync
// turned off in the settings; otherwise pendingChanges while local edits
// wait, refreshed after every write of the history tables.
extern const BackgroundServiceProvider syncPendingWatcherProvider;
// The automatic relay sync: every syncAutoInterval minutes (0: never) from
// when it was built, with a relay client only.
extern const BackgroundServiceProvider autoSyncSchedulerProvider;

// One refresh of the pending watcher: leaves syncing and error alone, else
// sets pendingChanges when local changes wait, idle when none wait and it
// was idle, unknown otherwise; writes only when the status did not change
// meanwhile. Failures leave the status as it is. `container` outlives it.
[[nodiscard]] Task<void> refreshPendingSyncStatus(ProviderContainer& container);

}  // namespace qiv
