/*
 * Folds the events of one relay run into a single report value. Each method that changes the
 * report works on a fresh value or a copy of the current one and hands it to publish, which stores
 * it and signals only when it differs from the one held. start resets the report, update takes in
 * the events of the run, and finish closes it.
 */
#include "presentation/providers/sync_progress_controller.h"

#include <utility>

namespace qiv {
namespace {

// The order matters: update walks it up to the event's stage, so an event for pushing settles
// preparing and authenticating.
constexpr SyncStage kStages[] = {SyncStage::preparing, SyncStage::authenticating, SyncStage::pushing,
                                 SyncStage::applying};

SyncStageState stateOf(const SyncProgressReport& report, SyncStage stage) {
  const auto it = report.stageStates.find(stage);
  return it == report.stageStates.end() ? SyncStageState::pending : it->second;
}

bool unfinished(SyncStageState state) { return state == SyncStageState::pending || state == SyncStageState::active; }

}  // namespace

void SyncProgressController::publish(SyncProgressReport report) {
  // An event that changes nothing wakes no watcher.
  if (report == report_) return;
  report_ = std::move(report);
  changed_.emit();
}

void SyncProgressController::start() {
  SyncProgressReport next;
  next.running = true;
  for (SyncStage stage : kStages) next.stageStates[stage] = SyncStageState::pending;
  publish(std::move(next));
}

void SyncProgressController::update(const SyncProgress& event) {
  SyncProgressReport next = report_;
  next.stageStates[event.stage] = event.state;
  if (event.detail) next.stageDetails[event.stage] = *event.detail;
  if (event.state == SyncStageState::active) {
    if (event.fraction) next.stageFractions[event.stage] = *event.fraction;
  } else {
    // Dropped with the active state, so a stage that turns active again without a fraction shows
    // no stale one.
    next.stageFractions.erase(event.stage);
  }
  if (event.state == SyncStageState::active || event.state == SyncStageState::done) {
    for (SyncStage stage : kStages) {
      if (stage == event.stage) break;
      // A stage already skipped keeps that state.
      if (unfinished(stateOf(next, stage))) next.stageStates[stage] = SyncStageState::done;
    }
  }
  if (event.error) next.errorMessage = event.error;
  publish(std::move(next));
}

void SyncProgressController::finish(SyncResult result) {
  SyncProgressReport next = report_;
  if (result.cancelled) {
    for (SyncStage stage : kStages) {
      if (unfinished(stateOf(next, stage))) next.stageStates[stage] = SyncStageState::skipped;
    }
  }
  next.running = false;
  next.cancelling = false;
  next.stageFractions.clear();
  if (!result.cancelled && result.message) next.errorMessage = result.message;
  // Moved last, after cancelled and message have been read.
  next.result = std::move(result);
  publish(std::move(next));
}

void SyncProgressController::markCancelling() {
  if (!report_.running || report_.cancelling) return;
  SyncProgressReport next = report_;
  next.cancelling = true;
  publish(std::move(next));
}

}  // namespace qiv
