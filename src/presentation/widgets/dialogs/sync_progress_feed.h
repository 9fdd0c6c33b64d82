// What the sync progress dialog watches and calls: the one progress report
// of the relay runs (every run started through runSyncWithProgress updates
// it, whoever started it), a new run, and a cancel. syncProgressFeedProvider
// answers the sync providers' report (syncProgressProvider), runs through
// runSyncWithProgress and cancels through cancelSync.
//
// Main loop only.
#pragma once

#include <sigc++/signal.h>

#include <memory>

#include "core/async/task.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/sync_progress_controller.h"

namespace qiv {

class SyncProgressFeed {
 public:
  virtual ~SyncProgressFeed();
  virtual SyncProgressReport report() const = 0;
  // After every change of the report.
  virtual sigc::signal<void()>& signalChanged() = 0;
  // A relay run with progress; does nothing while one runs. Throws nothing.
  [[nodiscard]] virtual Task<void> runSync() = 0;
  // Asks the run under way to stop at its next check.
  virtual void cancelSync() = 0;
};

extern const Provider<std::shared_ptr<SyncProgressFeed>> syncProgressFeedProvider;

}  // namespace qiv
