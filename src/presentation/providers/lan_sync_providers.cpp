/*
 * Builds the peer sync coordinator in two steps. A private provider first reduces the settings and
 * two stored addresses to one small comparable value. The public provider then watches that value
 * along with the database, sync service, journal and key holder, and constructs a coordinator when
 * the required ones are present. Disposing of a build also disposes of the coordinator it made.
 */
#include "presentation/providers/lan_sync_providers.h"

#include "core/async/spawn.h"
#include "core/constants/settings_keys.h"
#include "data/services/peer/lan_sync_coordinator.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "platform/preferences_store.h"
#include "presentation/providers/app_settings.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_engine_providers.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

namespace {

// What the coordinator is built from of the settings, so that other
// settings changes do not rebuild it (and end a session).
struct LanSyncIdentity {
  std::optional<std::string> deviceId;  // none: the identity is not configured
  std::optional<std::string> deviceName;
  std::string probeAddress;
  std::optional<std::string> listenAddress;
  // Covers all four fields, so a field added to the struct also counts when deciding whether the
  // identity changed.
  friend bool operator==(const LanSyncIdentity&, const LanSyncIdentity&) = default;
};

const Provider<LanSyncIdentity> lanSyncIdentityProvider("lanSyncIdentityProvider", [](ProviderRef& ref) {
  const AppSettings& settings = *ref.watch(settingsProvider).settings();
  // Starts unconfigured, with the broadcast address as the probe target; the checks below fill in
  // what is set.
  LanSyncIdentity identity{std::nullopt, settings.syncDeviceName, std::string(PeerDiscovery::kBroadcastAddress)};
  // An empty user name or device id counts the same as a missing one. With sync enabled, a device
  // id of "abc" and a user name of "", the device id stays unset and no coordinator is built.
  if (settings.syncEnabled && settings.syncUsername && !settings.syncUsername->empty() && settings.syncDeviceId &&
      !settings.syncDeviceId->empty()) {
    identity.deviceId = settings.syncDeviceId;
  }
  // The store is read, not watched: writing a new address there does not by itself recompute the
  // identity. It is picked up the next time this provider runs.
  if (const std::shared_ptr<PreferencesStore>& preferences = ref.container().read(preferencesStoreProvider)) {
    const std::optional<std::string> probe = preferences->getString(settings_keys::kSyncLanProbeAddress);
    // An empty stored text keeps the default instead of probing an empty address.
    if (probe && !probe->empty()) identity.probeAddress = *probe;
    const std::optional<std::string> listen = preferences->getString(settings_keys::kSyncLanListenAddress);
    if (listen && !listen->empty()) identity.listenAddress = listen;
  }
  return identity;
});

}  // namespace

const Provider<std::shared_ptr<LanSyncCoordinator>> lanSyncCoordinatorProvider(
    "lanSyncCoordinatorProvider", [](ProviderRef& ref) -> std::shared_ptr<LanSyncCoordinator> {
      QivDatabase* database = ref.watch(databaseProvider);
      std::shared_ptr<SyncService> service = ref.watch(syncServiceProvider);
      std::shared_ptr<SyncJournal> journal = ref.watch(syncJournalProvider);
      std::shared_ptr<SyncCrypto> crypto = ref.watch(syncCryptoProvider);
      const LanSyncIdentity identity = ref.watch(lanSyncIdentityProvider);
      if (!database || !service || !identity.deviceId) return nullptr;

      LanSyncCoordinatorOptions options;
      options.discovery.probeAddress = identity.probeAddress;
      // Without a stored listen address the server options keep their own default.
      if (identity.listenAddress) options.server.listenAddress = *identity.listenAddress;
      ProviderContainer& container = ref.container();
      // The editor hook is looked up at each call, so the flush reaches whichever editor is
      // registered then, and an empty hook is skipped.
      options.flushEditor = [&container]() -> Task<void> {
        if (EditorFlush flush = container.read(editorFlushProvider)) co_await flush();
      };
      // The journal and the key holder stay alive as long as the coordinator.
      std::shared_ptr<LanSyncCoordinator> coordinator(
          new LanSyncCoordinator(*crypto, *database, *identity.deviceId, identity.deviceName, journal.get(),
                                 std::move(service), std::move(options)),
          [journal, crypto](LanSyncCoordinator* made) { delete made; });
      // The session's stop finishes without suspending, so the coordinator
      // can go right after.
      ref.onDispose([coordinator] {
        spawn([coordinator]() -> Task<void> { co_await coordinator->dispose(); });
      });
      return coordinator;
    });

}  // namespace qiv
