/*
 * Supplies the default platform services: a preferences store backed by a JSON file, and empty
 * values for the plug-in and the database path, which stand until they are overridden.
 */
#include "presentation/providers/platform_providers.h"

#include "data/services/secure_storage_service.h"
#include "platform/json_preferences_store.h"
#include "qiv/engine/plugins/secure_storage.h"

namespace qiv {

const Provider<std::shared_ptr<PreferencesStore>> preferencesStoreProvider(
    "preferencesStoreProvider",
    [](ProviderRef&) -> std::shared_ptr<PreferencesStore> {
      return std::make_shared<JsonPreferencesStore>(JsonPreferencesStore::defaultPath());
    });

// Null by default, so this must be overridden for the service below to receive a real plug-in.
const Provider<std::shared_ptr<engine::SecureStorage>> secureStoragePluginProvider(
    "secureStoragePluginProvider", [](ProviderRef&) { return std::shared_ptr<engine::SecureStorage>(); });

const Provider<std::shared_ptr<SecureStorageService>> secureStorageServiceProvider(
    "secureStorageServiceProvider", [](ProviderRef& ref) {
      // Watching the plug-in ties the service to it: a different plug-in leads to a new service.
      return std::make_shared<SecureStorageService>(ref.watch(secureStoragePluginProvider));
    });

const Provider<std::optional<std::string>> initialDatabasePathProvider(
    "initialDatabasePathProvider", [](ProviderRef&) { return std::optional<std::string>(); });

}  // namespace qiv
