// Writes the open database as a Markdown vault folder: one note per task in
// a folder tree, time records as text files, images in their own folder.
//
// Main loop only. Made over the open store for one export; the store
// outlives it. The vault subsystem supplies the writer; a build without it
// answers every export with a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

class QivDatabase;

struct ObsidianExportResult {
  bool success = false;
  std::int64_t notesWritten = 0;
  std::int64_t timelinesWritten = 0;
  std::int64_t imagesWritten = 0;
  // "Export failed: " and the cause when `success` is false; else none.
  std::optional<std::string> error;
};

class ObsidianExportService {
 public:
  explicit ObsidianExportService(QivDatabase& database);
  virtual ~ObsidianExportService();

  // Writes the vault into `folder`. Never throws: a failure answers
  // success false, counts 0 and the error text.
  [[nodiscard]] virtual Task<ObsidianExportResult> exportVault(std::string folder);

 protected:
  QivDatabase& database_;
};

}  // namespace qiv
