// One relay sync run with its status. Main loop only.
#pragma once

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

// Without a sync service or relay client the status becomes error; while
// one runs it returns at once. Otherwise it awaits the editor flush
// (failures ignored), sets syncing, runs the sync, and sets pendingChanges
// or idle after success or cancellation, error after a failure. Throws
// nothing; resumes on the main loop. `container` outlives the run.
[[nodiscard]] Task<void> runSyncWithProgress(ProviderContainer& container);

}  // namespace qiv
