#include "presentation/providers/run_sync_with_progress.h"

#include <exception>
#include <memory>

#include "core/async/cancellation.h"
#include "data/services/sync_service.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

namespace {

Task<bool> pendingAfterRun(std::shared_ptr<SyncService> service) {
  try {
    co_return co_await service->hasPendingLocalChanges();
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

Task<void> runSyncWithProgress(ProviderContainer& container) {
  std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  ValueController<SyncStatus>& status = container.controller(syncStatusProvider);
  if (!service || !service->hasRelayClient()) {
    status.value(SyncStatus::error);
    co_return;
  }
  if (status.value() == SyncStatus::syncing) co_return;
  if (EditorFlush flush = container.read(editorFlushProvider)) {
    try {
      co_await flush();
    } catch (const std::exception&) {
    }
  }
  status.value(SyncStatus::syncing);
  bool failed = false;
  try {
    co_await service->syncWithRelay();
  } catch (const OperationCancelled&) {
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    status.value(SyncStatus::error);
    co_return;
  }
  const bool pending = co_await pendingAfterRun(service);
  status.value(pending ? SyncStatus::pendingChanges : SyncStatus::idle);
}

}  // namespace qiv
