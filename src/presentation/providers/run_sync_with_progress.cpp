#include "presentation/providers/run_sync_with_progress.h"

#include <glib.h>

#include <chrono>
#include <exception>

#include "core/async/spawn.h"
#include "core/utils/instant.h"
#include "data/sync/sync_service.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/sync_engine_providers.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {
namespace {

constexpr std::string_view kNotConfigured = "Sync is not configured. Set it up in Preferences \u2192 Sync.";

SyncResult failedWith(std::string message) { return SyncResult::refused(message); }

}  // namespace

std::string noRelayMessage(ProviderContainer& container) {
  const SyncConfig& config = container.read(syncConfigProvider);
  if (config.serverUrl && !config.serverUrl->empty() && (!config.password || config.password->empty())) {
    return std::string(kNoRelayPasswordMessage);
  }
  return std::string(SyncResult::kNoServerMessage);
}

Task<void> runSync(ProviderContainer& container) {
  std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  ValueController<domain::SyncStatus>& status = container.controller(syncStatusProvider);
  SyncProgressController& progress = container.read(syncProgressProvider);
  if (!service || !service->hasRelayClient()) {
    progress.start();
    progress.finish(failedWith(service ? noRelayMessage(container) : std::string(kNotConfigured)));
    status.value(domain::SyncStatus::error);
    co_return;
  }
  if (status.value() == domain::SyncStatus::syncing) co_return;
  // Claimed before the first suspension, so a second starter in the same
  // turn (F5 twice) returns above.
  status.value(domain::SyncStatus::syncing);

  if (EditorFlush flush = container.read(editorFlushProvider)) {
    try {
      co_await flush();
    } catch (const std::exception&) {
      // A note that could not be saved now is still in the editor; the
      // sync goes on with what the store holds.
    }
  }
  progress.start();
  SyncResult result;
  try {
    result = co_await service->performSync([&progress](const SyncProgress& event) { progress.update(event); });
  } catch (const std::exception& failure) {
    // The engine's own failure handling failed (say the store refused the
    // run's record): still a failed run, never a status stuck at syncing.
    result = failedWith(failure.what());
  } catch (...) {
    result = failedWith("Sync failed");
  }

  domain::SyncStatus next = domain::SyncStatus::error;
  if (result.success && !result.skippedPackets.empty()) {
    // Finished, but this device is behind: packets could not be read.
    next = domain::SyncStatus::warning;
  } else if (result.success || result.cancelled) {
    bool pending = false;
    try {
      pending = co_await service->hasPendingLocalChanges();
    } catch (const std::exception&) {
    }
    next = pending ? domain::SyncStatus::pendingChanges : domain::SyncStatus::idle;
  }
  status.value(next);
  progress.finish(result);
  if (result.success) {
    container.controller(lastSyncTimeProvider)
        .value(instantNow());
  }
}

Task<void> runSyncWithProgress(ProviderContainer& container) { co_await runSync(container); }

void cancelSync(ProviderContainer& container) {
  std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  if (!service) return;
  container.read(syncProgressProvider).markCancelling();
  service->requestCancel();
}

}  // namespace qiv
