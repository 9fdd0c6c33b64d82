#include "data/services/vault/obsidian_import_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/async/next_idle.h"
#include "core/async/worker_thread.h"
#include "core/utils/count_text.h"
#include "core/utils/utf16.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/vault_markdown.h"
#include "data/services/vault/vault_names.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

using vault::kNoteSuffix;
using vault::kTimelineFile;
using vault::kTimelineSuffix;

// `names` in the order of their UTF-16 code units, each converted once.
void sortInUtf16(std::vector<std::string>& names) {
  std::vector<std::pair<std::u16string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) keyed.emplace_back(toUtf16(name), std::move(name));
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

// An entry's name as a title: names on disk need not be UTF-8.
std::string titleOf(std::string_view name) { return sanitizeUtf8(name); }

std::string withoutMd(const std::string& name) { return name.substr(0, name.size() - 3); }

bool isBlankLine(std::string_view line) { return vault::trimWhiteSpace(line).empty(); }

// The device and inode of the folder `path` leads to, links followed.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> folderIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair<std::uintmax_t, std::uintmax_t>(info.st_dev, info.st_ino);
}

// Closes the descriptor it holds when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

 private:
  int fd_;
};

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}


constexpr std::size_t kTopLevel = static_cast<std::size_t>(-1);

// The reads of the notes run on worker threads, a few at a time, each over
// this many tasks in the order they are written; they stay at most
// kReadAhead tasks ahead of the writes, so a large vault is never held
// whole. A read also ends once it holds kBytesPerRead of text.
constexpr std::size_t kTasksPerRead = 512;
constexpr std::size_t kReadsInFlight = 3;
constexpr std::size_t kReadAhead = 4096;
constexpr std::size_t kBytesPerRead = 8u << 20;

// Where the walk of the folders meets a listing, a file read or a left-out
// file, counted in the order of the walk (depth first, a folder's own note
// before what it holds): the reads finish in another order, and what they
// skip or fail on is told in this one.
using WalkStep = std::uint64_t;

struct SkipLine {
  WalkStep at = 0;
  std::string text;
};

// A file or folder that cannot be read.
class ReadError : public std::runtime_error {
 public:
  ReadError(WalkStep at, const std::string& message) : std::runtime_error(message), at_(at) {}
  WalkStep at() const { return at_; }

 private:
  WalkStep at_;
};

struct ReadFailure {
  WalkStep at = 0;
  std::string message;
};

// One task to create, as the listings give it: which files hold its note
// and time records.
struct PlannedTask {
  std::size_t parent = kTopLevel;  // index into Plan::tasks, which comes first
  std::string name;                // folder name, or note name without ".md"
  std::string notePath;            // empty when it has no note
  WalkStep noteAt = 0;
  // A loose note that is not text makes no task, and its time-record file
  // is then told as left out.
  bool dropWithoutNote = false;
  std::optional<SkipLine> ifDropped;
  std::vector<std::pair<std::string, WalkStep>> recordFiles;
};

struct Plan {
  std::vector<PlannedTask> tasks;  // in the order they are written: parents first, breadth first
  std::vector<SkipLine> skipped;
  std::optional<ReadFailure> failure;  // the walk stopped at this listing
};

// What a read made of one planned task.
struct ReadTask {
  bool dropped = false;
  std::string title;
  std::optional<std::string> body;  // HTML
  std::vector<vault::ParsedTimeRecord> records;
};

struct ReadBatch {
  std::vector<ReadTask> tasks;  // for the planned tasks from the read's first one on
  std::vector<SkipLine> skipped;
  std::optional<ReadFailure> failure;  // the read stopped at this file
};

// What one folder holds, links followed.
struct FolderListing {
  std::optional<std::pair<std::uintmax_t, std::uintmax_t>> identity;  // device, inode
  std::vector<std::string> folders;
  std::vector<std::string> files;  // regular files
};

// Reads the entries of `folder` in one pass. Throws ReadError when it
// cannot be read.
FolderListing listFolder(const std::string& folder, WalkStep at) {
  auto failed = [&](const char* what) {
    return ReadError(at, fs::filesystem_error(what, folder, std::error_code(errno, std::generic_category())).what());
  };
  // The kind of most entries comes with their name; only links (and file
  // systems that give no kind) are looked up.
  DIR* const dir = ::opendir(folder.c_str());
  if (!dir) throw failed("directory iterator cannot open directory");
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, &::closedir);
  FolderListing listing;
  struct stat self {};
  if (::fstat(::dirfd(dir), &self) == 0) listing.identity.emplace(self.st_dev, self.st_ino);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw failed("directory iterator cannot advance");
      return listing;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char kind = entry->d_type;
    if (kind == DT_LNK || kind == DT_UNKNOWN) {
      struct stat info {};
      kind = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0 ? DT_UNKNOWN
             : S_ISDIR(info.st_mode)                             ? DT_DIR
             : S_ISREG(info.st_mode)                             ? DT_REG
                                                                 : DT_UNKNOWN;
    }
    if (kind == DT_DIR) listing.folders.emplace_back(name);
    if (kind == DT_REG) listing.files.emplace_back(name);
  }
}

// Lists a vault's folders into the tasks an import writes. Any thread; one
// walk per object.
class ImportPlanner {
 public:
  explicit ImportPlanner(const std::atomic<bool>& abandoned) : abandoned_(abandoned) {}

  Plan run(const std::string& root) {
    Plan plan;
    std::vector<std::size_t> top;
    try {
      if (const auto identity = folderIdentity(root)) seen_.insert(*identity);
      const WalkStep at = next_++;
      walk(root, listFolder(root, at), /*isRoot=*/true, top);
    } catch (const ReadError& error) {
      plan.failure = ReadFailure{.at = error.at(), .message = error.what()};
    }
    // Breadth first, so that each row knows its parent's new id.
    std::vector<std::pair<const std::vector<std::size_t>*, std::size_t>> lists{{&top, kTopLevel}};
    for (std::size_t next = 0; next < lists.size(); ++next) {
      const auto [children, parent] = lists[next];
      for (const std::size_t child : *children) {
        lists.emplace_back(&nodes_[child].children, plan.tasks.size());
        plan.tasks.push_back(std::move(nodes_[child].task));
        plan.tasks.back().parent = parent;
      }
    }
    plan.skipped = std::move(skipped_);
    return plan;
  }

 private:
  struct Node {
    PlannedTask task;
    std::vector<std::size_t> children;  // into nodes_
  };

  void walk(const std::string& folder, FolderListing listing, bool isRoot, std::vector<std::size_t>& into) {
    if (abandoned_.load(std::memory_order_relaxed)) throw ReadError(next_, "the import was abandoned");
    std::vector<std::string>& folders = listing.folders;
    std::vector<std::string> notes;
    std::set<std::string> timelines;
    for (std::string& name : listing.files) {
      if (name.ends_with(".md")) {
        notes.push_back(std::move(name));
      } else if (name == kTimelineFile || name.ends_with(kTimelineSuffix)) {
        timelines.insert(std::move(name));
      }
    }
    sortInUtf16(folders);
    sortInUtf16(notes);
    const std::set<std::string> noteNames(notes.begin(), notes.end());

    // The notes and time-record files some task of this folder reads; a
    // note left over is a task of its own, a time-record file left over is
    // listed. This folder's own note and time records go with it.
    std::set<std::string> taken;
    if (!isRoot) {
      taken.insert(fs::path(folder).filename().string() + std::string(kNoteSuffix));
      taken.insert(std::string(kTimelineFile));
    }
    std::map<std::string, std::size_t> takenByLooseNote;  // time-record file -> node

    for (const std::string& name : folders) {
      const std::string path = folder + "/" + name;
      // Listed before its note: the listing answers what the folder holds
      // without a lookup per name.
      const WalkStep listedAt = next_++;
      FolderListing inner = listFolder(path, listedAt);
      if (inner.identity && !seen_.insert(*inner.identity).second) {
        skipped_.push_back({listedAt, "Skipped " + titleOf(path) + ": it leads back to a folder already read"});
        continue;
      }
      // A folder's own note is the one inside it, else the one beside it
      // (which then brings its time records along).
      PlannedTask task{.name = name};
      const std::string beside = name + std::string(kNoteSuffix);
      if (holds(inner.files, beside)) {
        task.notePath = path + "/" + beside;
        task.noteAt = next_++;
      } else if (noteNames.contains(beside)) {
        taken.insert(beside);
        task.notePath = folder + "/" + beside;
        task.noteAt = next_++;
        const std::string besideRecords = name + std::string(kTimelineSuffix);
        if (timelines.contains(besideRecords) && taken.insert(besideRecords).second) {
          task.recordFiles.emplace_back(folder + "/" + besideRecords, next_++);
        }
      }
      if (holds(inner.files, kTimelineFile)) task.recordFiles.emplace_back(path + "/" + std::string(kTimelineFile), next_++);
      const std::size_t index = nodes_.size();
      nodes_.push_back({.task = std::move(task)});
      into.push_back(index);
      std::vector<std::size_t> children;
      walk(path, std::move(inner), /*isRoot=*/false, children);
      nodes_[index].children = std::move(children);
    }
    for (const std::string& name : notes) {
      if (taken.contains(name)) continue;
      const std::string base = withoutMd(name);
      PlannedTask task{.name = base, .notePath = folder + "/" + name, .noteAt = next_++, .dropWithoutNote = true};
      const std::string timelineName = base + std::string(kTimelineSuffix);
      if (timelines.contains(timelineName) && taken.insert(timelineName).second) {
        task.recordFiles.emplace_back(folder + "/" + timelineName, next_++);
        takenByLooseNote.emplace(timelineName, nodes_.size());
      }
      into.push_back(nodes_.size());
      nodes_.push_back({.task = std::move(task)});
    }
    for (const std::string& name : timelines) {
      const std::string line = "Skipped " + titleOf(folder + "/" + name) + ": no note of its name was imported";
      if (!taken.contains(name)) {
        skipped_.push_back({next_++, line});
      } else if (const auto note = takenByLooseNote.find(name); note != takenByLooseNote.end()) {
        nodes_[note->second].task.ifDropped = SkipLine{next_++, line};
      }
    }
  }

  const std::atomic<bool>& abandoned_;
  WalkStep next_ = 0;
  std::vector<Node> nodes_;
  std::set<std::pair<std::uintmax_t, std::uintmax_t>> seen_;  // device, inode
  std::vector<SkipLine> skipped_;
};

// The text of a file, or none (with a line in `skipped`) when it is too
// large or not UTF-8 text. Throws ReadError when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path, WalkStep at, std::vector<SkipLine>& skipped) {
  // One open, fstat and read per file: a vault is thousands of small notes,
  // and a stream's buffer and a separate size lookup by path cost more than
  // the reading itself.
  auto failed = [&](int error) {
    return ReadError(at, "could not read " + titleOf(path) + ": " + std::generic_category().message(error));
  };
  // A FIFO put where a note was listed would hold a blocking open until a
  // writer came; it is refused below like any other file that is not
  // regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw failed(errno);
  const FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw failed(errno);
  if (!S_ISREG(info.st_mode)) throw failed(S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP);
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > ObsidianImportService::kMaxFileBytes) {
    skipped.push_back({at, "Skipped " + titleOf(path) + ": larger than " +
                               std::to_string(ObsidianImportService::kMaxFileBytes >> 20) + " MiB"});
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failed(errno);
    if (n == 0) break;  // the file shrank since the fstat
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!isValidUtf8(text)) {
    skipped.push_back({at, "Skipped " + titleOf(path) + ": not UTF-8 text"});
    return std::nullopt;
  }
  // A NUL byte would end the text for every C string it passes through (the
  // patterns, the editor), losing what follows it: it shows as U+FFFD.
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3)) {
    text.replace(at, 1, "\xEF\xBF\xBD");
  }
  return text;
}

// Reads the files of `task`; with `convert` false it only looks for a
// failure. Answers the bytes read. Throws ReadError.
std::size_t readTask(const PlannedTask& task, bool convert, ReadTask& out, std::vector<SkipLine>& skipped) {
  std::size_t bytes = 0;
  if (convert) out.title = titleOf(task.name);
  if (!task.notePath.empty()) {
    std::optional<std::string> text = readTextFile(task.notePath, task.noteAt, skipped);
    if (text && convert) {
      bytes += text->size();
      vault::ParsedMd md = vault::parseMdFile(*text, task.name);
      out.title = std::move(md.title);
      out.body = std::move(md.body);
    } else if (!text && task.dropWithoutNote) {
      out.dropped = true;
      if (task.ifDropped) skipped.push_back(*task.ifDropped);
      return bytes;
    }
  }
  for (const auto& [path, at] : task.recordFiles) {
    std::optional<std::string> text = readTextFile(path, at, skipped);
    if (!text || !convert) continue;
    bytes += text->size();
    for (vault::ParsedTimeRecord& record : vault::parseTimelineFile(*text)) out.records.push_back(std::move(record));
  }
  return bytes;
}

// Reads and converts up to `count` planned tasks from `first` on; fewer
// when they hold over kBytesPerRead of text, when one cannot be read (the
// failure then says which) or once the import is abandoned.
ReadBatch readBatch(const Plan& plan, std::size_t first, std::size_t count, const std::atomic<bool>& abandoned) {
  ReadBatch batch;
  batch.tasks.reserve(count);
  std::size_t bytes = 0;
  for (std::size_t i = first; i < first + count && bytes < kBytesPerRead; ++i) {
    if (abandoned.load(std::memory_order_relaxed)) break;
    ReadTask task;
    try {
      bytes += readTask(plan.tasks[i], /*convert=*/true, task, batch.skipped);
    } catch (const ReadError& error) {
      batch.failure = ReadFailure{.at = error.at(), .message = error.what()};
      break;
    }
    batch.tasks.push_back(std::move(task));
  }
  return batch;
}

// The failure the walk meets first: `known`, or one of a file the walk
// reaches before it (reads go breadth first, the walk depth first).
ReadFailure firstFailure(const Plan& plan, ReadFailure known, const std::atomic<bool>& abandoned) {
  std::vector<SkipLine> ignored;
  for (const PlannedTask& task : plan.tasks) {
    if (abandoned.load(std::memory_order_relaxed)) break;
    const WalkStep firstStep = !task.notePath.empty()      ? task.noteAt
                               : !task.recordFiles.empty() ? task.recordFiles.front().second
                                                           : known.at;
    if (firstStep >= known.at) continue;
    ReadTask unused;
    try {
      readTask(task, /*convert=*/false, unused, ignored);
    } catch (const ReadError& error) {
      if (error.at() < known.at) known = ReadFailure{.at = error.at(), .message = error.what()};
    }
  }
  return known;
}

// Tells the workers of an import that it is gone, when the frame that
// holds it goes (finished, failed or destroyed while it waited).
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true, std::memory_order_relaxed); }
};

}  // namespace

namespace vault {

ParsedMd parseMdFile(std::string_view text, std::string_view fileTitle) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ParsedMd note{.title = titleOf(fileTitle), .body = std::nullopt};
  std::size_t bodyStart = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string trimmed = trimWhiteSpace(lines[i]);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with("# ")) {
      note.title = trimWhiteSpace(std::string_view(trimmed).substr(2));
      bodyStart = i + 1;
      if (bodyStart < lines.size() && isBlankLine(lines[bodyStart])) ++bodyStart;
    }
    break;
  }
  std::size_t bodyEnd = lines.size();
  while (bodyEnd > bodyStart && isBlankLine(lines[bodyEnd - 1])) --bodyEnd;
  if (bodyEnd <= bodyStart) return note;
  std::string body;
  for (std::size_t i = bodyStart; i < bodyEnd; ++i) {
    if (i > bodyStart) body += '\n';
    body += lines[i];
  }
  note.body = markdownToHtml(body);
  return note;
}

}  // namespace vault

ObsidianImportService::ObsidianImportService(QivDatabase& database, std::function<std::string()> newWorldId)
    : database_(database), newWorldId_(std::move(newWorldId)) {}

ObsidianImportService::~ObsidianImportService() = default;

Task<ObsidianImportResult> ObsidianImportService::importVault(std::string folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    co_return ObsidianImportResult{.error = "Directory does not exist: " + folder};
  }
  Counts counts;
  std::vector<std::string> skipped;
  std::optional<std::string> failure;
  try {
    if (progress_) progress_({.stage = VaultProgress::Stage::listingFolders, .done = 0, .total = 0});
    co_await storeAll(folder, counts, skipped);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) co_return ObsidianImportResult{.error = "Import failed: " + *failure};
  co_return ObsidianImportResult{
      .success = true, .tasks = counts.tasks, .timeRecords = counts.timeRecords, .skipped = std::move(skipped)};
}

Task<void> ObsidianImportService::storeAll(std::string folder, Counts& counts, std::vector<std::string>& skippedOut) {
  const auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const AbandonOnExit abandonOnExit{abandoned};
  const std::shared_ptr<const Plan> plan = co_await onWorkerThread(
      [folder, abandoned] { return std::make_shared<const Plan>(ImportPlanner(*abandoned).run(folder)); });
  if (plan->failure) {
    const ReadFailure first = co_await onWorkerThread(
        [plan, abandoned] { return firstFailure(*plan, *plan->failure, *abandoned); });
    throw std::runtime_error(first.message);
  }
  std::vector<SkipLine> skipped = plan->skipped;
  const std::size_t planned = plan->tasks.size();
  auto total = static_cast<std::int64_t>(planned);  // less the loose notes found not to be text
  if (progress_) progress_({.stage = VaultProgress::Stage::storing, .done = 0, .total = total});

  // Reads in the order of the rows; each answers what it managed, and the
  // rest of its share goes to a read of its own in its place.
  struct Read {
    std::size_t first;
    std::size_t count;
    Task<ReadBatch> batch;
  };
  std::deque<Read> reads;
  std::deque<ReadTask> ready;  // read, for the planned tasks from `taken` on
  std::size_t requested = 0;   // planned tasks handed to reads
  std::size_t taken = 0;       // planned tasks written or dropped
  auto startRead = [&](std::size_t first, std::size_t count) {
    return Read{first, count, onWorkerThread([plan, first, count, abandoned] {
                  return readBatch(*plan, first, count, *abandoned);
                })};
  };
  auto startReads = [&] {
    while (reads.size() < kReadsInFlight && requested < planned && requested - taken < kReadAhead) {
      const std::size_t count = std::min(kTasksPerRead, planned - requested);
      reads.push_back(startRead(requested, count));
      requested += count;
    }
  };
  // Takes the oldest read's tasks into `ready`, waiting for it when it has
  // not finished. A failure is told as the walk meets it first.
  auto collectRead = [&]() -> Task<void> {
    Read read = std::move(reads.front());
    reads.pop_front();
    ReadBatch batch = co_await std::move(read.batch);
    if (batch.failure) {
      reads.clear();
      const ReadFailure first = co_await onWorkerThread(
          [plan, known = *batch.failure, abandoned] { return firstFailure(*plan, known, *abandoned); });
      throw std::runtime_error(first.message);
    }
    if (batch.tasks.size() < read.count) {
      reads.push_front(startRead(read.first + batch.tasks.size(), read.count - batch.tasks.size()));
    }
    for (ReadTask& task : batch.tasks) ready.push_back(std::move(task));
    for (SkipLine& line : batch.skipped) skipped.push_back(std::move(line));
  };
  startReads();
  co_await nextIdle();

  // Bounded transactions with a turn of the loop between them. The marker
  // set first and dropped with the last rows makes a crash in between
  // cost the whole import, never a part of it. Any failure ends the whole
  // import, so the rows of a slice go in as one batch: a savepoint for
  // each task and time record cost more than the rows themselves.
  std::vector<std::int64_t> ids(planned);
  std::vector<std::int64_t> nextOrder(planned + 1);  // by parent, the top level last
  database_.transaction([&] {
    database_.beginTaskImport();
    const std::vector<TaskRow> topLevel = database_.getTopLevelTasks();
    nextOrder[planned] = topLevel.empty() ? 0 : topLevel.back().orderId + 1;
  });
  std::int64_t stored = 0;  // the tasks of the transactions that committed
  std::int64_t written = 0;
  // A part's commit grows with the file (it rewrites the index pages the
  // part touched) and with the part, so each part's writes stop where they
  // and the commit the last part took fill the slice. Every commit costs
  // more than the rows it adds: parts as full as the slice allows make the
  // import cheaper as well as keeping each turn inside it.
  const std::int64_t slice = storeSlice_.count();
  std::int64_t lastCommit = slice / 2;  // until one is measured
  std::size_t lastPart = 1;             // tasks the last part took
  try {
    do {
      // A part waits for as many read tasks as the last one wrote, so that
      // reads slower than the writes make no more commits.
      startReads();
      while (!reads.empty() && (reads.front().batch.isDone() || ready.size() < lastPart)) {
        co_await collectRead();
        startReads();
      }
      std::int64_t writesEnded = 0;
      const std::size_t partStart = taken;
      database_.writeImportPart([&] {
        const std::int64_t started = g_get_monotonic_time();
        const std::int64_t writeFor = std::max(slice - lastCommit, slice / 4);
        bool wroteOne = false;
        while (!ready.empty() && (!wroteOne || g_get_monotonic_time() - started < writeFor)) {
          const ReadTask task = std::move(ready.front());
          ready.pop_front();
          const std::size_t index = taken++;
          if (task.dropped) {
            --total;
            continue;
          }
          const std::size_t parent = plan->tasks[index].parent;
          const bool topLevel = parent == kTopLevel;
          const std::int64_t id = database_.createTask({.orderId = nextOrder[topLevel ? planned : parent]++,
                                                        .parentId = topLevel ? std::nullopt : std::optional(ids[parent]),
                                                        .title = task.title,
                                                        .worldId = newWorldId_(),
                                                        .content = task.body});
          ids[index] = id;
          for (const vault::ParsedTimeRecord& record : task.records) {
            database_.createTimeRecord(
                {.taskId = id, .startTime = record.start, .worldId = newWorldId_(), .endTime = record.end});
            ++counts.timeRecords;
          }
          ++written;
          wroteOne = true;
        }
        writesEnded = g_get_monotonic_time();
        return taken == planned;
      });
      lastCommit = g_get_monotonic_time() - writesEnded;
      lastPart = std::max<std::size_t>(taken - partStart, 1);
      stored = written;
      if (progress_) progress_({.stage = VaultProgress::Stage::storing, .done = stored, .total = total});
      if (taken < planned) co_await nextIdle();
    } while (taken < planned);
  } catch (const std::exception& failure) {
    // The rows already committed go again. Should that fail too (a full
    // disk has no room for the journal), the marker keeps them from sync
    // and the next opening takes them back; the failure says so.
    const std::string cause = failure.what();
    try {
      database_.discardUnfinishedImport();
    } catch (const std::exception& discard) {
      throw std::runtime_error(cause + "\nRemoving the " + countText(stored, "task", "tasks") +
                               " it had stored failed too (" + discard.what() +
                               "): they stay in the outline, not synced, until the file is next opened, "
                               "which removes them.");
    }
    throw;
  }
  counts.tasks = written;
  std::stable_sort(skipped.begin(), skipped.end(),
                   [](const SkipLine& a, const SkipLine& b) { return a.at < b.at; });
  for (SkipLine& line : skipped) skippedOut.push_back(std::move(line.text));
}

}  // namespace qiv
