// What the store's own .cpp files and its tests reach inside QivDatabase.
// Not for other subsystems: they use the operations of qiv_database.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/database/qiv_database.h"

namespace qiv {

// Statements that updateTask and the remote write path (RemoteTaskWriter)
// share, so both write and read task history alike.
inline constexpr std::string_view kInsertTaskHistorySql =
    "INSERT INTO history_task (task_id, world_id, field, old_value, new_value, timestamp, is_remote) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kLatestTaskHistoryTimeSql =
    "SELECT timestamp FROM history_task WHERE task_id = ? AND field = ? ORDER BY timestamp DESC, id DESC LIMIT 1";
inline constexpr std::string_view kAnyTaskHistorySql =
    "SELECT 1 FROM history_task WHERE task_id = ? AND field = ? LIMIT 1";

// The history value of a title or note change: the patch text from old to
// new, or the full new text when no patch results.
std::string taskHistoryPatch(const std::optional<std::string>& oldText, const std::string& newText);

class QivDatabaseInternals {
 public:
  static SqlConnection& connection(QivDatabase& db) { return db.connection_; }
  static QivSchema& schema(QivDatabase& db) { return db.schema_; }
};

}  // namespace qiv
