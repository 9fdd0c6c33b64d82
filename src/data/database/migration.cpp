#include "data/database/migration.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace qiv {
namespace {

// The column names of the file's table `table`, in file order; empty when
// the table does not exist. (This engine has no pragma_table_info().)
std::vector<std::string> fileColumns(SqlConnection& connection, std::string_view table) {
  Statement info = connection.prepare("PRAGMA table_info(" + quoteIdentifier(table) + ")");
  std::vector<std::string> names;
  const int nameColumn = info.columnIndex("name");
  while (info.step()) names.push_back(info.text(nameColumn));
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const ColumnInfo* declaredColumn(const TableInfo& table, std::string_view column) {
  for (const ColumnInfo& c : table.columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

void createTable(SqlConnection& connection, const TableInfo& table) { connection.execute(table.createStatement()); }

// --- The steps ------------------------------------------------------------

bool below2(std::int64_t v) { return v < 2; }
bool below3(std::int64_t v) { return v < 3; }
bool is2or3(std::int64_t v) { return v == 2 || v == 3; }
bool below5(std::int64_t v) { return v < 5; }
bool below6(std::int64_t v) { return v < 6; }
bool below7(std::int64_t v) { return v < 7; }
bool below8(std::int64_t v) { return v < 8; }
bool below9(std::int64_t v) { return v < 9; }
bool below10(std::int64_t v) { return v < 10; }
bool below11(std::int64_t v) { return v < 11; }
bool below12(std::int64_t v) { return v < 12; }
bool below13(std::int64_t v) { return v < 13; }
bool below14(std::int64_t v) { return v < 14; }
bool below15(std::int64_t v) { return v < 15; }

void createHistoryTables(SqlConnection& c, QivSchema&) {
  createTable(c, HistoryTaskData::kTable);
  createTable(c, HistoryFileData::kTable);
  createTable(c, HistoryTimelineData::kTable);
  createTable(c, Sync::kTable);
}

// The note column was called html. This engine has no RENAME COLUMN, so the
// table is rebuilt; a file that already has `content` is left as it is.
void renameHtmlToContent(SqlConnection& c, QivSchema&) {
  const std::vector<std::string> columns = fileColumns(c, "tasks");
  if (contains(columns, "html") && !contains(columns, "content")) rebuildTable(c, TaskRow::kTable, "html", "content");
}

void addHistoryWorldIds(SqlConnection& c, QivSchema&) {
  addColumnIfMissing(c, HistoryTaskData::kTable, "world_id");
  addColumnIfMissing(c, HistoryFileData::kTable, "world_id");
  addColumnIfMissing(c, HistoryTimelineData::kTable, "world_id");
  // A row whose owner is gone keeps ''.
  c.execute(
      "UPDATE history_task SET world_id = COALESCE((SELECT tasks.world_id FROM tasks WHERE tasks.id = "
      "history_task.task_id), '') WHERE world_id = ''");
  c.execute(
      "UPDATE history_file SET world_id = COALESCE((SELECT file.world_id FROM file WHERE file.id = "
      "history_file.file_id), '') WHERE world_id = ''");
  c.execute(
      "UPDATE history_timeline SET world_id = COALESCE((SELECT timeline.world_id FROM timeline WHERE timeline.id = "
      "history_timeline.timeline_id), '') WHERE world_id = ''");
}

void addHistoryIsRemote(SqlConnection& c, QivSchema&) {
  addColumnIfMissing(c, HistoryTaskData::kTable, "is_remote");
  addColumnIfMissing(c, HistoryFileData::kTable, "is_remote");
  addColumnIfMissing(c, HistoryTimelineData::kTable, "is_remote");
}

void createPacketTables(SqlConnection& c, QivSchema&) {
  createTable(c, SyncPacketRow::kTable);
  createTable(c, SyncOrphanRow::kTable);
  c.execute(
      "DELETE FROM properties WHERE type IN ('sync_last_sequence', 'sync_pushed_task_hid', 'sync_pushed_file_hid', "
      "'sync_pushed_timeline_hid')");
  c.execute("INSERT OR REPLACE INTO properties (type, value) VALUES ('sync_v2_repackage_needed', '1')");
}

void createCoreIndexes(SqlConnection& c, QivSchema&) {
  for (const IndexInfo* index : {&kIdxTasksWorldId, &kIdxTasksParentId, &kIdxTimelineWorldId, &kIdxTimelineTaskId,
                                 &kIdxFileWorldId, &kIdxFileTaskId, &kIdxHistoryTaskLookup, &kIdxHistoryFileLookup,
                                 &kIdxHistoryTimelineLookup}) {
    createIndexIfMissing(c, *index);
  }
}

void createPushLog(SqlConnection& c, QivSchema&) { createTable(c, SyncPushLogData::kTable); }

void compactTitleHistory(SqlConnection& c, QivSchema&) { maintenance::compactTaskHistoryOldValues(c); }

void addPayloadHashes(SqlConnection& c, QivSchema&) {
  addColumnIfMissing(c, SyncPacketRow::kTable, "payload_hash");
  maintenance::backfillSyncPacketHashes(c);
}

void addContentHashes(SqlConnection& c, QivSchema&) {
  addColumnIfMissing(c, FileEntry::kTable, "content_hash");
  createIndexIfMissing(c, kIdxFileContentHash);
  maintenance::backfillFileContentHashes(c);
}

void compactFileHistory(SqlConnection& c, QivSchema&) { maintenance::compactFileHistoryContent(c); }

void createBlobFetches(SqlConnection& c, QivSchema&) { createTable(c, BlobFetche::kTable); }

// An older file's partial downloads stay valid: their bytes stay in
// blob_fetches.received and new slices follow them.
void createBlobFetchSlices(SqlConnection& c, QivSchema&) { createTable(c, BlobFetchSliceRow::kTable); }

void createSyncLog(SqlConnection& c, QivSchema&) {
  createTable(c, SyncLogRunRow::kTable);
  createTable(c, SyncLogEventRow::kTable);
  for (const SchemaEntity& entity : schemaEntities()) {
    if (entity.index && entity.name().starts_with("idx_sync_log_")) createIndexIfMissing(c, *entity.index);
  }
}

// Upgrade steps from older versions, in order.
constexpr UpgradeStep kSteps[] = {
    {2, below2, createHistoryTables},  {3, below3, renameHtmlToContent},   {4, is2or3, addHistoryWorldIds},
    {5, below5, addHistoryIsRemote},   {6, below6, createPacketTables},    {7, below7, createCoreIndexes},
    {8, below8, createPushLog},        {9, below9, compactTitleHistory},   {10, below10, addPayloadHashes},
    {11, below11, addContentHashes},   {12, below12, compactFileHistory},  {13, below13, createBlobFetches},
    {14, below14, createSyncLog},      {15, below15, createBlobFetchSlices},
};
constexpr std::span<const UpgradeStep> kUpgradeSteps{kSteps};

void createNewFile(SqlConnection& connection, QivSchema& schema) {
  // One transaction, so that a file interrupted while being created is
  // still an empty file and is created afresh on the next open.
  connection.transaction([&] {
    createSchema(connection);
    schema.properties.insert(PropertiesCompanion{.type = "version", .value = "0"});
    connection.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  });
}

}  // namespace

const std::int64_t kOldestUpgradableVersion = 1;

NewerSchemaVersionError::NewerSchemaVersionError(std::int64_t version)
    : StateError("This database was created by a newer version of qiv (schema version " + std::to_string(version) +
                 "). This version of qiv reads schema version " + std::to_string(kSchemaVersion) +
                 " and older; update qiv to open it. The file was not changed."),
      version_(version) {}

void addColumnIfMissing(SqlConnection& connection, const TableInfo& table, std::string_view column) {
  const std::vector<std::string> columns = fileColumns(connection, table.name);
  if (contains(columns, column)) return;
  const ColumnInfo* declared = declaredColumn(table, column);
  if (!declared) throw StateError("No column " + std::string(column) + " in " + std::string(table.name));
  if (declared == &table.columns.back()) {
    connection.execute("ALTER TABLE " + quoteIdentifier(table.name) + " ADD COLUMN " + columnDefinition(*declared));
  } else {
    rebuildTable(connection, table);
  }
}

void rebuildTable(SqlConnection& connection, const TableInfo& table, std::string_view renamedFrom,
                  std::string_view renamedTo) {
  const std::string name(table.name);
  const std::string scratch = name + "_rebuilt";
  const std::vector<std::string> old = fileColumns(connection, name);

  std::string targets, sources;
  for (const ColumnInfo& c : table.columns) {
    std::string_view source;
    if (contains(old, c.name)) {
      source = c.name;
    } else if (!renamedTo.empty() && c.name == renamedTo && contains(old, renamedFrom)) {
      source = renamedFrom;
    } else {
      continue;  // a new column: its default fills it
    }
    if (!targets.empty()) {
      targets += ", ";
      sources += ", ";
    }
    targets += quoteIdentifier(c.name);
    sources += quoteIdentifier(source);
  }

  // The indexes go with the old table; remember them to make them again.
  std::vector<std::string> indexes;
  {
    Statement s = connection.prepare(
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL ORDER BY rowid");
    s.bindAll(name);
    while (s.step()) indexes.push_back(s.text(0));
  }
  // Dropping the table drops its auto-increment counter, which may stand
  // above the highest id still present: ids must never be reused.
  // (The engine makes sqlite_sequence with the first such table.)
  std::optional<std::int64_t> sequence;
  if (table.hasRowId() &&
      connection.queryInt64("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").value_or(0) != 0) {
    sequence = connection.queryInt64("SELECT seq FROM sqlite_sequence WHERE name = ?", name);
  }

  std::string create = table.createStatement();
  const std::string quoted = quoteIdentifier(name);
  create.replace(create.find(quoted), quoted.size(), quoteIdentifier(scratch));
  connection.execute(create);
  connection.execute("INSERT INTO " + quoteIdentifier(scratch) + " (" + targets + ") SELECT " + sources + " FROM " +
                     quoted);
  connection.execute("DROP TABLE " + quoted);
  connection.execute("ALTER TABLE " + quoteIdentifier(scratch) + " RENAME TO " + quoted);
  if (sequence) {
    if (connection.execute("UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?", *sequence, name) == 0) {
      connection.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", name, *sequence);
    }
  }
  for (const std::string& index : indexes) connection.execute(index);
}

void runMigration(SqlConnection& connection, QivSchema& schema) {
  const std::int64_t version = connection.queryInt64("PRAGMA user_version").value_or(0);
  if (version == 0) {
    const std::int64_t tables =
        connection.queryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table'").value_or(0);
    if (tables != 0) {
      throw StateError("The file holds tables but no schema version, so it is not a qiv database");
    }
    createNewFile(connection, schema);
  } else if (version != kSchemaVersion) {
    // A newer file is never stamped down: its layout may hold what this
    // build does not know, and lowering its version would hide that.
    if (version > kSchemaVersion) throw NewerSchemaVersionError(version);
    if (version < kOldestUpgradableVersion) {
      throw StateError("The database has schema version " + std::to_string(version) +
                       ", which this program cannot upgrade (it needs " + std::to_string(kSchemaVersion) + ")");
    }
    // One transaction around every step and the new version: a step that
    // fails, or a process killed half-way through a back-fill, leaves the
    // file exactly at its old version for the next open to start again.
    connection.transaction([&] {
      for (const UpgradeStep& step : kUpgradeSteps) {
        if (step.applies(version)) step.run(connection, schema);
      }
      connection.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    });
  }
  connection.execute("PRAGMA foreign_keys = ON");
}

}  // namespace qiv
