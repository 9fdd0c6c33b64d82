/*
 * Ties the sync state to the open database and the settings. The service comes from an installed
 * factory, and two background services build on it: one keeps the status in step with the local
 * changes that wait, the other starts a relay run on a timer. Both watch what they are built from,
 * and their onDispose hooks drop the subscription or timer of the build that ends.
 */
#include "presentation/providers/sync_providers.h"

#include <chrono>
#include <exception>

#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "data/database/qiv_database.h"
#include "data/services/sync_log_service.h"
#include "data/sync/sync_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

const ValueProvider<domain::SyncStatus> syncStatusProvider("syncStatusProvider", domain::SyncStatus::disabled);

const NotifierProvider<SyncProgressController> syncProgressProvider(
    "syncProgressProvider", [](ProviderRef&) { return std::make_unique<SyncProgressController>(); });

const ValueProvider<std::optional<Instant>> lastSyncTimeProvider("lastSyncTimeProvider", std::nullopt);

// The default is an empty function; syncServiceProvider tests for it and gives a null service.
const Provider<SyncServiceFactory> syncServiceFactoryProvider("syncServiceFactoryProvider",
                                                               [](ProviderRef&) { return SyncServiceFactory(); });

const Provider<std::shared_ptr<SyncLogService>> syncLogServiceProvider(
    "syncLogServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<SyncLogService> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<SyncLogService>(*database);
    });

const Provider<std::shared_ptr<const void>> syncLogCommitsProvider = commitsTo("syncLogCommitsProvider", {"sync_log_runs"});

const Provider<std::shared_ptr<const void>> historyCommitsProvider =
    commitsTo("historyCommitsProvider", {"history_task", "history_file", "history_timeline"});

const Provider<std::shared_ptr<SyncService>> syncServiceProvider(
    "syncServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<SyncService> {
      const SyncServiceFactory& factory = ref.watch(syncServiceFactoryProvider);
      return factory ? factory(ref) : nullptr;
    });

Task<void> refreshPendingSyncStatus(ProviderContainer& container) {
  using domain::SyncStatus;
  ValueController<SyncStatus>& status = container.controller(syncStatusProvider);
  const SyncStatus before = status.value();
  // A warning is left standing as well, like a run under way or an error.
  if (before == SyncStatus::syncing || before == SyncStatus::error || before == SyncStatus::warning) co_return;
  // This shared pointer keeps the service alive across the co_await, even if the provider is
  // rebuilt meanwhile.
  const std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  if (!service) co_return;
  bool pending = false;
  try {
    pending = co_await service->hasPendingLocalChanges();
  } catch (const std::exception& failure) {
    g_warning("Could not tell whether local changes wait: %s", failure.what());
    co_return;
  }
  // With nothing waiting, idle stays idle, while disabled and pendingChanges turn to unknown.
  const SyncStatus next = pending ? SyncStatus::pendingChanges
                          : before == SyncStatus::idle ? SyncStatus::idle
                                                       : SyncStatus::unknown;
  // A run that began meanwhile owns the status.
  if (status.value() == before) status.value(next);
}

const BackgroundServiceProvider syncPendingWatcherProvider(
    "syncPendingWatcherProvider", true, [](ProviderRef ref, std::int64_t) -> Task<std::monostate> {
      // All three watches come before the early return, so a change of any of them rebuilds the
      // watcher from the disabled state too.
      const std::shared_ptr<SyncService> service = ref.watch(syncServiceProvider);
      const bool enabled = ref.watch(settingsProvider).settings()->syncEnabled;
      QivDatabase* database = ref.watch(databaseProvider);
      ProviderContainer& container = ref.container();
      if (!service || !enabled) {
        // Written here because refreshPendingSyncStatus returns without touching the status when
        // there is no service.
        container.controller(syncStatusProvider).value(domain::SyncStatus::disabled);
        co_return std::monostate();
      }
      if (database) {
        // Every write of a history table, local or remote, may change the
        // answer; a refresh is one EXISTS query.
        sigc::connection watch = database->subscribeToTables(
            {"history_task", "history_file", "history_timeline"},
            [&container](const TableSet&) { spawn(refreshPendingSyncStatus(container)); });
        // The copied connection refers to the same slot. Without this, each rebuild would leave
        // one more subscription behind.
        ref.onDispose([watch]() mutable { watch.disconnect(); });
      }
      // The first answer, taken with the subscription already in place, so a write during the
      // query still brings a refresh.
      co_await refreshPendingSyncStatus(container);
      co_return std::monostate();
    });

const BackgroundServiceProvider autoSyncSchedulerProvider(
    "autoSyncSchedulerProvider", true, [](ProviderRef ref, std::int64_t) -> Task<std::monostate> {
      const std::shared_ptr<SyncService> service = ref.watch(syncServiceProvider);
      const std::int64_t minutes = ref.watch(settingsProvider).settings()->syncAutoInterval;
      // An interval of 0 or less means no timer. The longest period below is 70,560 minutes, or
      // 4,233,600,000 ms, just under the 4,294,967,296 that 32 bits can count.
      if (!service || !service->hasRelayClient() || minutes <= 0) co_return std::monostate();
      // Far beyond any sensible period; keeps the milliseconds within a
      // GLib timeout's range (49 days).
      const std::chrono::minutes period(std::min<std::int64_t>(minutes, 60 * 24 * 49));
      // `ref` lives in this coroutine's frame, which ends with the co_return, so the timer
      // captures the container instead.
      auto* container = &ref.container();
      sigc::connection timer = startTimer(period, [container] {
        spawn(runSync(*container));
        return true;
      });
      ref.onDispose([timer]() mutable { timer.disconnect(); });
      co_return std::monostate();
    });

}  // namespace qiv
