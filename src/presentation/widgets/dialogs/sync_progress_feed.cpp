#include "presentation/widgets/dialogs/sync_progress_feed.h"

#include "data/services/sync_service.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

SyncProgressFeed::~SyncProgressFeed() = default;

namespace {

// Until the sync providers publish their report: runs go through
// runSyncWithProgress and nothing is reported.
class QuietFeed : public SyncProgressFeed {
 public:
  explicit QuietFeed(ProviderContainer& container) : container_(container) {}
  SyncProgressSnapshot report() const override { return {}; }
  sigc::signal<void()>& signalChanged() override { return changed_; }
  Task<void> runSync() override { co_await runSyncWithProgress(container_); }
  void cancelSync() override {
    if (const std::shared_ptr<SyncService>& service = container_.read(syncServiceProvider)) service->requestCancel();
  }

 private:
  ProviderContainer& container_;
  sigc::signal<void()> changed_;
};

}  // namespace

const Provider<std::shared_ptr<SyncProgressFeed>> syncProgressFeedProvider(
    "syncProgressFeedProvider",
    [](ProviderRef& ref) -> std::shared_ptr<SyncProgressFeed> { return std::make_shared<QuietFeed>(ref.container()); });

}  // namespace qiv
