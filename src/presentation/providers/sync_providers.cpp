#include "presentation/providers/sync_providers.h"

#include "data/services/sync_service.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

const ValueProvider<SyncStatus> syncStatusProvider("syncStatusProvider", SyncStatus::disabled);

const Provider<std::shared_ptr<SyncService>> syncServiceProvider(
    "syncServiceProvider", [](ProviderRef&) { return std::shared_ptr<SyncService>(); });

const BackgroundServiceProvider syncPendingWatcherProvider(
    "syncPendingWatcherProvider", true, [](ProviderRef& ref, const std::int64_t&) {
      const std::shared_ptr<SyncService>& service = ref.watch(syncServiceProvider);
      const bool enabled = ref.watch(settingsProvider).settings()->syncEnabled;
      if (!service || !enabled) ref.container().controller(syncStatusProvider).value(SyncStatus::disabled);
      return std::monostate();
    });

const BackgroundServiceProvider autoSyncSchedulerProvider(
    "autoSyncSchedulerProvider", true, [](ProviderRef&, const std::int64_t&) { return std::monostate(); });

const BackgroundServiceProvider lanSyncListenerProvider(
    "lanSyncListenerProvider", true, [](ProviderRef&, const std::int64_t&) { return std::monostate(); });

}  // namespace qiv
