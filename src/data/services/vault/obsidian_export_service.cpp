#include "data/services/vault/obsidian_export_service.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/async/next_idle.h"
#include "core/async/worker_thread.h"
#include "core/utils/attachment_uri.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/vault_markdown.h"
#include "data/services/vault/vault_names.h"
#include "data/services/vault/vault_time_file.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// Work between two turns of the main loop, so the window keeps drawing.
constexpr std::int64_t kSliceMicroseconds = 10'000;

void writeFile(const std::string& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(data, static_cast<std::streamsize>(size));
  if (out) out.close();
  if (!out) throw std::runtime_error("could not write " + path + ": " + std::strerror(errno));
}

void writeText(const std::string& path, const std::string& text) { writeFile(path, text.data(), text.size()); }

void makeFolder(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw std::runtime_error("could not create the folder " + path + ": " + error.message());
}

// The number of tasks an export writes: the live ones whose ancestors are
// all live.
std::int64_t countExportedTasks(QivDatabase& database) {
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
  std::vector<std::int64_t> pending;
  for (const QivDatabase::TaskOutlineRow& row : database.getTaskOutline()) {
    if (row.parentId) {
      children[*row.parentId].push_back(row.id);
    } else {
      pending.push_back(row.id);
    }
  }
  std::int64_t count = 0;
  while (!pending.empty()) {
    const std::int64_t id = pending.back();
    pending.pop_back();
    ++count;
    if (auto found = children.find(id); found != children.end()) {
      pending.insert(pending.end(), found->second.begin(), found->second.end());
      children.erase(found);  // a cycle in the parent links ends here
    }
  }
  return count;
}

// The folder an export runs into: a hidden folder inside the target, so it
// lies on the target's file system whatever the target's parent is (the
// root of a mount point, a folder the user may not write). Its entries move
// up into the target once the vault is complete. Until then, and when the
// run fails, it is removed with everything in it, and so is the target when
// this run made it.
class StagingFolder {
 public:
  // `target` is missing or an empty folder.
  explicit StagingFolder(const fs::path& target) : target_(target) {
    std::error_code error;
    madeTarget_ = fs::create_directories(target_, error);
    if (error) throw std::runtime_error("could not create the folder " + target_.string() + ": " + error.message());
    path_ = target_ / (".qiv-export-" + generateUuidV4().substr(0, 8));
    if (!fs::create_directory(path_, error)) {
      discard();
      throw std::runtime_error("could not create a folder in " + target_.string() + ": " +
                               (error ? error.message() : "it exists"));
    }
  }
  ~StagingFolder() { discard(); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const fs::path& path() const { return path_; }
  // The staging folder's own name in the target, which no entry of the
  // vault may take.
  std::string name() const { return path_.filename().string(); }

  // Moves the written vault up into the target. A file or folder the
  // target already holds under the same name as a written one is replaced
  // by it (a folder met in both is merged, so what else it holds stays);
  // until the last move the replaced entries wait in the staging folder.
  // On failure every move is undone, so the target stays as it was.
  void publish() {
    const fs::path held = path_ / name();  // no vault entry takes this name
    std::vector<std::pair<fs::path, fs::path>> moves;  // from, to
    std::error_code error;
    auto move = [&](const fs::path& from, const fs::path& to) {
      fs::rename(from, to, error);
      if (!error) moves.emplace_back(from, to);
      return !error;
    };
    std::size_t heldCount = 0;
    std::function<bool(const fs::path&, const fs::path&)> merge = [&](const fs::path& from, const fs::path& into) {
      std::vector<fs::path> names;
      for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        if (entry.path() != held) names.push_back(entry.path().filename());
      }
      for (const fs::path& entryName : names) {
        const fs::path source = from / entryName;
        const fs::path target = into / entryName;
        std::error_code ignored;
        const fs::file_status there = fs::symlink_status(target, ignored);
        if (fs::exists(there)) {
          if (fs::is_directory(there) && fs::is_directory(fs::symlink_status(source, ignored))) {
            if (!merge(source, target)) return false;
            continue;
          }
          if (heldCount == 0 && !fs::create_directory(held, error) && error) return false;
          if (!move(target, held / std::to_string(heldCount++))) return false;
        }
        if (!move(source, target)) return false;
      }
      return true;
    };
    std::string cause;
    try {
      if (!merge(path_, target_)) cause = error.message();
    } catch (const std::exception& failure) {
      cause = failure.what();
    }
    if (!cause.empty()) {
      for (auto undo = moves.rbegin(); undo != moves.rend(); ++undo) fs::rename(undo->second, undo->first, error);
      throw std::runtime_error("could not move the vault into " + target_.string() + ": " + cause);
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
    madeTarget_ = false;  // the vault's now
  }

 private:
  void discard() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
    path_.clear();
    if (madeTarget_) fs::remove(target_, ignored);
    madeTarget_ = false;
  }

  fs::path target_;
  fs::path path_;
  bool madeTarget_ = false;
};

// Lets go of a worker's hold on the staging folder as its work returns,
// before the export resumes: a failed run has then removed the folder by
// the time it answers. (The job itself may be freed later, on the worker.)
struct ReleaseOnReturn {
  std::shared_ptr<void>& held;
  ~ReleaseOnReturn() { held.reset(); }
};

fs::path targetFolder(const std::string& folder, bool replaceSameNames) {
  fs::path target = fs::absolute(fs::path(folder)).lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  if (target.filename().empty() || target == target.root_path()) {
    throw std::runtime_error("cannot write a vault as " + folder);
  }
  std::error_code error;
  const fs::file_status status = fs::status(target, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw std::runtime_error(target.string() + " is not a folder");
    if (!replaceSameNames && (!fs::is_empty(target, error) || error)) {
      throw std::runtime_error("the folder " + target.string() + " is not empty; choose an empty or a new folder");
    }
  }
  return target;
}

}  // namespace

struct ObsidianExportService::Write {
  std::string path;
  bool folder = false;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

ObsidianExportService::ObsidianExportService(QivDatabase& database) : database_(database) {}

ObsidianExportService::~ObsidianExportService() = default;

std::vector<std::string> ObsidianExportService::replacedAtTop(const fs::path& folder) const {
  std::vector<std::string> names;
  std::error_code error;
  auto holds = [&](const std::string& name) { return fs::exists(folder / name, error); };
  std::set<std::string> used{std::string(vault::kImagesFolder)};
  for (const TaskRow& task : database_.getTopLevelTasks()) {
    const std::string title = vault::sanitizeFilename(task.title, task.id);
    if (!database_.getChildTasks(task.id).empty()) {
      const std::string name = vault::uniqueName(title, used);
      if (holds(name)) names.push_back(name + "/");
    } else {
      const std::string name =
          database_.getTimelineForTask(task.id).empty()
              ? vault::uniqueName(title, used, {vault::kNoteSuffix})
              : vault::uniqueName(title, used, {vault::kNoteSuffix, vault::kTimelineSuffix});
      if (holds(name + std::string(vault::kNoteSuffix))) names.push_back(name + std::string(vault::kNoteSuffix));
    }
  }
  if (holds(std::string(vault::kImagesFolder))) names.push_back(std::string(vault::kImagesFolder) + "/");
  return names;
}

Task<ObsidianExportResult> ObsidianExportService::exportVault(std::string folder) {
  exportedImages_.clear();
  usedImageNames_.clear();
  imageCount_ = 0;
  writes_.clear();
  writing_.reset();
  Counts counts;
  std::optional<std::string> failure;
  try {
    const fs::path target = targetFolder(folder, replaceSameNames_);
    auto staging = std::make_shared<StagingFolder>(target);
    staging_ = staging;
    root_ = staging->path().string();
    totalNotes_ = countExportedTasks(database_);
    lastYield_ = g_get_monotonic_time();
    if (progress_) progress_({.stage = VaultProgress::Stage::writingNotes, .done = 0, .total = totalNotes_});

    // The images folder's name is taken at the root, so no task shares it,
    // and so is the staging folder's.
    std::set<std::string> rootNames{std::string(vault::kImagesFolder), vault::lowerCase(staging->name())};
    for (TaskRow& task : database_.getTopLevelTasks()) {
      const bool isLeaf = database_.getChildTasks(task.id).empty();
      co_await exportTask(std::move(task), root_, isLeaf, rootNames, counts);
    }
    co_await finishWrites();
    co_await onWorkerThread([held = std::shared_ptr<void>(staging)]() mutable {
      const ReleaseOnReturn release{held};
      static_cast<StagingFolder*>(held.get())->publish();
    });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    // The staging folder goes once no write of this run is left.
    writes_.clear();
    try {
      co_await finishWrites();
    } catch (const std::exception&) {
    }
  }
  staging_.reset();
  if (failure) co_return ObsidianExportResult{.error = "Export failed: " + *failure};
  co_return ObsidianExportResult{
      .success = true, .notes = counts.notes, .timelines = counts.timelines, .images = imageCount_};
}

Task<void> ObsidianExportService::exportTask(TaskRow task, std::string folder, bool isLeaf,
                                             std::set<std::string>& usedNames, Counts& counts) {
  const std::vector<TimelineEntry> records = database_.getTimelineForTask(task.id);
  const bool timed = !records.empty();
  const std::string title = vault::sanitizeFilename(task.title, task.id);
  // A leaf writes its note and time records beside its siblings; a task
  // with children only its folder.
  const std::string name = !isLeaf ? vault::uniqueName(title, usedNames)
                           : timed ? vault::uniqueName(title, usedNames, {vault::kNoteSuffix, vault::kTimelineSuffix})
                                   : vault::uniqueName(title, usedNames, {vault::kNoteSuffix});
  const std::string noteFolder = isLeaf ? folder : folder + "/" + name;
  if (!isLeaf) writes_.push_back({.path = noteFolder, .folder = true});
  std::string markdown = buildMarkdown(task.title, task.content, noteFolder);
  writes_.push_back({.path = noteFolder + "/" + name + std::string(vault::kNoteSuffix), .text = std::move(markdown)});
  ++counts.notes;
  if (timed) {
    writes_.push_back({.path = isLeaf ? folder + "/" + name + std::string(vault::kTimelineSuffix)
                                      : noteFolder + "/" + std::string(vault::kTimelineFile),
                       .text = vault::buildTimeline(task.title, records)});
    ++counts.timelines;
  }
  co_await noteWritten(counts);
  if (isLeaf) co_return;

  // The folder's own files are taken, and so is the bare name: no child
  // note may look like the folder's own.
  std::set<std::string> childNames{vault::lowerCase(name), vault::lowerCase(name + std::string(vault::kNoteSuffix))};
  if (timed) childNames.insert(std::string(vault::kTimelineFile));
  for (TaskRow& child : database_.getChildTasks(task.id)) {
    const bool childIsLeaf = database_.getChildTasks(child.id).empty();
    co_await exportTask(std::move(child), noteFolder, childIsLeaf, childNames, counts);
  }
}

Task<void> ObsidianExportService::noteWritten(const Counts& counts) {
  const std::int64_t now = g_get_monotonic_time();
  if (now - lastYield_ < kSliceMicroseconds) co_return;
  if (progress_) progress_({.stage = VaultProgress::Stage::writingNotes, .done = counts.notes, .total = totalNotes_});
  co_await startWrites();
  co_await nextIdle();
  lastYield_ = g_get_monotonic_time();
}

Task<void> ObsidianExportService::startWrites() {
  if (writing_) {
    std::optional<Task<void>> previous = std::move(writing_);
    writing_.reset();
    co_await std::move(*previous);
  }
  if (writes_.empty()) co_return;
  writing_.emplace(onWorkerThread([batch = std::exchange(writes_, {}), held = staging_]() mutable {
    const ReleaseOnReturn release{held};
    for (const Write& write : batch) {
      if (write.folder) {
        makeFolder(write.path);
      } else if (write.bytes.empty()) {
        writeText(write.path, write.text);
      } else {
        writeFile(write.path, reinterpret_cast<const char*>(write.bytes.data()), write.bytes.size());
      }
    }
  }));
}

Task<void> ObsidianExportService::finishWrites() {
  co_await startWrites();
  co_await startWrites();
}

std::string ObsidianExportService::buildMarkdown(const std::string& title, const std::optional<std::string>& content,
                                                 const std::string& noteFolder) {
  std::string text = "# " + title + "\n\n";
  if (content && !content->empty()) {
    text += vault::contentToMarkdown(
        *content, [this, &noteFolder](const std::string& source) { return exportImage(source, noteFolder); });
  }
  // Every line of a text file ends in a line feed, the last one too.
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

std::optional<std::string> ObsidianExportService::exportImage(const std::string& source,
                                                              const std::string& noteFolder) {
  if (source.starts_with("http://") || source.starts_with("https://")) return source;
  const std::optional<std::string> worldId = attachmentWorldIdOf(source);
  if (!worldId) return std::nullopt;
  if (auto known = exportedImages_.find(*worldId); known != exportedImages_.end()) {
    return vault::relativeLink(known->second, noteFolder, root_);
  }
  std::optional<FileEntry> attachment = database_.getAttachmentByWorldId(*worldId);
  if (!attachment || !attachment->content || attachment->removed != 0) return std::nullopt;

  const std::string images = root_ + "/" + std::string(vault::kImagesFolder);
  writes_.push_back({.path = images, .folder = true});
  const std::string fileName =
      vault::uniqueImageName(vault::sanitizeImageName(attachment->filename, *worldId), usedImageNames_);
  const std::string path = images + "/" + fileName;
  writes_.push_back({.path = path, .bytes = std::move(*attachment->content)});
  exportedImages_[*worldId] = path;
  ++imageCount_;
  return vault::relativeLink(path, noteFolder, root_);
}

}  // namespace qiv
