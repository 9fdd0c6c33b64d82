/*
 * Puts the shared progress controller and the free functions that run and cancel a sync behind the
 * SyncProgressFeed interface. It keeps no report of its own: a reader gets what the controller
 * holds at that moment, and its signal is the controller's.
 */
#include "presentation/widgets/dialogs/sync_progress_feed.h"

#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

SyncProgressFeed::~SyncProgressFeed() = default;

namespace {

// The relay runs' one progress report, as the sync providers keep it.
class ControllerFeed : public SyncProgressFeed {
 public:
  // Both are held by reference, so they must outlive the feed.
  explicit ControllerFeed(ProviderContainer& container)
      : container_(container), controller_(container.read(syncProgressProvider)) {}
  SyncProgressReport report() const override { return controller_.report(); }
  sigc::signal<void()>& signalChanged() override { return controller_.signalChanged(); }
  Task<void> runSync() override { co_await runSyncWithProgress(container_); }
  // The qualifier is needed: inside the class the plain name finds this method, which takes no
  // argument.
  void cancelSync() override { qiv::cancelSync(container_); }

 private:
  ProviderContainer& container_;
  SyncProgressController& controller_;
};

}  // namespace

const Provider<std::shared_ptr<SyncProgressFeed>> syncProgressFeedProvider(
    "syncProgressFeedProvider",
    [](ProviderRef& ref) -> std::shared_ptr<SyncProgressFeed> { return std::make_shared<ControllerFeed>(ref.container()); });

}  // namespace qiv
