// The sync state shown by the status bar, in index order. `warning`: the
// last run finished but left packets it could not read, so this device is
// behind; like `error` it stays until the next run.
#pragma once

namespace qiv::domain {

enum class SyncStatus { disabled = 0, unknown = 1, idle = 2, syncing = 3, error = 4, pendingChanges = 5, warning = 6 };

}  // namespace qiv::domain
