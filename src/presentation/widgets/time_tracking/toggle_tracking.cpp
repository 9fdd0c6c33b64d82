#include "presentation/widgets/time_tracking/toggle_tracking.h"

#include <chrono>
#include <optional>

#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"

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
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  ProviderContainer& container_;
};

Instant clockNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

bool isTrackingToggleBusy(ProviderContainer& container) { return container.read(trackingToggleBusyProvider); }

void clearActiveTrackingState(ProviderContainer& container) {
  container.controller(activeTrackingTaskIdProvider).value(std::nullopt);
  container.controller(activeTrackingStartTimeProvider).value(std::nullopt);
  container.controller(activeTrackingRecordIdProvider).value(std::nullopt);
}

RunningRecord runningRecordOf(ProviderContainer& container) {
  return RunningRecord{.taskId = container.read(activeTrackingTaskIdProvider),
                       .start = container.read(activeTrackingStartTimeProvider),
                       .recordId = container.read(activeTrackingRecordIdProvider)};
}

Task<void> finalizeActiveTimeRecord(ProviderContainer& container, QivDatabase& database) {
  TaskWriteService(database).closeRunningRecord(runningRecordOf(container), clockNow());
  co_return;
}

Task<void> toggleTracking(ProviderContainer& container, std::int64_t taskId) {
  QivDatabase* database = container.read(databaseProvider);
  if (!database || isTrackingToggleBusy(container)) co_return;
  BusyMark busy(container);
  const std::optional<std::int64_t> tracked = container.read(activeTrackingTaskIdProvider);
  if (tracked == taskId) {
    co_await finalizeActiveTimeRecord(container, *database);
    clearActiveTrackingState(container);
  } else {
    if (tracked) {
      co_await finalizeActiveTimeRecord(container, *database);
      if (container.read(databaseProvider) != database) co_return;  // switched meanwhile: its state was reset
    }
    clearActiveTrackingState(container);
    const Instant now = clockNow();
    const std::int64_t id = TaskWriteService(*database).startTimeRecord(taskId, now);
    container.controller(activeTrackingTaskIdProvider).value(taskId);
    container.controller(activeTrackingStartTimeProvider).value(now);
    container.controller(activeTrackingRecordIdProvider).value(id);
  }
  ValueController<std::int64_t>& refresh = container.controller(timelineRefreshProvider);
  refresh.value(refresh.value() + 1);
}

}  // namespace qiv
