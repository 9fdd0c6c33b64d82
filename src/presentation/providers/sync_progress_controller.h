// Where a relay run stands, as the progress dialog shows it: each stage's
// state, last detail and fraction, the last result and error, and whether a
// cancel was asked for. The controller folds the run's progress events into
// the report and tells its watchers of every change.
//
// Main loop only. Held by syncProgressProvider for the life of the process.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <sigc++/signal.h>

#include "data/sync/sync_result.h"

namespace qiv {

// A stage that is absent counts as pending.
struct SyncProgressReport {
  bool running = false;
  std::map<SyncStage, SyncStageState> stageStates;
  std::map<SyncStage, std::string> stageDetails;
  std::optional<SyncResult> result;         // of the last finished run
  std::optional<std::string> errorMessage;  // the last error text
  bool cancelling = false;
  std::map<SyncStage, double> stageFractions;  // of active stages that report one

  // A result is there that neither succeeded nor was cancelled.
  bool failed() const { return result && !result->success && !result->cancelled; }
  // No run has started or finished since the process began.
  bool idle() const { return !running && !result; }

  friend bool operator==(const SyncProgressReport&, const SyncProgressReport&) = default;
};

class SyncProgressController {
 public:
  const SyncProgressReport& report() const { return report_; }
  // After every change of the report.
  sigc::signal<void()>& signalChanged() { return changed_; }

  // A run begins: every stage pending, nothing else carried over.
  void start();
  // Folds one event in: the stage takes its state and (when given) its
  // detail; an active or done stage marks every earlier pending or active
  // one done; the error text follows the event's when it has one.
  void update(const SyncProgress& event);
  // The run ended with `result`: a cancelled one skips the stages not
  // finished; the result's message becomes the error unless cancelled.
  void finish(SyncResult result);
  // While a run goes: a cancel was asked for.
  void markCancelling();

 private:
  void publish(SyncProgressReport report);

  SyncProgressReport report_;
  sigc::signal<void()> changed_;
};

}  // namespace qiv
