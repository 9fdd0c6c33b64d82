#include "presentation/providers/sync_providers.h"

#include "data/services/sync_service.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

const ValueProvider<domain::SyncStatus> syncStatusProvider("syncStatusProvider", domain::SyncStatus::disabled);

const Provider<SyncServiceFactory> syncServiceFactoryProvider("syncServiceFactoryProvider",
                                                               [](ProviderRef&) { return SyncServiceFactory(); });

const Provider<std::shared_ptr<SyncService>> syncServiceProvider(
    "syncServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<SyncService> {
      const SyncServiceFactory& factory = ref.watch(syncServiceFactoryProvider);
      return factory ? factory(ref) : nullptr;
    });

const BackgroundServiceProvider syncPendingWatcherProvider(
    "syncPendingWatcherProvider", true, [](ProviderRef ref, std::int64_t) -> Task<std::monostate> {
      const std::shared_ptr<SyncService>& service = ref.watch(syncServiceProvider);
      const bool enabled = ref.watch(settingsProvider).settings()->syncEnabled;
      if (!service || !enabled) ref.container().controller(syncStatusProvider).value(domain::SyncStatus::disabled);
      co_return std::monostate();
    });

const BackgroundServiceProvider autoSyncSchedulerProvider(
    "autoSyncSchedulerProvider", true, [](ProviderRef, std::int64_t) -> Task<std::monostate> { co_return std::monostate(); });

const BackgroundServiceProvider lanSyncListenerProvider(
    "lanSyncListenerProvider", true, [](ProviderRef, std::int64_t) -> Task<std::monostate> { co_return std::monostate(); });

}  // namespace qiv
