/*
 * Wires settings and the open database into a relay sync service. The settings record becomes a
 * SyncConfig, from which the client is made; the database gives the journal and the password. The
 * factory watches all of these, so a change in one of them leads to a new service. Providers
 * answer null or none when their input is missing, and the factory returns null without a
 * database, a history service or a configured identity.
 */
#include "presentation/providers/sync_engine_providers.h"

#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "data/services/history_service.h"
#include "data/sync/relay_push_steps.h"
#include "data/sync/relay_source_steps.h"
#include "data/sync/relay_sync_service.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/task_providers.h"

namespace qiv {

const Provider<SyncConfig> syncConfigProvider("syncConfigProvider", [](ProviderRef& ref) {
  const std::shared_ptr<const AppSettings> settings = ref.watch(settingsProvider).settings();
  return SyncConfig{.enabled = settings->syncEnabled,
                    .serverUrl = settings->syncServerUrl,
                    .username = settings->syncUsername,
                    .password = settings->syncPassword,
                    .deviceId = settings->syncDeviceId,
                    .deviceName = settings->syncDeviceName,
                    .autoInterval = settings->syncAutoInterval};
});

const Provider<std::shared_ptr<SyncApiClient>> syncApiClientProvider(
    "syncApiClientProvider", [](ProviderRef& ref) -> std::shared_ptr<SyncApiClient> {
      const SyncConfig& config = ref.watch(syncConfigProvider);
      // Relay and identity are tested separately: the factory below checks only the identity, so
      // the service can be given a null client.
      if (!config.isRelayConfigured()) return nullptr;
      return std::make_shared<SyncApiClient>(config);
    });

const Provider<std::shared_ptr<SyncCrypto>> syncCryptoProvider(
    "syncCryptoProvider", [](ProviderRef&) { return std::make_shared<SyncCrypto>(); });

const Provider<std::shared_ptr<SyncJournal>> syncJournalProvider(
    "syncJournalProvider", [](ProviderRef& ref) -> std::shared_ptr<SyncJournal> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<SyncJournal>(*database);
    });

const Provider<std::optional<std::string>> databasePasswordProvider(
    "databasePasswordProvider", [](ProviderRef& ref) -> std::optional<std::string> {
      DatabaseManager& manager = ref.watch(databaseManagerProvider);
      // Without an open database there is no password to report, whatever the manager still holds.
      if (!manager.database()) return std::nullopt;
      return manager.password();
    });

SyncServiceFactory relaySyncServiceFactory() {
  return [](ProviderRef& ref) -> std::shared_ptr<SyncService> {
    QivDatabase* database = ref.watch(databaseProvider);
    // A store reopened at another path may reuse the old object's address.
    ref.watch(currentDatabasePathProvider);
    const SyncConfig& config = ref.watch(syncConfigProvider);
    std::shared_ptr<SyncApiClient> client = ref.watch(syncApiClientProvider);
    std::shared_ptr<SyncCrypto> crypto = ref.watch(syncCryptoProvider);
    std::shared_ptr<HistoryService> history = ref.watch(historyServiceProvider);
    const std::optional<std::string>& password = ref.watch(databasePasswordProvider);
    std::shared_ptr<SyncJournal> journal = ref.watch(syncJournalProvider);
    if (!database || !history || !config.isIdentityConfigured()) return nullptr;
    // The service borrows the keys and the journal; its deleter keeps them
    // alive while a run still holds the service after a rebuild.
    auto* service = new RelaySyncService(client, config, *crypto, password, *database, history, journal.get());
    auto push = std::make_unique<RelayPushSteps>(*database, *crypto, *history, journal.get(),
                                                   config.deviceId.value_or(""));
    // ingest() and hooks() belong to the service, so the service is made first and its steps are
    // handed over afterwards.
    push->attach(service->ingest());
    service->setPushSteps(std::move(push));
    service->setSourceSteps(std::make_unique<RelaySourceSteps>(*database, *crypto, service->hooks()));
    // The captured pointers live in the deleter, which is destroyed only after `delete s` has run,
    // so the destructors of the service and its steps still find both objects.
    return std::shared_ptr<SyncService>(service, [crypto, journal](SyncService* s) { delete s; });
  };
}

}  // namespace qiv
