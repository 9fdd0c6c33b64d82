// Reads a folder tree of Markdown notes (a vault as ObsidianExportService
// writes it, or any tree of ".md" files) into the open database as new
// top-level tasks with their children and time records. A folder's own
// note is the note of its name inside it, else the one beside it; every
// other note is a task of its own.
//
// Main loop only. Made over the open store for one import; the store
// outlives it. The folders are listed first, on a worker thread; then the
// tasks are written in short transactions with a turn of the loop between
// them, under the store's import marker (QivDatabase::beginTaskImport), so
// that a failure, or a crash at any point, leaves the store without any of
// it, while worker threads read and convert the next notes. The workers
// only read files; the store stays on the main loop. Nothing on disk is
// changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "data/services/vault/vault_progress.h"
#include "data/services/vault/vault_time_file.h"

namespace qiv {

class QivDatabase;

struct ObsidianImportResult {
  bool success = false;
  std::int64_t tasks = 0;        // tasks created
  std::int64_t timeRecords = 0;  // time records created
  // "Directory does not exist: " and the path, or "Import failed: " and
  // the cause, when `success` is false; else none.
  std::optional<std::string> error;
  // One readable line per file or folder left out of a successful import
  // (too large, not UTF-8 text, a folder reached a second time through a
  // link, a time-record file whose note was not imported), in the order met.
  std::vector<std::string> skipped;
};

class ObsidianImportService {
 public:
  // Note and time-record files larger than this are left out.
  static constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

  // `newWorldId` answers a fresh UUID version 4 text per call.
  ObsidianImportService(QivDatabase& database, std::function<std::string()> newWorldId);
  virtual ~ObsidianImportService();

  // How long one store transaction may take, its commit included (the
  // default keeps each well inside a frame); zero writes one task per
  // transaction.
  void setStoreSliceForTesting(std::chrono::microseconds slice) { storeSlice_ = slice; }

  // Called as the folders are listed and as the tasks are stored; none by
  // default.
  void setProgressListener(VaultProgressListener listener) { progress_ = std::move(listener); }

  // Imports the vault at `folder`. Resumes on the main loop. Never throws;
  // see ObsidianImportResult.
  [[nodiscard]] virtual Task<ObsidianImportResult> importVault(std::string folder);

 protected:
  QivDatabase& database_;
  std::function<std::string()> newWorldId_;

 private:
  struct Counts {
    std::int64_t tasks = 0;
    std::int64_t timeRecords = 0;
  };

  // Walks `folder` and writes its tasks after the live top-level ones, in
  // bounded transactions across loop turns, while worker threads read and
  // convert the notes a little ahead of the writes. Adds the lines of what
  // was left out to `skipped`, in the order of the walk. Throws
  // std::runtime_error when a file or folder cannot be read, and what the
  // store throws, having removed what it wrote.
  Task<void> storeAll(std::string folder, Counts& counts, std::vector<std::string>& skipped);

  VaultProgressListener progress_;
  // Each write transaction, commit included, ends after about this long;
  // the frame's budget is 50 ms.
  std::chrono::microseconds storeSlice_{30'000};
};

namespace vault {

// A note read from a file: the title of its "# " line (else `fileTitle`)
// and its body as HTML, none when it has no body.
struct ParsedMd {
  std::string title;
  std::optional<std::string> body;
  friend bool operator==(const ParsedMd&, const ParsedMd&) = default;
};
ParsedMd parseMdFile(std::string_view text, std::string_view fileTitle);

}  // namespace vault

}  // namespace qiv
