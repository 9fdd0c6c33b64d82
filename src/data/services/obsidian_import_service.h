// Reads a folder tree of Markdown notes (a vault as ObsidianExportService
// writes it, or any tree of ".md" files) into the open database as new
// top-level tasks with their children and time records. A folder's own
// note is the note of its name inside it, else the one beside it; every
// other note is a task of its own.
//
// Main loop only. Made over the open store for one import; the store
// outlives it. The whole tree is read and converted first, yielding to the
// main loop between notes; then everything is written in one synchronous
// store transaction, so a failure leaves the store as it was. Nothing on
// disk is changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

  // Called as notes are read and before they are stored; none by default.
  void setProgressListener(VaultProgressListener listener) { progress_ = std::move(listener); }

  // Imports the vault at `folder`. Resumes on the main loop. Never throws;
  // see ObsidianImportResult.
  [[nodiscard]] virtual Task<ObsidianImportResult> importVault(std::string folder);

 protected:
  QivDatabase& database_;
  std::function<std::string()> newWorldId_;

 private:
  // One task to create, read from a note, a folder or both.
  struct ParsedNote {
    std::string title;
    std::optional<std::string> body;  // HTML
    std::vector<vault::ParsedTimeRecord> records;
    std::vector<ParsedNote> children;
  };
  struct ReadState {
    std::set<std::pair<std::uintmax_t, std::uintmax_t>> seenFolders;  // device, inode
    std::vector<std::string> skipped;
    std::int64_t notesRead = 0;
    std::int64_t lastYield = 0;  // monotonic microseconds
  };
  struct Counts {
    std::int64_t tasks = 0;
    std::int64_t timeRecords = 0;
  };

  Task<std::vector<ParsedNote>> importDirectory(std::string folder, bool isRoot, ReadState& state);
  // The text of a file, or none (with a line in `state.skipped`) when it is
  // too large or not UTF-8 text. Throws std::runtime_error when it cannot
  // be read.
  static std::optional<std::string> readTextFile(const std::string& path, ReadState& state);
  Task<void> noteRead(ReadState& state);
  void store(const std::vector<ParsedNote>& notes, std::optional<std::int64_t> parentId, std::int64_t firstOrder,
             Counts& counts);

  VaultProgressListener progress_;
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
