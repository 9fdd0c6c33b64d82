// The one running time record of the application: starting, ending and
// forgetting it. Main loop only.
//
// The running record lives twice: as the open `timeline` row (end_time
// NULL) and as activeTrackingProvider. While its task id is set, the store
// holds that task's live open row with that id and start.
#pragma once

#include <cstdint>

#include "core/async/task.h"
#include "data/services/task_write_service.h"

namespace qiv {

class ProviderContainer;

// Without an open database: nothing, not even a refresh. When `taskId` is
// the tracked task, ends its record now and clears the value; otherwise
// ends the other tracked task's record first, clears the value, starts a
// running record for `taskId` and names it in the value. The views of the
// records follow the store's commits; nobody is told to refresh.
//
// One toggle at a time: a toggle asked for while another has not completed
// is ignored, so two quick clicks never open two records. The values are
// cleared before the new record is created, so a failed creation leaves
// nothing tracked instead of naming the record it just closed. Store
// failures (SqlError, StateError) reach the caller.
[[nodiscard]] Task<void> toggleTracking(ProviderContainer& container, std::int64_t taskId);

// Gives the running record its end time now in the open file: by updating
// the record named by the record id, or, with only a task id and a start, by
// writing one closed record over the tracked span. Leaves the value as it
// is. Nothing without a tracked task or an open file.
[[nodiscard]] Task<void> finalizeActiveTimeRecord(ProviderContainer& container);

// The running record as activeTrackingProvider names it.
RunningRecord runningRecordOf(ProviderContainer& container);

// Sets the task id, the start and the record id to none, at once.
void clearActiveTrackingState(ProviderContainer& container);

// Whether a toggle is under way (the status bar's and the row's buttons
// could show it; a toggle asked for meanwhile is ignored).
bool isTrackingToggleBusy(ProviderContainer& container);

}  // namespace qiv
