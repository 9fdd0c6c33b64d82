// One open qiv database file: the store. Every stored value of the program
// is read and written through it.
//
// Main loop only. Owned by DatabaseManager (one per open file). Calls are
// synchronous; a transaction never spans a co_await. Rows and records it
// returns are plain values owned by the caller. "Not found" is nullopt or
// an empty list, never an exception; failures of the engine throw
// SqlError, records refused by the integrity check InvalidDataError, a
// store that cannot serve (closed, failed to open) StateError.
//
// Operation groups live in their own .cpp files (qiv_database_<group>.cpp)
// and declare their members in the marked sections below; keep each
// group's declarations inside its section. An operation reads and writes
// through schema_ (the table objects: schema_.tasks.selectOne("WHERE id = ?",
// id), schema_.historyTask.insert(HistoryTaskCompanion{...})) or through
// connection_ for hand-written SQL (prepare / execute, every value bound to
// a `?`), wraps a change of several rows in transaction(), and makes and
// parses timestamps only with nowIso / formatIso / normalizeIso.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/utils/instant.h"
#include "data/database/schema.h"
#include "data/database/sql_connection.h"
#include "data/database/sql_error.h"
#include "data/database/tables.h"

namespace qiv {

// Why the last verifyAccess() answered false.
enum class AccessFailure {
  None,                      // it answered true, or never ran
  EngineWithoutEncryption,   // PRAGMA cipher_version answered nothing
  Locked,                    // another connection or process holds the file
  NotADatabaseOrWrongKey,    // wrong, missing or superfluous password, or not a database file
  Other,                     // anything else (I/O, unsupported schema version, ...)
};

class QivDatabase {
 public:
  // Builds a store for the file at `path`, keyed with `password` when that
  // is present and not empty (else the file is plain). Touches nothing: the
  // first statement opens the file, creating it when absent, and runs the
  // opening sequence (cipher check, key, pragmas, schema).
  static std::unique_ptr<QivDatabase> fromPath(std::string path, std::optional<std::string> password);

  ~QivDatabase();
  QivDatabase(const QivDatabase&) = delete;
  QivDatabase& operator=(const QivDatabase&) = delete;

  // Runs "SELECT count(*) FROM sqlite_master" (so the opening sequence on
  // first use) and answers whether it completed. Never throws; the cause
  // of a false answer is kept in lastAccessFailure() and
  // lastAccessFailureMessage().
  bool verifyAccess();
  AccessFailure lastAccessFailure() const { return lastAccessFailure_; }
  // The error text behind lastAccessFailure(); empty after success. Holds
  // no secret (the engine never echoes keys).
  const std::string& lastAccessFailureMessage() const { return lastAccessFailureMessage_; }

  // The text SQLCipher is keyed with: standard Base64 of the SHA-256 of the
  // UTF-8 bytes of `password` (44 characters, ending in "="). A secret.
  static std::string keyTextFor(std::string_view password);

  // --- Timestamps --------------------------------------------------------
  // The only place timestamps are made and parsed. The text is UTC with
  // microseconds, always 27 characters, so text order is time order:
  // 2024-03-05T07:08:09.123456Z.

  // The current time as a timestamp text.
  static std::string nowIso();
  // `time` as a timestamp text.
  static std::string formatIso(Instant time);
  // Parses ISO 8601 text: a date (YYYY-MM-DD), optionally followed by 'T'
  // or ' ' and HH:MM[:SS[.fraction]] (fraction of any length; digits past
  // microseconds are dropped), optionally followed by 'Z' or an offset
  // (+HH:MM, +HHMM, +HH). Without a zone the time is local time. nullopt
  // for anything else, including out-of-range fields.
  static std::optional<Instant> parseIso(std::string_view text);
  // parseIso then formatIso: how a timestamp received from another device
  // is stored. Throws InvalidDataError when `text` does not parse.
  static std::string normalizeIso(std::string_view text);

  // --- Transactions and change notifications -----------------------------

  // Runs `action` in one transaction and answers its result; store
  // operations called inside run in it, and those that open their own
  // transaction become nested savepoints. Commits when `action` returns;
  // when it throws, rolls its unit back and rethrows. See
  // SqlConnection::transaction. Throws StateError when the store is closed.
  template <class F>
  std::invoke_result_t<F&> transaction(F&& action) {
    return connection_.transaction(std::forward<F>(action));
  }

  // Calls `listener` after each commit that changed rows of any of
  // `tables` (SQL names, e.g. "history_task"), never inside a transaction
  // and never for rolled-back work. See SqlConnection::subscribe.
  sigc::connection subscribeToTables(TableSet tables, SqlConnection::ChangeListener listener) {
    return connection_.subscribe(std::move(tables), std::move(listener));
  }

  // Closes the file; every later call throws StateError. Throws nothing.
  void close() noexcept;

  // =====================================================================
  // Tasks and their field history  (qiv_database_tasks.cpp)
  // =====================================================================
  //
  // Tasks live in `tasks` and are never deleted: `removed` = 1 hides a row
  // from every list and search, while the lookups by id and world id still
  // find it. Every change of a task field appends `history_task` rows (one
  // per changed field) in the same transaction; sync turns those into
  // change packets. A change with `remoteTimestamp` came from another
  // device: the row and its history rows carry that time (normalised with
  // normalizeIso, which throws InvalidDataError for a text that does not
  // parse) and the history rows are marked is_remote = 1, so sync never
  // sends them back. Lists ordered by `order_id` break ties by `id`, so two
  // loads always agree. Multi-row changes run in one transaction (a
  // savepoint inside a caller's transaction()).

  // Bit of `flags` that hides a task and all its descendants from agents.
  static constexpr std::int64_t kTaskMcpExcludedFlag = 2;

  // A light row of a live task, for building a tree of every task.
  struct TaskOutlineRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> parentId;  // none at the top level
    std::string title;
    std::int64_t flags = 0;
    friend bool operator==(const TaskOutlineRow&, const TaskOutlineRow&) = default;
  };

  // The named arguments of createTask.
  struct NewTask {
    std::int64_t orderId = 0;
    std::optional<std::int64_t> parentId;  // none for a top-level task
    std::string title;
    std::string worldId;  // a UUID v4 text chosen by the caller
    std::optional<std::string> content;  // the note as Delta JSON, or none
    std::int64_t flags = 0;
  };

  // The named arguments of updateTask; an empty optional is "not given".
  struct TaskUpdate {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::int64_t> orderId;
    std::optional<std::int64_t> parentId;
    bool clearParent = false;  // move to the top level; wins over parentId
    std::optional<std::int64_t> flags;
    std::optional<std::string> remoteTimestamp;  // set for a change from another device
  };

  // The named arguments of insertTaskHistory.
  struct TaskHistoryRecord {
    std::string field;
    std::optional<std::string> newValue;
    std::int64_t taskId = 0;
    std::optional<std::string> oldValue;
    std::optional<std::string> timestamp;  // ISO 8601; none means now
    bool isRemote = false;
  };

  // The row with local id `id`, removed rows included; nullopt if none.
  std::optional<TaskRow> getTaskById(std::int64_t id);
  // The row with world id `worldId`, removed rows included; nullopt if none
  // (the lowest id should several rows share it).
  std::optional<TaskRow> getTaskByWorldId(std::string_view worldId);
  // Live children of `parentId`, by order_id then id.
  std::vector<TaskRow> getChildTasks(std::int64_t parentId);
  // Live tasks without parent, by order_id then id.
  std::vector<TaskRow> getTopLevelTasks();
  // Every live task, by order_id then id.
  std::vector<TaskRow> getAllTasks();
  // Every row, removed ones included, in the engine's order.
  std::vector<TaskRow> getAllTaskRows();
  // One outline row per live task, by order_id then id.
  std::vector<TaskOutlineRow> getTaskOutline();
  // Live tasks whose flags hold kTaskMcpExcludedFlag, by order_id then id.
  std::vector<TaskRow> getMcpExcludedTasks();
  // At most 500 live tasks whose title or stored content contains every
  // white-space separated term of `query` under SQL LIKE ("%" and "_"
  // inside a term stay wildcards; ASCII case folds), in the engine's order.
  // A blank query answers an empty list without touching the file.
  std::vector<TaskRow> searchTasks(std::string_view query);
  // World ids (at most 200) of tasks and attachments, removed ones
  // included, whose title or file name contains the trimmed `name` under
  // SQL LIKE; an empty name matches every row.
  std::set<std::string> worldIdsMatchingName(std::string_view name);
  // The newest history row of task `taskId` and `field`: greatest
  // timestamp, then greatest id; nullopt when there is none.
  std::optional<HistoryTaskData> getLatestTaskHistoryForField(std::int64_t taskId, std::string_view field);

  // Inserts a live task stamped now and its creation history ("title",
  // "content" when given, "parentId" when given, "orderId", "flags", each
  // with old value none, local); answers the new id. One transaction.
  std::int64_t createTask(const NewTask& task);
  // Inserts a bare task for a creation received from another device:
  // `parentId`, `worldId` and the normalised `remoteTimestamp`, every
  // other column at its default, no history. Answers the new id.
  std::int64_t createTaskFromRemote(std::optional<std::int64_t> parentId, std::string_view remoteTimestamp,
                                    std::string_view worldId);
  // Writes the given fields of task `id` (removed or not) and always moves
  // its timestamp; appends a history row for each given field whose value
  // differs (title and content as patch texts). Answers false, writing
  // nothing, when the task does not exist. One transaction.
  bool updateTask(std::int64_t id, const TaskUpdate& update);
  // Appends one history row for `record.taskId` with that task's world id
  // (empty when the task is absent); answers the new row's id.
  std::int64_t insertTaskHistory(const TaskHistoryRecord& record);
  // Marks task `id` removed and appends a "removed" history row. A local
  // delete (no `remoteTimestamp`) also marks every live descendant, depth
  // first in order_id order, each with its own history row; a remote one
  // marks only `id`. Answers true when at least one row existed. One
  // transaction.
  bool deleteTask(std::int64_t id, std::optional<std::string> remoteTimestamp = std::nullopt);
  // Restores task `id` alone (descendants stay removed) with a remote
  // "removed" history row; answers whether the row exists.
  bool undeleteTask(std::int64_t id, std::string_view remoteTimestamp);
  // True when making `newParentId` the parent of `taskId` would put the
  // task under itself (the task itself included). Walks up from
  // `newParentId` through rows of any removed state; a missing row, the
  // top level or a repeated row (a cycle already in the data) answer false.
  bool wouldCreateCycle(std::int64_t taskId, std::int64_t newParentId);
  // True when task `taskId` or any ancestor, up to the root, carries
  // kTaskMcpExcludedFlag; false for a missing task. Stops at a cycle in the
  // parent links.
  bool isTaskMcpExcluded(std::int64_t taskId);
  // Sets or clears kTaskMcpExcludedFlag on task `taskId` through
  // updateTask (so the change has a "flags" history row); writes nothing
  // when the flag already is as wanted. False when the task is absent.
  bool setTaskMcpExcluded(std::int64_t taskId, bool excluded);


  // =====================================================================
  // Properties  (qiv_database_properties.cpp)
  // =====================================================================

  // The value stored under `key`; nullopt when there is none.
  std::optional<std::string> getProperty(std::string_view key);
  // Stores `value` under `key`, replacing an existing value.
  void setProperty(std::string_view key, std::string_view value);

  // =====================================================================
  // Time records  (qiv_database_timeline.cpp)
  // =====================================================================

  // =====================================================================
  // Attachments  (qiv_database_files.cpp)
  // =====================================================================

  // =====================================================================
  // Sync bookkeeping  (qiv_database_sync.cpp)
  // =====================================================================

  // =====================================================================
  // Sync journal  (qiv_database_sync_log.cpp)
  // =====================================================================

  // =====================================================================
  // Upgrades and compaction  (qiv_database_maintenance.cpp)
  // =====================================================================

 private:
  friend class QivDatabaseInternals;

  QivDatabase(std::string path, std::optional<std::string> password);
  void setUp(SqlConnection& connection);

  // Fixed after construction.
  SqlConnection connection_;
  QivSchema schema_;

  std::string keyText_;  // wiped once the file is keyed
  bool engineRefused_ = false;
  bool openingFailed_ = false;  // the first statement failed; the cause stays recorded
  AccessFailure lastAccessFailure_ = AccessFailure::None;
  std::string lastAccessFailureMessage_;
};

}  // namespace qiv
