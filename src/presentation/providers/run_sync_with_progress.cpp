#include "presentation/providers/run_sync_with_progress.h"

#include <glib.h>

#include <exception>

#include "core/async/cancellation.h"
#include "core/async/spawn.h"
#include "data/services/sync_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/task_lookup_cache.h"
#include "presentation/widgets/task_tree/task_tree_controller.h"

namespace qiv {

Task<void> runSyncWithProgress(ProviderContainer& container) {
  std::shared_ptr<SyncService> service = container.read(syncServiceProvider);
  ValueController<domain::SyncStatus>& status = container.controller(syncStatusProvider);
  if (!service || !service->hasRelayClient()) {
    status.value(domain::SyncStatus::error);
    co_return;
  }
  if (status.value() == domain::SyncStatus::syncing) co_return;

  if (EditorFlush flush = container.read(editorFlushProvider)) {
    try {
      co_await flush();
    } catch (const std::exception&) {
      // A note that could not be saved now is still in the editor; the
      // sync goes on with what the store holds.
    }
  }
  status.value(domain::SyncStatus::syncing);
  bool reload = false;
  try {
    co_await service->syncWithRelay();
    reload = true;
  } catch (const OperationCancelled&) {
    reload = true;
  } catch (const std::exception& failure) {
    g_warning("Sync failed: %s", failure.what());
  }
  if (!reload) {
    status.value(domain::SyncStatus::error);
    co_return;
  }
  bool pending = false;
  try {
    pending = co_await service->hasPendingLocalChanges();
  } catch (const std::exception&) {
  }
  status.value(pending ? domain::SyncStatus::pendingChanges : domain::SyncStatus::idle);
  if (std::shared_ptr<TaskTreeController> tree = container.read(taskTreeControllerProvider)) {
    spawn([tree]() -> Task<void> { co_await tree->loadTree(); });
  }
  container.controller(timelineRefreshProvider).value(container.read(timelineRefreshProvider) + 1);
  dropCachedTaskLookups(container);
}

}  // namespace qiv
