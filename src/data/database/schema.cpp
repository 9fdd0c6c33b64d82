/*
 * Holds the one list of tables and indexes from which a new file is built, and the way to add a
 * single index to an existing file.
 */
#include "data/database/schema.h"

#include <string>

namespace qiv {

const std::array<SchemaEntity, 28>& schemaEntities() {
  // Tables stand before the indexes because CREATE INDEX fails on a table that does not exist yet.
  // The array size must match the rows: a missing one would leave an entry with both pointers
  // null, which createSchema would dereference.
  static const std::array<SchemaEntity, 28> entities{{
      {&TaskRow::kTable, nullptr},
      {&TimelineEntry::kTable, nullptr},
      {&FileEntry::kTable, nullptr},
      {&Property::kTable, nullptr},
      {&HistoryTaskData::kTable, nullptr},
      {&HistoryFileData::kTable, nullptr},
      {&HistoryTimelineData::kTable, nullptr},
      {&Sync::kTable, nullptr},
      {&SyncPacketRow::kTable, nullptr},
      {&SyncOrphanRow::kTable, nullptr},
      {&SyncPushLogData::kTable, nullptr},
      {&BlobFetche::kTable, nullptr},
      {&BlobFetchSliceRow::kTable, nullptr},
      {&SyncLogRunRow::kTable, nullptr},
      {&SyncLogEventRow::kTable, nullptr},
      {nullptr, &kIdxTasksWorldId},
      {nullptr, &kIdxTasksParentId},
      {nullptr, &kIdxTimelineWorldId},
      {nullptr, &kIdxTimelineTaskId},
      {nullptr, &kIdxFileWorldId},
      {nullptr, &kIdxFileTaskId},
      {nullptr, &kIdxFileContentHash},
      {nullptr, &kIdxHistoryTaskLookup},
      {nullptr, &kIdxHistoryFileLookup},
      {nullptr, &kIdxHistoryTimelineLookup},
      {nullptr, &kIdxSyncLogRunsStarted},
      {nullptr, &kIdxSyncLogEventsRun},
      {nullptr, &kIdxSyncLogEventsWorld},
  }};
  return entities;
}

// Opens no transaction itself, so after a failure the entities already created stay unless the
// caller's unit rolls them back.
void createSchema(SqlConnection& connection) {
  for (const SchemaEntity& entity : schemaEntities()) {
    if (entity.table) {
      connection.execute(entity.table->createStatement());
    } else {
      connection.execute(entity.index->createStatement);
    }
  }
}

void createIndexIfMissing(SqlConnection& connection, const IndexInfo& index) {
  constexpr std::string_view kPlain = "CREATE INDEX ";
  std::string sql(index.createStatement);
  // "CREATE INDEX idx_file_task_id ..." becomes "CREATE INDEX IF NOT EXISTS idx_file_task_id ...".
  // Any other opening, such as CREATE UNIQUE INDEX, runs unchanged and throws when the index
  // exists.
  if (sql.compare(0, kPlain.size(), kPlain) == 0) sql.replace(0, kPlain.size(), "CREATE INDEX IF NOT EXISTS ");
  connection.execute(sql);
}

}  // namespace qiv
