// Brings a freshly opened file to the schema version of this build, and the
// maintenance operations that the upgrade shares with the compaction
// command. Runs inside the store's opening sequence, after keying. Main loop
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/database/schema.h"
#include "data/database/sql_connection.h"
#include "data/database/sql_error.h"

namespace qiv {

// One upgrade step: runs when `applies(fromVersion)` holds, in list order.
// Steps create tables from the same declarations as a new file, add
// missing columns and back-fill. All steps of one upgrade run in one
// transaction, so a step may assume it runs on a file that no earlier,
// interrupted upgrade has touched; each still checks for what it creates.
struct UpgradeStep {
  int number;
  bool (*applies)(std::int64_t fromVersion);
  void (*run)(SqlConnection& connection, QivSchema& schema);
};

// The oldest version the upgrade steps can start from. Files between it and
// kSchemaVersion are upgraded; older ones are refused.
extern const std::int64_t kOldestUpgradableVersion;

// The file was written by a newer build: its schema version is above
// kSchemaVersion. Nothing was written to it.
class NewerSchemaVersionError : public StateError {
 public:
  explicit NewerSchemaVersionError(std::int64_t version);
  std::int64_t version() const { return version_; }

 private:
  std::int64_t version_;
};

// The opening step of the schema:
//  - user_version 0 and no tables: creates every table and index in one
//    transaction, inserts the property "version" = "0" and stores
//    kSchemaVersion in user_version;
//  - kSchemaVersion: nothing;
//  - an upgradable older version: runs the upgrade steps and stores
//    kSchemaVersion, all in one transaction: an upgrade that fails or is
//    killed half-way leaves the file at its old version, and the next
//    open starts it again;
//  - above kSchemaVersion: throws NewerSchemaVersionError, the file
//    untouched;
//  - anything else (0 with tables in the file, below the oldest
//    upgradable): throws StateError saying why.
// Then, outside any transaction (where it would do nothing), runs
// "PRAGMA foreign_keys = ON". Throws SqlError when a statement fails (the
// first read of an encrypted file with a wrong key fails here).
void runMigration(SqlConnection& connection, QivSchema& schema);

// Adds `column` of `table`'s declaration to the file's table unless the
// table has it already (read from PRAGMA table_info). ALTER TABLE appends
// a column, so a column that the declaration places before others is added
// by rebuilding the table into its declaration instead: the file's schema
// text then equals a new file's. Throws SqlError.
void addColumnIfMissing(SqlConnection& connection, const TableInfo& table, std::string_view column);

// Rebuilds the file's table `table.name` into `table`'s declaration: makes
// the declared table under a scratch name, copies every declared column
// that the old table has (or has under its old name, `renamedFrom` ->
// `renamedTo`), drops the old table, renames the new one and recreates the
// old table's indexes. Row ids and the auto-increment counter are kept.
// Run inside a transaction. Throws SqlError.
void rebuildTable(SqlConnection& connection, const TableInfo& table, std::string_view renamedFrom = {},
                  std::string_view renamedTo = {});

// The maintenance operations, on one connection. QivDatabase's operations of
// the same names call them; the upgrade steps call them inside their
// transaction. Each works in bounded slices selected by key, one
// transaction (or savepoint) per slice. Throw SqlError.
namespace maintenance {

// Sets old_value to '' on every "title" and "content" row of history_task
// whose old_value is a non-empty text, whose new_value is a patch text
// ("@@ -...") and that has an earlier row of the same task and field.
void compactTaskHistoryOldValues(SqlConnection& connection);

// Replaces Base64 texts among the old and new values of history_file
// "content" rows by blob references to the SHA-256 of the decoded bytes;
// values that are not Base64 stay. Answers the number of rows rewritten.
std::int64_t compactFileHistoryContent(SqlConnection& connection);

// Fills sync_packets.payload_hash where it is ''. Answers the rows hashed.
std::int64_t backfillSyncPacketHashes(SqlConnection& connection);

// Fills file.content_hash where it is '' and the row has content, hashing
// the bytes one slice at a time. Answers the rows hashed.
std::int64_t backfillFileContentHashes(SqlConnection& connection);

// Drops the bytes of removed file rows that have a content hash, unless a
// live row has the same hash; the hash stays. Answers the rows changed.
std::int64_t collectRemovedBlobs(SqlConnection& connection);

// The blob reference ("blob:" and 64 lower-case hex digits) of the bytes
// that `value` encodes in strict standard Base64; nullopt for no value, an
// empty text, a text that already is a blob reference, and a text that is
// not Base64.
std::optional<std::string> base64ToBlobRef(const std::optional<std::string>& value);

// Called after each committed slice of a back-fill with the back-fill's
// name ("sync_packets", "file") and the rows done so far. For tests that
// interrupt an upgrade; null (the default) calls nothing.
using BackfillHook = void (*)(std::string_view backfill, std::int64_t done);
void setBackfillHookForTesting(BackfillHook hook);

}  // namespace maintenance

}  // namespace qiv
