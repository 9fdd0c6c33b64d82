#include "presentation/providers/sync_providers.h"

#include "data/services/sync_service.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

const ValueProvider<domain::SyncStatus> syncStatusProvider("syncStatusProvider", domain::SyncStatus::disabled);

const Provider<std::shared_ptr<SyncService>> syncServiceProvider(
    "syncServiceProvider", [](ProviderRef&) { return std::shared_ptr<SyncService>(); });

const Provider<std::shared_ptr<SyncCrypto>> syncCryptoProvider(
    "syncCryptoProvider", [](ProviderRef&) { return std::make_shared<SyncCrypto>(); });

const Provider<std::shared_ptr<SyncJournal>> syncJournalProvider(
    "syncJournalProvider", [](ProviderRef& ref) -> std::shared_ptr<SyncJournal> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<SyncJournal>(*database);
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

}  // namespace qiv
