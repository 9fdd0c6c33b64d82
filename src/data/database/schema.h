// The store's schema: one table object per table, the indexes, and the list
// of all 28 schema entities in creation order. Main loop only; lives inside
// its QivDatabase and holds that store's connection.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "data/database/sql_connection.h"
#include "data/database/tables.h"

namespace qiv {

// The schema version this build writes and reads (PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 15;

// One index: its name and its one creation statement, issued as written on
// a new file. Upgrades issue it through createIndexIfMissing().
struct IndexInfo {
  std::string_view name;
  std::string_view createStatement;
};

// An entity of the schema: a table or an index.
struct SchemaEntity {
  const TableInfo* table = nullptr;  // set for a table
  const IndexInfo* index = nullptr;  // set for an index
  std::string_view name() const { return table ? table->name : index->name; }
};

inline constexpr IndexInfo kIdxTasksWorldId{"idx_tasks_world_id",
                                            "CREATE INDEX idx_tasks_world_id ON tasks (world_id)"};
inline constexpr IndexInfo kIdxTasksParentId{"idx_tasks_parent_id",
                                             "CREATE INDEX idx_tasks_parent_id ON tasks (parent_id)"};
inline constexpr IndexInfo kIdxTimelineWorldId{"idx_timeline_world_id",
                                               "CREATE INDEX idx_timeline_world_id ON timeline (world_id)"};
inline constexpr IndexInfo kIdxTimelineTaskId{"idx_timeline_task_id",
                                              "CREATE INDEX idx_timeline_task_id ON timeline (task_id)"};
inline constexpr IndexInfo kIdxFileWorldId{"idx_file_world_id", "CREATE INDEX idx_file_world_id ON file (world_id)"};
inline constexpr IndexInfo kIdxFileTaskId{"idx_file_task_id", "CREATE INDEX idx_file_task_id ON file (task_id)"};
inline constexpr IndexInfo kIdxFileContentHash{"idx_file_content_hash",
                                               "CREATE INDEX idx_file_content_hash ON file (content_hash)"};
inline constexpr IndexInfo kIdxHistoryTaskLookup{
    "idx_history_task_lookup", "CREATE INDEX idx_history_task_lookup ON history_task (task_id, field, timestamp)"};
inline constexpr IndexInfo kIdxHistoryFileLookup{
    "idx_history_file_lookup", "CREATE INDEX idx_history_file_lookup ON history_file (file_id, field, timestamp)"};
inline constexpr IndexInfo kIdxHistoryTimelineLookup{
    "idx_history_timeline_lookup",
    "CREATE INDEX idx_history_timeline_lookup ON history_timeline (timeline_id, field, timestamp)"};
inline constexpr IndexInfo kIdxSyncLogRunsStarted{
    "idx_sync_log_runs_started", "CREATE INDEX idx_sync_log_runs_started ON sync_log_runs (started_at)"};
inline constexpr IndexInfo kIdxSyncLogEventsRun{
    "idx_sync_log_events_run", "CREATE INDEX idx_sync_log_events_run ON sync_log_events (run_id, seq)"};
inline constexpr IndexInfo kIdxSyncLogEventsWorld{
    "idx_sync_log_events_world", "CREATE INDEX idx_sync_log_events_world ON sync_log_events (world_id)"};

// The 28 entities in creation order: the 15 tables, then the 13 indexes.
const std::array<SchemaEntity, 28>& schemaEntities();

// Creates every entity of schemaEntities() in order, each statement done
// before the next. Throws SqlError at the first failing one.
void createSchema(SqlConnection& connection);

// Runs `index`'s statement rewritten to "CREATE INDEX IF NOT EXISTS ".
void createIndexIfMissing(SqlConnection& connection, const IndexInfo& index);

// The table objects of one store, named as the store's members.
class QivSchema {
 public:
  explicit QivSchema(SqlConnection& connection)
      : tasks(connection),
        timeline(connection),
        files(connection),
        properties(connection),
        historyTask(connection),
        historyFile(connection),
        historyTimeline(connection),
        syncs(connection),
        syncPackets(connection),
        syncOrphans(connection),
        syncPushLog(connection),
        blobFetches(connection),
        blobFetchSlices(connection),
        syncLogRuns(connection),
        syncLogEvents(connection) {}

  Tasks tasks;
  Timeline timeline;
  Files files;
  Properties properties;
  HistoryTask historyTask;
  HistoryFile historyFile;
  HistoryTimeline historyTimeline;
  Syncs syncs;
  SyncPackets syncPackets;
  SyncOrphans syncOrphans;
  SyncPushLog syncPushLog;
  BlobFetches blobFetches;
  BlobFetchSlices blobFetchSlices;
  SyncLogRuns syncLogRuns;
  SyncLogEvents syncLogEvents;
};

}  // namespace qiv
