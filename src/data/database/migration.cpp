#include "data/database/migration.h"

#include <span>
#include <string>

#include "data/database/sql_error.h"

namespace qiv {
namespace {

// Upgrade steps from older versions, in order. Empty until upgrades land:
// add the steps here and lower kOldestUpgradableVersion to match.
constexpr std::span<const UpgradeStep> kUpgradeSteps{};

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

const std::int64_t kOldestUpgradableVersion = kSchemaVersion;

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
    if (version > kSchemaVersion) {
      throw StateError("The database has schema version " + std::to_string(version) +
                       ", newer than this program understands (" + std::to_string(kSchemaVersion) + ")");
    }
    if (version < kOldestUpgradableVersion) {
      throw StateError("The database has schema version " + std::to_string(version) +
                       ", which this program cannot upgrade (it needs " + std::to_string(kSchemaVersion) + ")");
    }
    for (const UpgradeStep& step : kUpgradeSteps) {
      if (step.applies(version)) step.run(connection, schema);
    }
    connection.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  }
  connection.execute("PRAGMA foreign_keys = ON");
}

}  // namespace qiv
