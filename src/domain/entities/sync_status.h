// The state of sync shown by the status bar. Values in index order.
#pragma once

namespace qiv {

enum class SyncStatus { disabled, unknown, idle, syncing, error, pendingChanges };

}  // namespace qiv
