// Providers of the process's platform services. Start-up overrides the
// plug-in and the command-line path (ProviderContainer::overrideWith);
// tests override them with fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "presentation/providers/provider_container.h"

namespace qiv {

class PreferencesStore;
class SecureStorageService;
namespace engine {
class SecureStorage;
}

// The preferences store; by default the JSON file in the config folder.
extern const Provider<std::shared_ptr<PreferencesStore>> preferencesStoreProvider;
// The secure-storage plug-in; null (nothing remembered) unless overridden.
extern const Provider<std::shared_ptr<engine::SecureStorage>> secureStoragePluginProvider;
// The keyring service of the process, over that plug-in.
extern const Provider<std::shared_ptr<SecureStorageService>> secureStorageServiceProvider;
// The database path given on the command line; none unless overridden.
extern const Provider<std::optional<std::string>> initialDatabasePathProvider;

}  // namespace qiv
