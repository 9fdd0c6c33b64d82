// The sync state shown by the status bar, in index order.
#pragma once

namespace qiv {

enum class SyncStatus { disabled = 0, unknown = 1, idle = 2, syncing = 3, error = 4, pendingChanges = 5 };

}  // namespace qiv
