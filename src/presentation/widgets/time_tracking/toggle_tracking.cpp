/*
 * Keeps the store's open time record and activeTrackingProvider in step while tracking is started,
 * stopped or moved to another task. toggleTracking() closes the old record, clears the value and
 * only then opens and names a new one, while BusyMark holds the busy flag for the length of the
 * call.
 */
#include "presentation/widgets/time_tracking/toggle_tracking.h"

#include <chrono>
#include <optional>

#include "core/utils/instant.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"

namespace qiv {

namespace {

const ValueProvider<bool> trackingToggleBusyProvider("trackingToggleBusyProvider", false);

// Clears the busy mark when the toggle ends, also by an exception.
class BusyMark {
 public:
  explicit BusyMark(ProviderContainer& container) : container_(container) {
    container_.controller(trackingToggleBusyProvider).value(true);
  }
  ~BusyMark() { container_.controller(trackingToggleBusyProvider).value(false); }
  // A copy would clear the mark when it is destroyed, while the toggle it stands for is still
  // running.
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  ProviderContainer& container_;
};

}  // namespace

bool isTrackingToggleBusy(ProviderContainer& container) { return container.read(trackingToggleBusyProvider); }

void clearActiveTrackingState(ProviderContainer& container) {
  container.controller(activeTrackingProvider).value(RunningRecord{});
}

RunningRecord runningRecordOf(ProviderContainer& container) { return container.read(activeTrackingProvider); }

Task<void> finalizeActiveTimeRecord(ProviderContainer& container) {
  if (std::shared_ptr<TaskWriteService> writes = container.read(taskWriteServiceProvider)) {
    writes->closeRunningRecord(runningRecordOf(container), instantNow());
  }
  co_return;
}

Task<void> toggleTracking(ProviderContainer& container, std::int64_t taskId) {
  std::shared_ptr<TaskWriteService> writes = container.read(taskWriteServiceProvider);
  if (!writes || isTrackingToggleBusy(container)) co_return;
  BusyMark busy(container);
  // One synchronous stretch: no other file can open between the end of the
  // old record and the start of the new one.
  const std::optional<std::int64_t> tracked = container.read(activeTrackingProvider).taskId;
  if (tracked) writes->closeRunningRecord(runningRecordOf(container), instantNow());
  clearActiveTrackingState(container);
  // With task 5 tracked, toggling 5 ends here, while toggling 8 goes on to start a record. An
  // empty optional equals no id, so with nothing tracked a record is started too.
  if (tracked == taskId) co_return;
  // One reading of the clock serves both the stored row and the value, so their starts are
  // identical.
  const Instant now = instantNow();
  const std::int64_t id = writes->startTimeRecord(taskId, now);
  container.controller(activeTrackingProvider).value(RunningRecord{.taskId = taskId, .start = now, .recordId = id});
}

}  // namespace qiv
