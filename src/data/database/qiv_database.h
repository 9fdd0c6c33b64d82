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
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/utils/instant.h"
#include "data/database/blob_stream.h"
#include "data/database/prepared_history_patch.h"
#include "data/database/schema.h"
#include "data/database/sql_connection.h"
#include "data/database/sql_error.h"
#include "data/database/sync_records.h"
#include "data/database/tables.h"
#include "domain/entities/history_entry.h"

namespace qiv {

// Why the last verifyAccess() answered false.
enum class AccessFailure {
  None,                      // it answered true, or never ran
  EngineWithoutEncryption,   // PRAGMA cipher_version answered nothing
  Locked,                    // another connection or process holds the file
  NotADatabaseOrWrongKey,    // wrong, missing or superfluous password, or not a database file
  Other,                     // anything else (I/O, unsupported schema version, ...)
  NewerVersion,              // written by a newer qiv (schema version above this build's); left untouched
  ReadOnly,                  // the file opens for reading only (read-only file system, no write permission)
  FolderReadOnly,            // the file's folder takes no new file, so no change could get its journal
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
  // The same cause in our words, for a screen ("the database file is
  // damaged"); the engine's own text went to the log.
  const std::string& lastAccessFailureWords() const { return lastAccessFailureWords_; }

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
  // `time` in the shorter form that sync packets and the start and end of
  // time records carry (other devices read both): three fraction digits,
  // six only when the microseconds are not a whole millisecond
  // (2024-03-05T07:08:09.123Z, 2024-03-05T07:08:09.123456Z). parseIso reads
  // it back.
  static std::string formatIsoMillis(Instant time);
  // Parses ISO 8601 text: a date (YYYY-MM-DD), optionally followed by 'T'
  // or ' ' and HH:MM[:SS[.fraction]] (fraction of any length; digits past
  // microseconds are dropped), optionally followed by 'Z' or an offset
  // (+HH:MM, +HHMM, +HH). Without a zone the time is local time. nullopt
  // for anything else, including out-of-range fields.
  static std::optional<Instant> parseIso(std::string_view text);
  // parseIso then formatIso: how a timestamp received from another device
  // is stored. Throws InvalidDataError when `text` does not parse.
  static std::string normalizeIso(std::string_view text);

  // The history a local change time is read against.
  enum class HistoryOf { task, attachment, timeRecord };
  // The time text a local change of `field` of row `id` is stamped with:
  // now by the store's clock, but no earlier than one microsecond after the
  // newest history time of that field, local or remote, so a change made
  // after seeing a value always counts as later than it, on every device,
  // whatever the clocks say.
  std::string localChangeTime(HistoryOf history, std::int64_t id, std::string_view field);
  // Now by the store's clock (the system clock unless a test set one).
  Instant currentTime() const;
  // Replaces the clock local changes are stamped by; an empty function
  // gives the system clock back.
  void setClockForTesting(std::function<Instant()> clock) { clock_ = std::move(clock); }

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
  // transaction() for a batch that any failure ends as a whole (a chunk of
  // an applied packet): the store operations inside it open no savepoints,
  // and it never commits after one of them failed. See
  // SqlConnection::batchTransaction.
  template <class F>
  std::invoke_result_t<F&> batchTransaction(F&& action) {
    return connection_.batchTransaction(std::forward<F>(action));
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
    std::string worldId;
    std::int64_t orderId = 0;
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
    // The note's history value made beforehand (prepareHistoryPatch), used
    // only while the stored note still is its `from` and `content` its
    // `to`; otherwise the patch is made here. Borrowed for the call.
    const PreparedHistoryPatch* contentPatch = nullptr;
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
  // The id of getTaskByWorldId's row, read from the index alone.
  std::optional<std::int64_t> findTaskIdByWorldId(std::string_view worldId);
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
  // At most `limit` outline rows of live tasks whose id is above `afterId`,
  // by id: a whole outline read in bounded pages, each a range of the
  // primary key, so a caller can yield to the loop between them.
  std::vector<TaskOutlineRow> getTaskOutlinePage(std::int64_t afterId, std::size_t limit);
  // Live tasks whose flags hold kTaskMcpExcludedFlag, by order_id then id.
  std::vector<TaskRow> getMcpExcludedTasks();
  // At most `limit` (and at most 500) live tasks with an id above `afterId`
  // in whose title or plain note text (what the editor shows, never the
  // stored JSON) every white-space separated term of `query` occurs as
  // literal text ("%" and "_" are plain characters; letter case folds as
  // foldCase folds it), by id: a caller that filters further pages on with
  // the last id it got. A blank query answers an empty list without
  // touching the file. Repeated terms count once; only the first 64
  // distinct terms and the first 1000 code points of each are used
  // (boundedSearchTerms), so a pasted wall of text widens the search
  // instead of failing. `throughId` bounds the ids looked at from above,
  // so that a caller can scan a large table in short pieces.
  std::vector<TaskRow> searchTasks(std::string_view query, std::int64_t afterId = 0, std::size_t limit = 500,
                                   std::int64_t throughId = std::numeric_limits<std::int64_t>::max());
  // The largest id the tasks table holds (removed rows included); 0 when empty.
  std::int64_t maxTaskId();
  // World ids (at most 200) of tasks and attachments, removed ones
  // included, whose title or file name contains the trimmed `name` (its
  // first 1000 code points) under SQL LIKE; an empty name matches every row.
  std::set<std::string> worldIdsMatchingName(std::string_view name);
  // The newest history row of task `taskId` and `field`: greatest
  // timestamp, then greatest id; nullopt when there is none.
  std::optional<HistoryTaskData> getLatestTaskHistoryForField(std::int64_t taskId, std::string_view field);
  // The timestamp of that row, read from the index alone.
  std::optional<std::string> getLatestTaskHistoryTimestamp(std::int64_t taskId, std::string_view field);

  // Inserts a live task stamped now and its creation history ("title",
  // "content" when given, "parentId" when given, "orderId", "flags", each
  // with old value none, local); answers the new id. One unit: a write
  // that fails leaves nothing of the task, inside a caller's transaction
  // too, and that transaction goes on. Throws SqlError.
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
  // The history value updateTask writes for a change of a title or note
  // from `from` to `to`, with both texts. Pure, any thread; takes as long
  // as the diff of the two (tens of milliseconds for a megabyte).
  static PreparedHistoryPatch prepareHistoryPatch(std::optional<std::string> from, std::string to);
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
  // The live tasks whose parent row is removed, by id; empty when none.
  std::vector<TaskRow> getLiveTasksUnderRemovedParents();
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
  // Imports in several transactions  (qiv_database_import.cpp)
  // =====================================================================

  // An import too large for one transaction (a vault) writes its tasks in
  // bounded transactions between these calls. While one is under way a
  // marker in the file names every row it has written, and the local
  // history written since it began is held back from sync; a store opened
  // with the marker still there (the program died mid-way, or a failed
  // import could not be taken back) removes those rows, so an import is
  // kept whole or not at all. One import at a time.
  //
  // beginTaskImport sets the marker, discarding an unfinished import's
  // rows first. writeImportPart runs `write` in one transaction and names
  // in the marker, in that transaction, every task, time record and history
  // row it creates; when `write` answers true (it wrote the import's last
  // rows) it drops the marker instead: the import is kept. Throws
  // StateError without a marker, and what `write` throws.
  // finishTaskImport drops the marker.
  void beginTaskImport();
  void writeImportPart(const std::function<bool()>& write);
  void finishTaskImport();
  // Removes what an unfinished import wrote (see above) and its marker, in
  // one transaction: its tasks with their time records and history, but
  // not a task changed or built on since (by a change the import did not
  // write, a time record or attachment of its own, a child from elsewhere),
  // nor the imported tasks above one. Answers the number of tasks removed;
  // 0 without a marker. Throws what the store throws, the marker kept.
  // Also run when the store opens, where a failure leaves the marker for a
  // later opening (see unfinishedImportLeft).
  std::int64_t discardUnfinishedImport();
  // Why the discard at opening could not run (the engine's text), while
  // the marker it left is still there; none otherwise.
  std::optional<std::string> unfinishedImportLeft();

  // =====================================================================
  // Time records  (qiv_database_timeline.cpp)
  // =====================================================================

  // Time records are the rows of `timeline`. start_time and end_time are
  // stored and compared exactly as the caller gives them (local callers
  // pass UTC ISO text ending in "Z"); the store never parses them. Every
  // local change appends per-field rows to `history_timeline` with
  // is_remote 0, which sync sends; a change with a `remoteTimestamp` (text
  // from another device, stored through normalizeIso) carries that time
  // and is_remote 1, so it is never sent back. A bad remoteTimestamp
  // throws InvalidDataError before anything is written. Each write below
  // is one unit: its own transaction, or a savepoint inside the caller's,
  // so a failing history row leaves the row change undone too.

  struct NewTimeRecord {
    std::int64_t taskId = 0;
    std::string startTime;
    std::string worldId;                 // a fresh UUID v4 made by the caller
    std::optional<std::string> endTime;  // none: the record runs
  };
  // Inserts a live record stamped now, with history "taskId", "startTime"
  // and, when an end is given, "endTime" (no old values). Answers its id.
  std::int64_t createTimeRecord(const NewTimeRecord& record);

  struct TimelineHistoryOptions {
    std::optional<std::string> oldValue;
    std::optional<std::string> timestamp;  // ISO 8601, normalised; none: now
    bool isRemote = false;
  };
  // Appends one `history_timeline` row for record `timelineId`, copying
  // the record's world id ('' when the record does not exist). Answers the
  // history row's id. A bad options.timestamp throws InvalidDataError.
  std::int64_t insertTimelineHistory(std::string_view field, std::optional<std::string> newValue,
                                     std::int64_t timelineId, const TimelineHistoryOptions& options);
  std::int64_t insertTimelineHistory(std::string_view field, std::optional<std::string> newValue,
                                     std::int64_t timelineId) {
    return insertTimelineHistory(field, std::move(newValue), timelineId, TimelineHistoryOptions{});
  }

  // The record with that id / world id, removed or not; nullopt if none.
  std::optional<TimelineEntry> getTimeRecordById(std::int64_t id);
  std::optional<TimelineEntry> getTimeRecordByWorldId(std::string_view worldId);

  struct TimeRecordUpdate {
    std::optional<std::string> startTime;
    std::optional<std::string> endTime;  // an end time is never cleared
    std::optional<std::string> remoteTimestamp;
  };
  // Writes the given times and restamps the record (even when nothing
  // else changes); appends "startTime" / "endTime" history only for texts
  // that differ from the stored ones. False, writing nothing, when no
  // record has that id (removed records are changed like live ones).
  bool updateTimeRecord(std::int64_t id, const TimeRecordUpdate& update);

  // Marks the record removed and restamps it, whatever its state, and
  // appends history "removed" ("0" -> "1"); a second delete appends
  // another. False when no record has that id.
  bool deleteTimeRecord(std::int64_t id, std::optional<std::string> remoteTimestamp = std::nullopt);

  // The task's live records, start_time ascending (text order).
  std::vector<TimelineEntry> getTimelineForTask(std::int64_t taskId);
  // The live record without an end time that started last (greatest
  // start_time text); nullopt when none runs. The task is not checked.
  std::optional<TimelineEntry> getActiveTimeRecord();
  // The time of the newest change made on this device (the greatest
  // timestamp of local history rows of tasks, attachments and time
  // records), as stored text; nullopt when there is none.
  std::optional<std::string> getNewestLocalChangeTime();
  // Every record, removed ones included, in no particular order.
  std::vector<TimelineEntry> getAllTimelineRows();
  // Calls `visit` with the task id, start and end text (none while
  // running) of every live record, in no particular order; the texts are
  // valid during the call only. For readers of many tasks' records at once
  // (time reports): one pass, no row copies. Exceptions from `visit` end
  // the pass and propagate.
  void visitLiveTimeSpans(
      const std::function<void(std::int64_t taskId, std::string_view start, std::optional<std::string_view> end)>&
          visit);
  // The newest history row of that record and field (timestamp, then id,
  // descending; local and remote rows alike); nullopt when none.
  std::optional<HistoryTimelineData> getLatestTimelineHistoryForField(std::int64_t timelineId,
                                                                      std::string_view field);

  struct RemoteTimeRecord {
    std::string remoteTimestamp;
    std::string startTime;
    std::int64_t taskId = 0;
    std::string worldId;
  };
  // Inserts a bare running record made on another device, stamped with
  // the normalised remote time; no history (sync then applies its fields
  // through updateTimeRecord / deleteTimeRecord). Answers its id.
  std::int64_t createTimeRecordFromRemote(const RemoteTimeRecord& record);

  // =====================================================================
  // Attachments  (qiv_database_files.cpp)
  // =====================================================================

  // Attachments are the rows of `file`, bytes inline. content_hash is the
  // blobId of the bytes at every local write of content; history never
  // holds bytes but blob references ("blob:" + hash). A row whose content
  // is absent and whose hash is not '' is pending: its bytes are expected
  // from sync. Local and remote changes, remoteTimestamp and history
  // follow the rules of the time records above; every write of a row and
  // its history is one unit (own transaction or savepoint).

  // The content hash of `bytes`: SHA-256 as 64 lower-case hex digits.
  static std::string blobId(std::span<const std::uint8_t> bytes);

  struct NewAttachment {
    std::vector<std::uint8_t> content;
    std::string filename;
    std::int64_t orderId = 0;
    std::int64_t taskId = 0;
    std::string worldId;  // a fresh UUID v4 made by the caller
  };
  // Inserts a live row with its bytes and hash, stamped now, with history
  // "filename", "content" (its blob reference) and "orderId". Answers its id.
  std::int64_t createAttachment(const NewAttachment& attachment);

  struct FileHistoryOptions {
    std::optional<std::string> oldValue;
    std::optional<std::string> timestamp;  // ISO 8601, normalised; none: now
    bool isRemote = false;
  };
  // Appends one `history_file` row for attachment `fileId`, copying its
  // world id ('' when the row does not exist). Answers the history row's
  // id. A bad options.timestamp throws InvalidDataError.
  std::int64_t insertFileHistory(std::string_view field, std::int64_t fileId, std::optional<std::string> newValue,
                                 const FileHistoryOptions& options);
  std::int64_t insertFileHistory(std::string_view field, std::int64_t fileId, std::optional<std::string> newValue) {
    return insertFileHistory(field, fileId, std::move(newValue), FileHistoryOptions{});
  }

  // The row with that world id / id, bytes included, removed or not;
  // nullopt if none.
  std::optional<FileEntry> getAttachmentByWorldId(std::string_view worldId);
  std::optional<FileEntry> getAttachmentWithContent(std::int64_t id);
  // The task's live rows, order_id ascending then id, bytes included.
  std::vector<FileEntry> getAttachmentsForTask(std::int64_t taskId);

  // A `file` row without its bytes, for lists.
  struct FileSummaryRow {
    std::int64_t id = 0;
    std::int64_t taskId = 0;
    std::string worldId;
    std::string filename;
    std::optional<std::int64_t> contentSize;  // none while the bytes are absent
    std::string contentHash;
    std::int64_t orderId = 0;
    std::string timestamp;
    std::int64_t removed = 0;
    friend bool operator==(const FileSummaryRow&, const FileSummaryRow&) = default;
  };
  // The same rows as getAttachmentsForTask without their bytes, which are
  // never loaded: what lists should use.
  std::vector<FileSummaryRow> getAttachmentSummariesForTask(std::int64_t taskId);
  // The number of the task's live rows; 0 when none.
  std::int64_t getAttachmentCount(std::int64_t taskId);

  struct AttachmentLabel {
    std::string filename;  // '' when the row holds none
    std::int64_t taskId = 0;
    friend bool operator==(const AttachmentLabel&, const AttachmentLabel&) = default;
  };
  // Name and task of the row with that id, removed or not; nullopt if none.
  std::optional<AttachmentLabel> getAttachmentLabel(std::int64_t id);
  // Every row, removed ones included, bytes included.
  std::vector<FileEntry> getAllFileRows();

  struct AttachmentUpdate {
    std::optional<std::string> filename;
    std::optional<std::int64_t> orderId;
    std::optional<std::string> remoteTimestamp;
  };
  // Writes the given name and order and restamps the row; history
  // "filename" / "orderId" only for values that differ from the stored
  // ones. False, writing nothing, when no row has that id.
  bool updateAttachment(std::int64_t id, const AttachmentUpdate& update);
  // Replaces the bytes and hash and restamps the row (equal bytes are not
  // looked for); history "content": the new blob reference, old value the
  // row's prior reference (none for a row that had neither bytes nor
  // hash). False when no row has that id.
  bool updateAttachmentContent(std::int64_t id, std::span<const std::uint8_t> content,
                               std::optional<std::string> remoteTimestamp = std::nullopt);
  // Marks the row removed and restamps it, whatever its state; history
  // "removed" ("0" -> "1"). False when no row has that id.
  bool deleteAttachment(std::int64_t id, std::optional<std::string> remoteTimestamp = std::nullopt);
  // Applies a remote undelete: removed = 0, the remote stamp, history
  // "removed" ("1" -> "0") with is_remote 1. False when no row has that id.
  bool undeleteAttachment(std::int64_t id, std::string_view remoteTimestamp);
  // Applies a remote content change whose bytes no local row holds: drops
  // the bytes, stores `contentHash`, the remote stamp, and history
  // "content" with is_remote 1. False when no row has that id.
  bool markAttachmentPendingBlob(std::int64_t id, std::string_view contentHash, std::string_view remoteTimestamp);

  struct RemoteAttachment {
    std::string remoteTimestamp;
    std::int64_t taskId = 0;
    std::string worldId;
  };
  // Inserts a bare row made on another device (no name, bytes or hash,
  // order 0), stamped with the normalised remote time; no history.
  // Answers its id.
  std::int64_t createAttachmentFromRemote(const RemoteAttachment& attachment);
  // The newest history row of that attachment and field (timestamp, then
  // id, descending); nullopt when none.
  std::optional<HistoryFileData> getLatestFileHistoryForField(std::int64_t fileId, std::string_view field);

  // The bytes of some row, removed ones included, whose hash is `hash`
  // and that holds bytes; nullopt when none or `hash` is empty.
  std::optional<std::vector<std::uint8_t>> findBlobLocally(std::string_view hash);
  // The distinct hashes of live pending rows, ascending.
  std::vector<std::string> missingBlobHashes();
  // Stores `content` in every live pending row whose hash is `hash` and
  // answers how many; no restamp, no history (only the bytes arrived).
  // Throws std::invalid_argument "Content does not hash to <hash>" when
  // blobId(content) is not `hash`, writing nothing.
  std::int64_t fillBlob(std::string_view hash, std::span<const std::uint8_t> content);
  // The same for `length` bytes read from `source` in slices, so the whole
  // content never sits in memory: written into the rows inside one
  // transaction while being hashed, and rolled back when `source` gives a
  // different number of bytes (std::runtime_error), its finish() throws
  // (that error), or the bytes do not hash to `hash` (the error above).
  // With no row waiting the bytes are still read and checked.
  std::int64_t fillBlobFrom(std::string_view hash, std::int64_t length, BlobByteSource& source);
  // Up to `length` bytes of the live row with that world id, from the
  // zero-based `offset`: shorter at the end, empty from or past the end,
  // empty for a length below 1 (without a query). nullopt when no live
  // row has that world id or its bytes are absent. Throws
  // std::invalid_argument for a negative offset.
  std::optional<std::vector<std::uint8_t>> readAttachmentSlice(std::string_view worldId, std::int64_t offset,
                                                               std::int64_t length);
  // The byte length of the live row with that world id; nullopt when
  // there is none or its bytes are absent.
  std::optional<std::int64_t> getAttachmentSize(std::string_view worldId);

  // =====================================================================
  // Sync bookkeeping  (qiv_database_sync.cpp)
  // =====================================================================

  // What the sync engine and the peer server keep between runs. A packet is
  // identified by its origin device id and its counter (1 for the first
  // packet of an origin). Its payload hash is the lower-case hexadecimal
  // SHA-256 of the stored payload; packets of old files may have ''. The
  // held counter of an origin is the greater of its highest stored counter
  // and its baseline counter (property "sync_v2_baseline": the counters up
  // to which a full-state snapshot has been adopted).

  // Appends a `syncs` row with `status` (1 success, 0 failure) and now.
  void insertSync(std::int64_t status);

  // Stores the packet when `counter` is the held counter of its origin
  // plus 1 (stored); else writes nothing and answers conflict when a packet
  // with a different, non-empty payload hash is stored at that counter,
  // duplicate when the counter is held otherwise (so for every counter of
  // 0 or below), gap when it lies further ahead. Decides and inserts in one
  // unit (a savepoint inside a caller's transaction).
  SyncPacketStoreResult storeSyncPacket(std::string_view originDeviceId, std::int64_t counter,
                                        std::span<const std::uint8_t> payload);
  // The payload hash of the packet stored at (`originDeviceId`, `counter`);
  // nullopt when none is stored there.
  std::optional<std::string> syncPacketHashAt(std::string_view originDeviceId, std::int64_t counter);
  // Counter to payload hash of the origin's stored packets with
  // from <= counter <= to; packets without a hash are left out. Empty, and
  // no query, when to < from.
  std::map<std::int64_t, std::string> syncPacketHashes(std::string_view originDeviceId, std::int64_t from,
                                                       std::int64_t to);
  // Payload bytes and count of every stored packet.
  SyncPacketStorage syncPacketStorage();
  // The held counter of the origin; 0 when it has neither packets nor a
  // baseline entry.
  std::int64_t maxSyncCounterFor(std::string_view originDeviceId);
  // The origin's highest stored counter, baseline ignored; 0 when none.
  std::int64_t maxStoredSyncCounterFor(std::string_view originDeviceId);
  // This device's vector: per origin the highest stored counter (origins
  // with packets first, ascending by id), raised to the baseline counter
  // where that is higher; origins known only from the baseline follow in
  // the baseline's order.
  SyncVector getSyncVector();
  // The baseline as stored. An absent, empty or damaged text (not JSON, not
  // an object) is an empty vector; members whose value is not an integer
  // are skipped.
  SyncVector getSyncBaselineVector();
  // Raises each baseline entry to the counter of `vector` where that is
  // higher or the entry is missing (new origins go last); stores the whole
  // baseline as compact JSON when anything rose, else writes nothing.
  // Entries never go down.
  void mergeSyncBaselineVector(const SyncVector& vector);
  // The origin's stored packets with a counter above `counter`, ascending,
  // at most `limit` of them when one is given (a limit of 0 or below gives
  // none).
  std::vector<SyncPacketRow> getSyncPacketsAbove(std::string_view originDeviceId, std::int64_t counter,
                                                 std::optional<std::int64_t> limit = std::nullopt);
  // The stored packets a peer with vector `peer` lacks, at most `limit`:
  // origin by origin in the order of getSyncVector(), each origin's packets
  // above the peer's counter (0 when the peer has none) ascending.
  std::vector<SyncPacketRow> getSyncPacketsAboveVector(const SyncVector& peer, std::int64_t limit);
  // Deletes the origin's packets with a counter at or below `counter` and
  // answers their payload bytes and count; zeros, and no query, for a
  // counter of 0 or below. One unit.
  SyncPacketStorage deleteSyncPacketsUpTo(std::string_view originDeviceId, std::int64_t counter);
  // Deletes the origin's packets with a counter at or above `counter`;
  // answers how many. One unit.
  std::int64_t deleteSyncPacketsFrom(std::string_view originDeviceId, std::int64_t counter);

  // Records that own packet `counter` covered the task history up to
  // `taskHistoryId`, replacing an earlier row of that counter.
  void insertSyncPushLog(std::int64_t counter, std::int64_t taskHistoryId);
  // The task history id of the row with the greatest counter at or below
  // `counter`; nullopt when every logged counter is above it.
  std::optional<std::int64_t> getPushLogTaskHidAtOrBelow(std::int64_t counter);
  // Deletes every push log row.
  void clearSyncPushLog();

  // Records `change` as the orphan of its (entity type, world id, field),
  // its timestamp normalised (normalizeIso), unless the orphan stored there
  // is not older than the change. A replaced orphan keeps its first_seen; a
  // new one gets now. Reads and writes in one unit. Throws
  // InvalidDataError when the change's timestamp does not parse.
  void upsertSyncOrphan(const SyncOrphanChange& change);
  // Every orphan, by timestamp text ascending.
  std::vector<SyncOrphanRow> getAllSyncOrphans();
  // Deletes the orphan of that key, if any.
  void deleteSyncOrphan(std::string_view entityType, std::string_view worldId, std::string_view field);
  // Deletes the orphans whose first_seen text is below `cutoff` (a
  // timestamp text); answers how many.
  std::int64_t purgeSyncOrphansBefore(std::string_view cutoff);

  // Stores the download state of blob `hash` with updated_at = now,
  // replacing an earlier one.
  void saveBlobFetch(std::string_view hash, std::span<const std::uint8_t> received,
                     std::optional<std::int64_t> total);
  // The download state of `hash`; nullopt when there is none, or when it
  // was saved more than 24 hours ago (or carries an unreadable time), in
  // which case it is deleted.
  std::optional<BlobFetchState> getBlobFetch(std::string_view hash);
  // Deletes the download state of `hash`, if any.
  void clearBlobFetch(std::string_view hash);
  // The same in parts, for states of many slices: dropBlobFetch deletes
  // the state itself (it is gone for every reader at once), and each
  // deleteDroppedBlobFetchSlices then deletes up to `limit` of its slices,
  // only while no state for `hash` exists again, answering how many.
  void dropBlobFetch(std::string_view hash);
  std::int64_t deleteDroppedBlobFetchSlices(std::string_view hash, std::int64_t limit);
  // The slice-wise forms for large downloads. appendBlobFetch stores the
  // `length` bytes read from `source` as the state's bytes from `offset` on
  // and sets its total and updated_at: an offset of 0 starts the state
  // afresh, any other must be where the stored bytes end (false, storing
  // nothing, otherwise: the state went or changed meanwhile). Only the new
  // bytes are written, so a checkpoint costs what arrived since the last one. Throws std::runtime_error, storing nothing,
  // when the source gives another number of bytes. getBlobFetchInfo answers
  // the received length and total under the rules of getBlobFetch without
  // reading the bytes; readBlobFetch hands the received bytes to `sink`
  // slice by slice (nothing when there is no state).
  struct BlobFetchInfo {
    std::int64_t received = 0;
    std::optional<std::int64_t> total;
    friend bool operator==(const BlobFetchInfo&, const BlobFetchInfo&) = default;
  };
  bool appendBlobFetch(std::string_view hash, std::int64_t offset, std::int64_t length,
                       std::optional<std::int64_t> total, BlobByteSource& source);
  std::optional<BlobFetchInfo> getBlobFetchInfo(std::string_view hash);
  void readBlobFetch(std::string_view hash, const std::function<void(std::span<const std::uint8_t>)>& sink);
  // The held bytes from `from` on, at most `maxBytes` of them, so a large
  // state can be read back in parts with the main loop running between
  // them; answers how many were handed to `sink` (0 past the end or with
  // no state). Throws std::invalid_argument for a negative argument.
  std::int64_t readBlobFetch(std::string_view hash, std::int64_t from, std::int64_t maxBytes,
                             const std::function<void(std::span<const std::uint8_t>)>& sink);

  // Local history for packaging (HistoryService): the rows of the three
  // history tables with an id above the table's given id that this device
  // wrote itself (is_remote = 0), as entries: the task rows by id, then the
  // attachment rows, then the time-record rows; no limit. An empty world
  // id comes back as none. With `HistoryValues::presence` the old and new
  // values come back only as present (an empty text) or absent: the engine
  // then neither reads nor copies the texts. Throws InvalidDataError for a
  // row whose time does not parse.
  std::vector<domain::HistoryEntry> getLocalHistoryAfterIds(std::int64_t taskAfterId, std::int64_t fileAfterId,
                                                            std::int64_t timelineAfterId,
                                                            HistoryValues values = HistoryValues::full);
  // Whether any of the three tables holds such a row: one query that stops
  // at the first row (it runs after every write).
  bool hasLocalHistoryAfterIds(std::int64_t taskAfterId, std::int64_t fileAfterId, std::int64_t timelineAfterId);

  // =====================================================================
  // Sync journal  (qiv_database_sync_log.cpp)
  // =====================================================================

  // Storage of the sync journal: runs (sync_log_runs) and their events
  // (sync_log_events). What to record is the journal's business; these
  // only keep and answer.

  // Opens a run started now, outcome "running", counts "{}"; answers its id.
  std::int64_t startSyncLogRun(std::string_view trigger, std::optional<std::string> remote,
                               std::string_view deviceId);
  // Writes the run's counts, and what `update` gives; answers the number
  // of runs changed (0 for an unknown id).
  std::int64_t updateSyncLogRun(std::int64_t id, std::string_view countsJson, const SyncLogRunUpdate& update = {});
  // Appends `events` in order, all or none. An empty list writes nothing.
  void insertSyncLogEvents(std::span<const SyncLogEventsCompanion> events);
  // The newest 200 runs, by id descending.
  std::vector<SyncLogRunRow> getSyncLogRuns();
  // The events with level >= minLevel, of the run and direction when given.
  // A non-empty trimmed search must also match: kind, message, world_id,
  // field, origin_device, value_preview or detail_json contains it, or
  // packet_hash or value_hash begins with it (LIKE: ASCII case ignored, '%'
  // and '_' act as wildcards), or world_id is one of query.worldIds. By run
  // id descending, then seq ascending; at most 5000.
  std::vector<SyncLogEventRow> getSyncLogEvents(const SyncLogEventQuery& query);
  // A readable label per world id that names a task (its title), an
  // attachment (its file name) or a time record ("Time on \"<task title>\""),
  // removed rows included; ids that name nothing have no entry. A later
  // match replaces an earlier one, in the order tasks, attachments, time
  // records. Asks in chunks of 500 ids; an empty set asks nothing.
  std::map<std::string, std::string> syncLogLabels(const std::set<std::string>& worldIds);
  // Deletes the runs started before `cutoff` (a timestamp text) and all but
  // the newest 200 runs, with their events, in one unit; answers the number
  // of runs deleted.
  std::int64_t pruneSyncLog(std::string_view cutoff);
  // Marks "interrupted" every run still open ("running", no finished_at)
  // whose id is not in `liveRunIds`; finished_at stays absent. Answers the
  // number of runs changed.
  std::int64_t closeAbandonedSyncLogRuns(const std::set<std::int64_t>& liveRunIds);
  // Deletes every event and every run, in one unit.
  void clearSyncLog();

  // =====================================================================
  // Upgrades and compaction  (qiv_database_maintenance.cpp)
  // =====================================================================
  // The opening sequence runs the schema upgrade itself (migration.h);
  // these are the parts of it that the compaction command runs again. Each
  // works in bounded slices, committing slice by slice (nested units inside
  // a caller's transaction), and throws SqlError when a statement fails.

  // Empties the old value of every "title" and "content" history row that
  // holds a full old text although an earlier row of the same task and
  // field exists and its new value is a patch: the shape updateTask writes.
  void compactTaskHistoryOldValues();
  // Replaces the Base64 attachment bytes that older files kept in
  // history_file "content" rows by blob references ("blob:" + SHA-256 hex
  // of the decoded bytes); texts that are not Base64 stay as they are.
  // Answers the number of rows rewritten (0 when nothing was left to do).
  std::int64_t compactFileHistoryContent();
  // Fills the payload hash of sync packets stored without one. Answers the
  // number of packets hashed.
  std::int64_t backfillSyncPacketHashes();
  // Fills the content hash of attachments with bytes but without a hash,
  // hashing large contents one slice at a time. Answers the rows hashed.
  std::int64_t backfillFileContentHashes();
  // Drops the bytes of removed attachments whose content hash no live
  // attachment shares; the hash stays, so the bytes can be fetched again
  // when the attachment is restored. Only for the sync engine, once the
  // relay holds every local change. Answers the number of rows released.
  std::int64_t collectRemovedBlobs();
  // Rewrites the file without its free pages ("VACUUM"). Blocks for the
  // whole rewrite. Throws StateError inside transaction().
  void vacuum();

 private:
  // The first history ids an unfinished import may have written, per
  // table; the largest value when none is under way.
  struct ImportHistoryCeiling {
    std::int64_t historyTask = std::numeric_limits<std::int64_t>::max();
    std::int64_t historyTimeline = std::numeric_limits<std::int64_t>::max();
  };
  ImportHistoryCeiling importHistoryCeiling();

  friend class QivDatabaseInternals;

  QivDatabase(std::string path, std::optional<std::string> password);
  void setUp(SqlConnection& connection);

  // Fixed after construction.
  SqlConnection connection_;
  QivSchema schema_;

  std::string keyText_;  // wiped once the file is keyed
  bool engineRefused_ = false;
  bool readOnly_ = false;  // the engine could open the file for reading only
  bool folderReadOnly_ = false;  // the file's folder refused a new file
  bool openingFailed_ = false;  // the first statement failed; the cause stays recorded
  AccessFailure lastAccessFailure_ = AccessFailure::None;
  std::string lastAccessFailureMessage_;
  std::optional<std::string> openingDiscardFailure_;  // why the discard at opening failed
  std::function<Instant()> clock_;  // empty: the system clock
  std::string lastAccessFailureWords_;
};

}  // namespace qiv
