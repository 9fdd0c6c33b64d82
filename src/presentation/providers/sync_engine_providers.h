// The sync engine's objects built from the sync settings and the open
// database, rebuilt when either changes: the config, the relay client,
// the process-wide keys, the journal, and the factory that makes the real
// SyncService (app_main installs it into syncServiceFactoryProvider).
// Main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "data/sync/sync_config.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

class SyncApiClient;
class SyncCrypto;
class SyncJournal;

// The sync fields of the settings (the relay password comes from the
// keyring through the settings).
extern const Provider<SyncConfig> syncConfigProvider;
// A relay client over the config; null unless the relay is configured.
extern const Provider<std::shared_ptr<SyncApiClient>> syncApiClientProvider;
// The one key holder of the process.
extern const Provider<std::shared_ptr<SyncCrypto>> syncCryptoProvider;
// The journal of the open store; null without one.
extern const Provider<std::shared_ptr<SyncJournal>> syncJournalProvider;
// The password the open store was opened with; none for a plain file or
// no store. A secret: never logged.
extern const Provider<std::optional<std::string>> databasePasswordProvider;

// Makes a RelaySyncService when a database and a history service exist and
// the sync identity is configured; null otherwise.
SyncServiceFactory relaySyncServiceFactory();

}  // namespace qiv
