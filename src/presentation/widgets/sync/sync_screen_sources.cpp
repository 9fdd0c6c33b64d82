/*
 * Supplies the sync screens with two lookups that are resolved against a ProviderContainer. The
 * pending-changes lookup returns a reader, and each run of that reader fetches the database and
 * history again before building its preview. The peer lookup wraps the container's coordinator in
 * an adapter that forwards session calls and translates status lists into the dialog's own types.
 * An absent service gives an empty reader, an empty preview or a null session instead of an error.
 */
#include "presentation/widgets/sync/sync_screen_sources.h"

#include <utility>

#include "data/services/peer/lan_sync_coordinator.h"
#include "data/sync/pending_local_changes.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/lan_sync_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/task_providers.h"

namespace qiv {

namespace {

// A free coroutine: the reader that starts it may be gone before it ends.
Task<PendingPreview> readPendingPreview(ProviderContainer& container, std::int64_t limit) {
  // The database is a raw pointer, so it must not be kept across a suspension. There is no
  // co_await between this read and its use below.
  QivDatabase* database = container.read(databaseProvider);
  std::shared_ptr<HistoryService> history = container.read(historyServiceProvider);
  PendingPreview preview;
  if (!database || !history) co_return preview;
  PendingChanges changes = PendingLocalChanges(*database, *history).pendingLocalChanges(limit);
  preview.entityCount = changes.entityCount;
  preview.entryCount = changes.entryCount;
  preview.items.reserve(changes.changes.size());
  // The loop variable is a non-const reference so that label and fields can be moved out;
  // `changes` must not be read for them afterwards.
  for (PendingChange& change : changes.changes) {
    preview.items.push_back(PendingPreviewItem{.type = change.type,
                                               .label = std::move(change.label),
                                               .fields = std::move(change.fields),
                                               .latest = change.latest});
  }
  co_return preview;
}

PeerSyncState peerState(LanPeerState state) {
  switch (state) {
    case LanPeerState::found: return PeerSyncState::found;
    case LanPeerState::syncing: return PeerSyncState::syncing;
    case LanPeerState::synced: return PeerSyncState::synced;
    case LanPeerState::failed: return PeerSyncState::failed;
  }
  // Reached only by a value outside the four enumerators, which then shows as found.
  return PeerSyncState::found;
}

// Adapts the coordinator to the dialog's interface. It holds a share of the coordinator, but the
// coroutines below reach it through `this`, so keep the session alive until their tasks end.
class LanPeerSession : public PeerSyncSession {
 public:
  explicit LanPeerSession(std::shared_ptr<LanSyncCoordinator> coordinator) : coordinator_(std::move(coordinator)) {}

  Task<void> startSession() override { co_await coordinator_->startSession(); }
  Task<void> stopSession() override { co_await coordinator_->stopSession(); }
  void syncAgain() override { coordinator_->syncAgain(); }
  sigc::connection watchStatuses(std::function<void(const std::vector<PeerSyncStatus>&)> listener) override {
    // The wrapper owns the listener and does not capture `this`, so the subscription is ended
    // through the returned connection. `shown` lives only for one call; a listener that wants the
    // list later must copy it.
    return coordinator_->watchStatuses([listener = std::move(listener)](const std::vector<LanPeerStatus>& list) {
      std::vector<PeerSyncStatus> shown;
      shown.reserve(list.size());
      for (const LanPeerStatus& status : list) {
        shown.push_back(PeerSyncStatus{.deviceId = status.deviceId,
                                       .deviceName = status.deviceName,
                                       .address = status.address,
                                       .state = peerState(status.state),
                                       .changesApplied = status.changesApplied,
                                       .error = status.error});
      }
      listener(shown);
    });
  }

 private:
  std::shared_ptr<LanSyncCoordinator> coordinator_;
};

}  // namespace

PendingPreviewLookup enginePendingChanges() {
  return [](ProviderContainer& container) -> PendingPreviewReader {
    // The service is only tested for presence; the reader itself never uses it.
    if (!container.read(syncServiceProvider)) return {};
    // The container is captured by reference and must outlive the reader and its running loads.
    return [&container](std::int64_t limit) { return readPendingPreview(container, limit); };
  };
}

PeerSyncSessionLookup lanPeerSyncSession() {
  return [](ProviderContainer& container) -> std::shared_ptr<PeerSyncSession> {
    std::shared_ptr<LanSyncCoordinator> coordinator = container.read(lanSyncCoordinatorProvider);
    if (!coordinator) return nullptr;
    // Each lookup makes a new session object around the same coordinator.
    return std::make_shared<LanPeerSession>(std::move(coordinator));
  };
}

}  // namespace qiv
