// The 14 tables of the store. Each table is described once, by its column
// list below; that list generates the table's creation statement and column
// descriptions (TableInfo), its row record and its insert record:
//
//   X(field, "sql_name", SqlType, ColumnKind, default literal or nullptr)
//
// Row records (TaskRow, ...) are immutable plain values, one field per
// column in column order, with value equality, hash(), toString() (blobs
// show as a byte count) and toJson() (nlohmann::ordered_json, keys are the
// field names), and read(statement, prefix) to read one result row by
// column names ("prefix.sql_name" when a prefix is given).
//
// Insert records (TasksCompanion, ...) hold each column as a Value<T>:
// absent, or present (for a nullable column present-null is
// Value(std::nullopt)). Made with designated initialisers, which read like
// named arguments and keep column order:
//   TasksCompanion{.parentId = std::nullopt, .worldId = id, .title = "Inbox",
//                  .timestamp = QivDatabase::nowIso()}
// Table<Row, Companion> (table.h) checks and writes them. Main loop only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/database/statement.h"
#include "data/database/table.h"

namespace qiv {

// --- Column lists -------------------------------------------------------

#define QIV_TASKS_COLUMNS(X)                      \
  X(id, "id", Integer, RowId, nullptr)            \
  X(parentId, "parent_id", Integer, Nullable, nullptr) \
  X(worldId, "world_id", Text, NotNull, "''")     \
  X(orderId, "order_id", Integer, NotNull, "0")   \
  X(title, "title", Text, NotNull, "''")          \
  X(content, "content", Text, Nullable, nullptr)  \
  X(flags, "flags", Integer, NotNull, "0")        \
  X(timestamp, "timestamp", Text, NotNull, nullptr) \
  X(removed, "removed", Integer, NotNull, "0")

// An insert must give taskId, startTime and timestamp: they are NOT NULL, have no default, and the
// engine doesn't fill them. endTime may be absent or present as null, and both store NULL on
// insert. In an update they differ: absent leaves end_time alone, while Value(std::nullopt) clears
// it.
#define QIV_TIMELINE_COLUMNS(X)                   \
  X(id, "id", Integer, RowId, nullptr)            \
  X(taskId, "task_id", Integer, NotNull, nullptr) \
  X(worldId, "world_id", Text, NotNull, "''")     \
  X(startTime, "start_time", Text, NotNull, nullptr) \
  X(endTime, "end_time", Text, Nullable, nullptr) \
  X(timestamp, "timestamp", Text, NotNull, nullptr) \
  X(removed, "removed", Integer, NotNull, "0")

// content is nullable, so a row holds std::optional of the bytes and tells no content from empty
// content. contentHash is NOT NULL with the default '', so an insert that leaves it out stores an
// empty text, not NULL. select and selectOne run SELECT *, so they load the content of each row
// they return.
#define QIV_FILES_COLUMNS(X)                      \
  X(id, "id", Integer, RowId, nullptr)            \
  X(taskId, "task_id", Integer, NotNull, nullptr) \
  X(worldId, "world_id", Text, NotNull, "''")     \
  X(filename, "filename", Text, NotNull, "''")    \
  X(content, "content", Blob, Nullable, nullptr)  \
  X(contentHash, "content_hash", Text, NotNull, "''") \
  X(orderId, "order_id", Integer, NotNull, "0")   \
  X(timestamp, "timestamp", Text, NotNull, nullptr) \
  X(removed, "removed", Integer, NotNull, "0")

// With no id column, updateById doesn't compile for this table; change a row with updateWhere, or
// insert with InsertMode::Replace. Both columns are required on insert, and a second plain insert
// of the same type fails on the key.
#define QIV_PROPERTIES_COLUMNS(X)             \
  X(type, "type", Text, NotNull, nullptr)     \
  X(value, "value", Text, NotNull, nullptr)

// The three history tables differ only in the owner column.
#define QIV_HISTORY_COLUMNS(X, ownerField, ownerName)   \
  X(id, "id", Integer, RowId, nullptr)                  \
  X(ownerField, ownerName, Integer, NotNull, nullptr)   \
  X(worldId, "world_id", Text, NotNull, "''")           \
  X(field, "field", Text, NotNull, nullptr)             \
  X(oldValue, "old_value", Text, Nullable, nullptr)     \
  X(newValue, "new_value", Text, Nullable, nullptr)     \
  X(timestamp, "timestamp", Text, NotNull, nullptr)     \
  X(isRemote, "is_remote", Integer, NotNull, "0")
// QIV_DEFINE_TABLE expands its list as COLUMNS(X) with one argument, so each wrapper fixes the
// owner column and leaves only X open. The owner is NOT NULL without a default, so inserts must
// name it.
#define QIV_HISTORY_TASK_COLUMNS(X) QIV_HISTORY_COLUMNS(X, taskId, "task_id")
#define QIV_HISTORY_FILE_COLUMNS(X) QIV_HISTORY_COLUMNS(X, fileId, "file_id")
#define QIV_HISTORY_TIMELINE_COLUMNS(X) QIV_HISTORY_COLUMNS(X, timelineId, "timeline_id")

// Only id is filled by the engine, so SyncsCompanion{} fails the integrity check on timestamp and
// status before any SQL is prepared.
#define QIV_SYNCS_COLUMNS(X)                        \
  X(id, "id", Integer, RowId, nullptr)              \
  X(timestamp, "timestamp", Text, NotNull, nullptr) \
  X(status, "status", Integer, NotNull, nullptr)

// counter is an INTEGER but only half of the key, so the engine doesn't number it and the caller
// must supply it. The same counter may occur once under each origin_device_id. payloadHash is the
// one column an insert may omit; it then becomes ''.
#define QIV_SYNC_PACKETS_COLUMNS(X)                            \
  X(originDeviceId, "origin_device_id", Text, NotNull, nullptr) \
  X(counter, "counter", Integer, NotNull, nullptr)             \
  X(payload, "payload", Blob, NotNull, nullptr)                \
  X(storedAt, "stored_at", Text, NotNull, nullptr)             \
  X(payloadHash, "payload_hash", Text, NotNull, "''")

// The key allows one row for each entity_type, world_id and field. InsertMode::Replace drops the
// old row whole and carries nothing over: firstSeen must be given again, an omitted isCreation
// returns to 0, and an omitted value or parentWorldId becomes NULL.
#define QIV_SYNC_ORPHANS_COLUMNS(X)                            \
  X(entityType, "entity_type", Text, NotNull, nullptr)         \
  X(worldId, "world_id", Text, NotNull, nullptr)               \
  X(field, "field", Text, NotNull, nullptr)                    \
  X(value, "value", Text, Nullable, nullptr)                   \
  X(timestamp, "timestamp", Text, NotNull, nullptr)            \
  X(isCreation, "is_creation", Integer, NotNull, "0")          \
  X(parentWorldId, "parent_world_id", Text, Nullable, nullptr) \
  X(firstSeen, "first_seen", Text, NotNull, nullptr)

// counter is declared NotNull without a default, yet an insert may omit it: a single INTEGER
// primary key is SQLite's row number, so the engine assigns one. taskHistoryId stays required. The
// row number being counter, insert answers the counter of the new row, whether given or assigned.
#define QIV_SYNC_PUSH_LOG_COLUMNS(X)                \
  X(counter, "counter", Integer, NotNull, nullptr)  \
  X(taskHistoryId, "task_history_id", Integer, NotNull, nullptr)

// received is required even when there are no bytes to store, because it has no default. total may
// be omitted and is then NULL, which readers see as std::nullopt rather than 0.
#define QIV_BLOB_FETCHES_COLUMNS(X)                 \
  X(hash, "hash", Text, NotNull, nullptr)           \
  X(received, "received", Blob, NotNull, nullptr)   \
  X(total, "total", Integer, Nullable, nullptr)     \
  X(updatedAt, "updated_at", Text, NotNull, nullptr)

// A partial download grows by appending these after the bytes that
// blob_fetches.received holds (empty since they exist), so a checkpoint
// writes only what arrived since the last one.
#define QIV_BLOB_FETCH_SLICES_COLUMNS(X)                 \
  X(hash, "hash", Text, NotNull, nullptr)                \
  X(byteOffset, "byte_offset", Integer, NotNull, nullptr) \
  X(bytes, "bytes", Blob, NotNull, nullptr)

// Text defaults carry their own SQL quotes inside the C++ string, since the literal goes into the
// DEFAULT clause as SQL. An insert with only startedAt and trigger is enough: outcome becomes
// 'running', counts_json '{}', device_id '', and finished_at, remote and error are NULL.
#define QIV_SYNC_LOG_RUNS_COLUMNS(X)                      \
  X(id, "id", Integer, RowId, nullptr)                    \
  X(startedAt, "started_at", Text, NotNull, nullptr)      \
  X(finishedAt, "finished_at", Text, Nullable, nullptr)   \
  X(trigger, "trigger", Text, NotNull, nullptr)           \
  X(remote, "remote", Text, Nullable, nullptr)            \
  X(deviceId, "device_id", Text, NotNull, "''")           \
  X(outcome, "outcome", Text, NotNull, "'running'")       \
  X(error, "error", Text, Nullable, nullptr)              \
  X(countsJson, "counts_json", Text, NotNull, "'{}'")

// Required on insert are runId, seq, at and kind. With this many nullable columns, the set of
// present ones matters to insertAll: it prepares a new statement whenever that set differs from
// the previous record's. Records alternating with and without message are prepared each time;
// giving Value(std::nullopt) instead of leaving message absent keeps the set equal and the
// statement shared.
#define QIV_SYNC_LOG_EVENTS_COLUMNS(X)                        \
  X(id, "id", Integer, RowId, nullptr)                        \
  X(runId, "run_id", Integer, NotNull, nullptr)               \
  X(seq, "seq", Integer, NotNull, nullptr)                    \
  X(at, "at", Text, NotNull, nullptr)                         \
  X(level, "level", Integer, NotNull, "0")                    \
  X(kind, "kind", Text, NotNull, nullptr)                     \
  X(direction, "direction", Text, NotNull, "'local'")         \
  X(originDevice, "origin_device", Text, Nullable, nullptr)   \
  X(counter, "counter", Integer, Nullable, nullptr)           \
  X(packetHash, "packet_hash", Text, Nullable, nullptr)       \
  X(entityType, "entity_type", Text, Nullable, nullptr)       \
  X(worldId, "world_id", Text, Nullable, nullptr)             \
  X(field, "field", Text, Nullable, nullptr)                  \
  X(remoteTs, "remote_ts", Text, Nullable, nullptr)           \
  X(localTs, "local_ts", Text, Nullable, nullptr)             \
  X(valueHash, "value_hash", Text, Nullable, nullptr)         \
  X(valuePreview, "value_preview", Text, Nullable, nullptr)   \
  X(message, "message", Text, Nullable, nullptr)              \
  X(detailJson, "detail_json", Text, Nullable, nullptr)

// --- Primary keys of the tables without `id` ----------------------------

inline constexpr std::array<std::string_view, 0> kKeyedById{};
// Key entries are SQL names, not field names, because withRequired compares them with
// ColumnInfo::name. This column is Text, so it isn't taken for a row number and stays required.
inline constexpr std::array<std::string_view, 1> kPropertiesKey{"type"};
inline constexpr std::array<std::string_view, 2> kSyncPacketsKey{"origin_device_id", "counter"};
inline constexpr std::array<std::string_view, 3> kSyncOrphansKey{"entity_type", "world_id", "field"};
// A single INTEGER column, the one key here that makes withRequired clear the required mark.
inline constexpr std::array<std::string_view, 1> kSyncPushLogKey{"counter"};
inline constexpr std::array<std::string_view, 1> kBlobFetchesKey{"hash"};
// Slices of one hash coexist as long as their offsets differ: offsets 0 and 1000 are two rows,
// while a second slice at 1000 violates the key or, with InsertMode::Replace, takes the place of
// the first.
inline constexpr std::array<std::string_view, 2> kBlobFetchSlicesKey{"hash", "byte_offset"};

// --- Generation ---------------------------------------------------------

namespace table_detail {

// Marks the columns `insert` requires: NOT NULL, no default, not filled by
// the engine (the `id` row id, or the single INTEGER key column of a table
// without `id`, which is the engine's row number).
template <std::size_t N, std::size_t K>
constexpr std::array<ColumnInfo, N> withRequired(std::array<ColumnInfo, N> columns,
                                                 const std::array<std::string_view, K>& key) {
  // The array was passed by value, so the marks go into a copy that is returned; the list macro
  // sets required to false for every column beforehand.
  for (auto& c : columns) {
    // K == 1 comes first so that key[0] is never evaluated for the empty key of the tables with
    // id, which would not be a constant expression. The type test matters too: counter in
    // sync_push_log passes, but hash in blob_fetches is Text, which SQLite doesn't number.
    const bool rowNumber = K == 1 && key[0] == c.name && c.type == SqlType::Integer;
    // In tasks this leaves only timestamp required: id has kind RowId, parentId and content are
    // Nullable, and the others have a default. The literal "''" counts as a default, since the
    // test is for a null pointer and not for empty text.
    c.required = c.kind == ColumnKind::NotNull && c.defaultLiteral == nullptr && !rowNumber;
  }
  return columns;
}

}  // namespace table_detail

// The trailing comma joins the expansions into one initialiser list, from which std::array deduces
// its size. List order is also the column order of the creation statement. ALTER TABLE ADD COLUMN
// appends at the end, so a column added to existing files belongs last in its list, and if NOT
// NULL it needs a non-null default for tables that already hold rows.
#define QIV_COLUMN_INFO(field, name, type, kind, def) \
  ColumnInfo{#field, name, SqlType::type, ColumnKind::kind, def, false},
// The braces give each field a defined start value (0, empty or std::nullopt), so a row built
// without read holds no indeterminate numbers.
#define QIV_ROW_FIELD(field, name, type, kind, def) FieldType<SqlType::type, ColumnKind::kind> field{};
// Value wraps the optional of a nullable column, giving three states: absent, present as null, and
// present with a value. A NOT NULL column has no null state, because its Value holds the plain
// type.
#define QIV_INSERT_FIELD(field, name, type, kind, def) Value<FieldType<SqlType::type, ColumnKind::kind>> field{};
// Each column adds one term to a chain that starts with false, as in false || RowId == RowId ||
// Nullable == RowId, so one RowId column makes kHasRowId true. TableInfo::hasRowId looks at the
// first column only; the two agree as long as id leads its list.
#define QIV_HAS_ROW_ID(field, name, type, kind, def) || ColumnKind::kind == ColumnKind::RowId
// Fields are folded in column order, so equal values in different columns still affect the result
// differently. It covers the same fields as the defaulted operator==, which keeps equal rows at
// equal hashes. The unused arguments of X fall into the ellipsis.
#define QIV_HASH_FIELD(field, ...) record_detail::hashCombine(h, record_detail::hashOf(field));
#define QIV_TEXT_FIELD(field, ...) \
  out += first ? "" : ", ";        \
  first = false;                   \
  out += #field ": ";              \
  record_detail::appendText(out, field);
// The call is qualified because inside the record's own toJson the plain name would find the
// member and hide these overloads. ordered_json keeps insertion order, so keys follow the columns,
// and a null field still gets its key, with the value null.
#define QIV_JSON_FIELD(field, ...) j[#field] = record_detail::toJson(field);
// at is shared by all the fields of one read: each lookup starts where the last one ended. For
// SELECT * in list order, id is found at 0 and leaves at as 1, where parent_id is found at once.
// Other column orders also work, since the match is by name. With a prefix, the query must alias
// its columns to fit, for example AS "t.id" for the prefix t.
#define QIV_READ_FIELD(field, name, ...) \
  record_detail::readField(statement, prefix, name, kTable.rowRecord, row.field, at);
// The name put into the map is a view of a string literal, which lives as long as the program.
// insertAll relies on this: it keeps the names of one record to compare with the next, after the
// first record's map is gone. Absent fields add no entry, so map positions match the placeholders
// that bindColumns fills.
#define QIV_MAP_FIELD(field, name, ...) record_detail::appendColumn(out, name, field);

// Expands one list into the column array, both records and the Table alias. The array is a
// namespace-scope constant, not a temporary, because kTable keeps only spans of it and of the key.
// Table<Row, Companion> needs kTable, kHasRowId and read from the row, and toColumns and toString
// from the insert record, so those names must stay in step with table.h. COLUMNS is passed as a
// bare macro name and expands only where an argument list follows it.
#define QIV_DEFINE_TABLE(TableName, RowName, InsertName, sqlName, COLUMNS, key)                  \
  inline constexpr auto k##TableName##Columns =                                                  \
      table_detail::withRequired(std::array{COLUMNS(QIV_COLUMN_INFO)}, key);                     \
  struct RowName {                                                                               \
    COLUMNS(QIV_ROW_FIELD)                                                                       \
    static inline const TableInfo kTable{sqlName, #RowName, #InsertName, k##TableName##Columns, key}; \
    static constexpr bool kHasRowId = false COLUMNS(QIV_HAS_ROW_ID);                             \
    friend bool operator==(const RowName&, const RowName&) = default;                            \
    std::size_t hashCode() const {                                                                 \
      std::size_t h = 0;                                                                         \
      COLUMNS(QIV_HASH_FIELD)                                                                    \
      return h;                                                                                  \
    }                                                                                            \
    std::string toString() const {                                                               \
      std::string out = #RowName "(";                                                            \
      bool first = true;                                                                         \
      COLUMNS(QIV_TEXT_FIELD)                                                                    \
      return out + ")";                                                                          \
    }                                                                                            \
    nlohmann::ordered_json toJson() const {                                                      \
      nlohmann::ordered_json j = nlohmann::ordered_json::object();                               \
      COLUMNS(QIV_JSON_FIELD)                                                                    \
      return j;                                                                                  \
    }                                                                                            \
    /* Throws InvalidDataError when a column is missing or a NOT NULL one is NULL. */            \
    static RowName read(const Statement& statement, std::string_view prefix = {}) {              \
      RowName row;                                                                               \
      int at = 0;                                                                                \
      COLUMNS(QIV_READ_FIELD)                                                                    \
      return row;                                                                                \
    }                                                                                            \
  };                                                                                             \
  struct InsertName {                                                                            \
    COLUMNS(QIV_INSERT_FIELD)                                                                    \
    friend bool operator==(const InsertName&, const InsertName&) = default;                      \
    /* The present columns in column order, by SQL name. */                                      \
    ColumnMap toColumns() const {                                                                \
      ColumnMap out;                                                                             \
      COLUMNS(QIV_MAP_FIELD)                                                                     \
      return out;                                                                                \
    }                                                                                            \
    std::string toString() const {                                                               \
      std::string out = #InsertName "(";                                                         \
      bool first = true;                                                                         \
      COLUMNS(QIV_TEXT_FIELD)                                                                    \
      return out + ")";                                                                          \
    }                                                                                            \
  };                                                                                             \
  using TableName = Table<RowName, InsertName>;

// The SQL name is given separately and need not match the alias: Files works on "file". A record's
// class name is also its text in messages, through TableInfo. As an example, inserting
// TasksCompanion{.timestamp = t} builds INSERT INTO "tasks" ("timestamp") VALUES (?) and leaves
// the other columns to the engine.
QIV_DEFINE_TABLE(Tasks, TaskRow, TasksCompanion, "tasks", QIV_TASKS_COLUMNS, kKeyedById)
QIV_DEFINE_TABLE(Timeline, TimelineEntry, TimelineCompanion, "timeline", QIV_TIMELINE_COLUMNS, kKeyedById)
QIV_DEFINE_TABLE(Files, FileEntry, FilesCompanion, "file", QIV_FILES_COLUMNS, kKeyedById)
QIV_DEFINE_TABLE(Properties, Property, PropertiesCompanion, "properties", QIV_PROPERTIES_COLUMNS, kPropertiesKey)
QIV_DEFINE_TABLE(HistoryTask, HistoryTaskData, HistoryTaskCompanion, "history_task", QIV_HISTORY_TASK_COLUMNS,
                 kKeyedById)
QIV_DEFINE_TABLE(HistoryFile, HistoryFileData, HistoryFileCompanion, "history_file", QIV_HISTORY_FILE_COLUMNS,
                 kKeyedById)
QIV_DEFINE_TABLE(HistoryTimeline, HistoryTimelineData, HistoryTimelineCompanion, "history_timeline",
                 QIV_HISTORY_TIMELINE_COLUMNS, kKeyedById)
QIV_DEFINE_TABLE(Syncs, Sync, SyncsCompanion, "syncs", QIV_SYNCS_COLUMNS, kKeyedById)
QIV_DEFINE_TABLE(SyncPackets, SyncPacketRow, SyncPacketsCompanion, "sync_packets", QIV_SYNC_PACKETS_COLUMNS,
                 kSyncPacketsKey)
QIV_DEFINE_TABLE(SyncOrphans, SyncOrphanRow, SyncOrphansCompanion, "sync_orphans", QIV_SYNC_ORPHANS_COLUMNS,
                 kSyncOrphansKey)
QIV_DEFINE_TABLE(SyncPushLog, SyncPushLogData, SyncPushLogCompanion, "sync_push_log", QIV_SYNC_PUSH_LOG_COLUMNS,
                 kSyncPushLogKey)
QIV_DEFINE_TABLE(BlobFetches, BlobFetche, BlobFetchesCompanion, "blob_fetches", QIV_BLOB_FETCHES_COLUMNS,
                 kBlobFetchesKey)
QIV_DEFINE_TABLE(BlobFetchSlices, BlobFetchSliceRow, BlobFetchSlicesCompanion, "blob_fetch_slices",
                 QIV_BLOB_FETCH_SLICES_COLUMNS, kBlobFetchSlicesKey)
QIV_DEFINE_TABLE(SyncLogRuns, SyncLogRunRow, SyncLogRunsCompanion, "sync_log_runs", QIV_SYNC_LOG_RUNS_COLUMNS,
                 kKeyedById)
QIV_DEFINE_TABLE(SyncLogEvents, SyncLogEventRow, SyncLogEventsCompanion, "sync_log_events",
                 QIV_SYNC_LOG_EVENTS_COLUMNS, kKeyedById)

}  // namespace qiv

// Row records hash with std::hash, for unordered containers.
#define QIV_ROW_HASH(RowName)                                              \
  template <>                                                              \
  struct std::hash<qiv::RowName> {                                         \
    std::size_t operator()(const qiv::RowName& r) const { return r.hashCode(); } \
  };
// These stand outside namespace qiv because a std template can't be specialised from within
// another namespace. A specialisation must also come before the first use of that hash, so keeping
// them beside the records makes it visible wherever the row type is. A new table needs its own
// entry here before its rows can be keys of unordered containers; a new column needs nothing,
// since hashCode follows the list.
QIV_ROW_HASH(TaskRow)
QIV_ROW_HASH(TimelineEntry)
QIV_ROW_HASH(FileEntry)
QIV_ROW_HASH(Property)
QIV_ROW_HASH(HistoryTaskData)
QIV_ROW_HASH(HistoryFileData)
QIV_ROW_HASH(HistoryTimelineData)
QIV_ROW_HASH(Sync)
QIV_ROW_HASH(SyncPacketRow)
QIV_ROW_HASH(SyncOrphanRow)
QIV_ROW_HASH(SyncPushLogData)
QIV_ROW_HASH(BlobFetche)
QIV_ROW_HASH(BlobFetchSliceRow)
QIV_ROW_HASH(SyncLogRunRow)
QIV_ROW_HASH(SyncLogEventRow)
#undef QIV_ROW_HASH

#undef QIV_COLUMN_INFO
#undef QIV_ROW_FIELD
#undef QIV_INSERT_FIELD
#undef QIV_HAS_ROW_ID
#undef QIV_HASH_FIELD
#undef QIV_TEXT_FIELD
#undef QIV_JSON_FIELD
#undef QIV_READ_FIELD
#undef QIV_MAP_FIELD
#undef QIV_DEFINE_TABLE
