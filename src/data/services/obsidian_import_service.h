// Reads a Markdown vault folder into the open database as new tasks with
// their time records, all in one store transaction.
//
// Main loop only. Made over the open store for one import; the store
// outlives it. The vault subsystem supplies the reader; a build without it
// answers every import with a failure and writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

class QivDatabase;

struct ObsidianImportResult {
  bool success = false;
  std::int64_t tasksImported = 0;
  std::int64_t timeRecordsImported = 0;
  // "Directory does not exist: " and the path, or "Import failed: " and
  // the cause, when `success` is false; else none.
  std::optional<std::string> error;
};

class ObsidianImportService {
 public:
  // `newWorldId` answers a fresh UUID version 4 text per call.
  ObsidianImportService(QivDatabase& database, std::function<std::string()> newWorldId);
  virtual ~ObsidianImportService();

  // Imports the vault at `folder`. Never throws; see ObsidianImportResult.
  [[nodiscard]] virtual Task<ObsidianImportResult> importVault(std::string folder);

 protected:
  QivDatabase& database_;
  std::function<std::string()> newWorldId_;
};

}  // namespace qiv
