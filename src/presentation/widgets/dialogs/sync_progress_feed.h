// What the sync progress dialog watches and calls: the one progress report
// of the relay runs (every run started through runSyncWithProgress updates
// it, whoever started it), a new run, and a cancel. syncProgressFeedProvider
// answers the sync providers' report (syncProgressProvider), runs through
// runSyncWithProgress and cancels through cancelSync.
//
// Main loop only.
#pragma once

#include <sigc++/signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "data/sync/sync_result.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// Where the relay runs stand. A stage that is absent counts as pending.
struct SyncProgressSnapshot {
  bool running = false;
  std::map<SyncStage, SyncStageState> stageStates;
  std::map<SyncStage, std::string> stageDetails;
  std::optional<SyncResult> result;  // of the last finished run
  std::optional<std::string> errorMessage;
  bool cancelling = false;
  std::map<SyncStage, double> stageFractions;

  // A result that neither succeeded nor was cancelled.
  bool failed() const { return result && !result->success && !result->cancelled; }
  // No run has started or finished since the process began.
  bool idle() const { return !running && !result; }

  friend bool operator==(const SyncProgressSnapshot&, const SyncProgressSnapshot&) = default;
};

class SyncProgressFeed {
 public:
  virtual ~SyncProgressFeed();
  virtual SyncProgressSnapshot report() const = 0;
  // After every change of the report.
  virtual sigc::signal<void()>& signalChanged() = 0;
  // A relay run with progress; does nothing while one runs. Throws nothing.
  [[nodiscard]] virtual Task<void> runSync() = 0;
  // Asks the run under way to stop at its next check.
  virtual void cancelSync() = 0;
};

extern const Provider<std::shared_ptr<SyncProgressFeed>> syncProgressFeedProvider;

}  // namespace qiv
