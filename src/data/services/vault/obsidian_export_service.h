// Writes the open database as a Markdown vault folder: one note per task in
// a folder tree (a folder per task with children), a time-record file beside
// each note that has records, and the notes' images in one "_images" folder
// at the root.
//
// Main loop only. Made over the open store for one export (a second run on
// the same object starts afresh); the store outlives it. Only reads the
// store. The vault is written into a hidden folder inside the target and
// its entries moved up when complete, so a failed run leaves the target as
// it was; a target that already holds files is refused unless the caller
// allowed replacing what bears the same names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/database/tables.h"
#include "data/services/vault/vault_progress.h"

namespace qiv {

class QivDatabase;

struct ObsidianExportResult {
  bool success = false;
  std::int64_t notes = 0;      // note files written
  std::int64_t timelines = 0;  // time-record files written
  std::int64_t images = 0;     // image files written
  // "Export failed: " and the cause when `success` is false; else none.
  std::optional<std::string> error;
};

class ObsidianExportService {
 public:
  explicit ObsidianExportService(QivDatabase& database);
  virtual ~ObsidianExportService();

  // Called after each note written; none by default.
  void setProgressListener(VaultProgressListener listener) { progress_ = std::move(listener); }

  // Lets the next runs write into a folder that holds files already: a
  // file of the same name as a written one is replaced, the rest stays.
  void setReplaceSameNames(bool replace) { replaceSameNames_ = replace; }

  // The entries at the top of `folder` that an export writes anew: the
  // notes and folders of the top-level tasks, and the images folder (a
  // folder's name ends in "/"), in the order the export writes them.
  std::vector<std::string> replacedAtTop(const std::filesystem::path& folder) const;

  // Writes the vault into `folder`, made with its missing parents; the
  // folder must be missing or empty (see setReplaceSameNames). Resumes on the main loop, yielding to
  // it between notes. Never throws: a failure answers success false, counts
  // 0 and the error text, and leaves `folder` as it was.
  [[nodiscard]] virtual Task<ObsidianExportResult> exportVault(std::string folder);

 protected:
  QivDatabase& database_;

 private:
  struct Counts {
    std::int64_t notes = 0;
    std::int64_t timelines = 0;
  };

  Task<void> exportTask(TaskRow task, std::string folder, bool isLeaf, std::set<std::string>& usedNames,
                        Counts& counts);
  std::string buildMarkdown(const std::string& title, const std::optional<std::string>& content,
                            const std::string& noteFolder);
  // The link for an image source in a note in `noteFolder`, or none.
  std::optional<std::string> exportImage(const std::string& source, const std::string& noteFolder);
  Task<void> noteWritten(const Counts& counts);
  // Hands the writes queued so far to a worker thread, once the previous
  // batch is on disk; throws what the previous batch threw.
  Task<void> startWrites();
  // Waits for every queued write; throws the first failure.
  Task<void> finishWrites();

  VaultProgressListener progress_;
  bool replaceSameNames_ = false;
  std::int64_t totalNotes_ = 0;
  std::int64_t lastYield_ = 0;  // monotonic microseconds

  // State of the current run.
  std::string root_;
  std::map<std::string, std::string> exportedImages_;  // world id -> image path
  std::set<std::string> usedImageNames_;               // lower case
  std::int64_t imageCount_ = 0;
  // Folders to make and files to write, in order, for a worker thread: a
  // slow disk holds up no frame, and the next notes are converted while
  // the last ones are written.
  struct Write;
  std::vector<Write> writes_;
  std::optional<Task<void>> writing_;
  // The run's staging folder; each batch of writes holds it too, so that a
  // failed or abandoned run removes it only after its last write.
  std::shared_ptr<void> staging_;
};

}  // namespace qiv
