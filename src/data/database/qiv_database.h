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
  NewerVersion,              // written by a newer qiv (schema version above this build's); left untouched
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
