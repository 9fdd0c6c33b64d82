#include "presentation/widgets/time_tracking/toggle_tracking.h"

#include <chrono>
#include <optional>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"

namespace qiv {

namespace {

void clearTracking(ProviderContainer& container) {
  container.controller(activeTrackingTaskIdProvider).value(std::nullopt);
  container.controller(activeTrackingStartTimeProvider).value(std::nullopt);
  container.controller(activeTrackingRecordIdProvider).value(std::nullopt);
}

}  // namespace

void toggleTracking(ProviderContainer& container, std::int64_t taskId) {
  QivDatabase* database = container.read(databaseProvider);
  if (!database) return;
  const std::optional<std::int64_t> tracked = container.read(activeTrackingTaskIdProvider);
  const std::optional<std::int64_t> recordId = container.read(activeTrackingRecordIdProvider);
  if (tracked && recordId) {
    database->updateTimeRecord(*recordId, QivDatabase::TimeRecordUpdate{.endTime = QivDatabase::nowIso()});
  }
  if (tracked == taskId) {
    clearTracking(container);
  } else {
    const Instant start = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::int64_t id = database->createTimeRecord(QivDatabase::NewTimeRecord{
        .taskId = taskId, .startTime = QivDatabase::formatIso(start), .worldId = generateUuidV4()});
    container.controller(activeTrackingTaskIdProvider).value(taskId);
    container.controller(activeTrackingStartTimeProvider).value(start);
    container.controller(activeTrackingRecordIdProvider).value(id);
  }
  ValueController<std::int64_t>& refresh = container.controller(timelineRefreshProvider);
  refresh.value(refresh.value() + 1);
}

}  // namespace qiv
