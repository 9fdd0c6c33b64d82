// Brings a freshly opened file to the schema version of this build. Runs
// inside the store's opening sequence, after keying. Main loop only.
#pragma once

#include <cstdint>

#include "data/database/schema.h"
#include "data/database/sql_connection.h"

namespace qiv {

// One upgrade step: runs when `applies(fromVersion)` holds, in list order.
// Steps create tables from the same declarations as a new file, add
// missing columns and back-fill; each must be safe to run on a file that
// already has what it creates.
struct UpgradeStep {
  int number;
  bool (*applies)(std::int64_t fromVersion);
  void (*run)(SqlConnection& connection, QivSchema& schema);
};

// The oldest version the upgrade steps can start from. Files between it and
// kSchemaVersion are upgraded; older ones are refused.
extern const std::int64_t kOldestUpgradableVersion;

// The opening step of the schema:
//  - user_version 0 and no tables: creates every table and index in one
//    transaction, inserts the property "version" = "0" and stores
//    kSchemaVersion in user_version;
//  - kSchemaVersion: nothing;
//  - an upgradable older version: runs the upgrade steps, then stores
//    kSchemaVersion;
//  - anything else (0 with tables in the file, below the oldest
//    upgradable, above kSchemaVersion): throws StateError saying why.
// Then runs "PRAGMA foreign_keys = ON". Throws SqlError when a statement
// fails (the first read of an encrypted file with a wrong key fails here).
void runMigration(SqlConnection& connection, QivSchema& schema);

}  // namespace qiv
