#include "data/services/vault/obsidian_import_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/async/next_idle.h"
#include "core/utils/count_text.h"
#include "core/utils/utf16.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/vault_markdown.h"
#include "data/services/vault/vault_names.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSliceMicroseconds = 20'000;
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
  ReadState state;
  std::optional<std::string> failure;
  try {
    state.lastYield = g_get_monotonic_time();
    if (const auto root = folderIdentity(folder)) state.seenFolders.insert(*root);
    if (progress_) progress_({.stage = VaultProgress::Stage::readingNotes, .done = 0, .total = 0});
    const std::vector<ParsedNote> notes =
        co_await importDirectory(folder, listFolder(folder), /*isRoot=*/true, state);
    co_await storeAll(notes, counts);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) co_return ObsidianImportResult{.error = "Import failed: " + *failure};
  co_return ObsidianImportResult{.success = true,
                                 .tasks = counts.tasks,
                                 .timeRecords = counts.timeRecords,
                                 .skipped = std::move(state.skipped)};
}

ObsidianImportService::FolderListing ObsidianImportService::listFolder(const std::string& folder) {
  // The kind of most entries comes with their name; only links (and file
  // systems that give no kind) are looked up.
  DIR* const dir = ::opendir(folder.c_str());
  if (!dir) {
    throw fs::filesystem_error("directory iterator cannot open directory", folder,
                               std::error_code(errno, std::generic_category()));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, &::closedir);
  FolderListing listing;
  struct stat self {};
  if (::fstat(::dirfd(dir), &self) == 0) listing.identity.emplace(self.st_dev, self.st_ino);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        throw fs::filesystem_error("directory iterator cannot advance", folder,
                                   std::error_code(errno, std::generic_category()));
      }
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

Task<std::vector<ObsidianImportService::ParsedNote>> ObsidianImportService::importDirectory(std::string folder,
                                                                                          FolderListing listing,
                                                                                          bool isRoot,
                                                                                          ReadState& state) {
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

  // The notes and time-record files some task of this folder has read; a
  // note left over is a task of its own, a time-record file left over is
  // listed. This folder's own note and time records were read with it.
  std::set<std::string> taken;
  if (!isRoot) {
    taken.insert(fs::path(folder).filename().string() + std::string(kNoteSuffix));
    taken.insert(std::string(kTimelineFile));
  }
  auto readRecords = [&](const std::string& path, ParsedNote& note) {
    if (std::optional<std::string> text = readTextFile(path, state)) {
      for (vault::ParsedTimeRecord& record : vault::parseTimelineFile(*text)) note.records.push_back(std::move(record));
    }
  };
  auto readNote = [&](const std::string& path, const std::string& fileTitle, ParsedNote& note) {
    if (std::optional<std::string> text = readTextFile(path, state)) {
      vault::ParsedMd md = vault::parseMdFile(*text, fileTitle);
      note.title = std::move(md.title);
      note.body = std::move(md.body);
    }
  };

  std::vector<ParsedNote> parsed;
  for (const std::string& name : folders) {
    const std::string path = folder + "/" + name;
    // Listed before its note is read: the listing answers what the folder
    // holds without a lookup per name.
    FolderListing inner = listFolder(path);
    if (inner.identity && !state.seenFolders.insert(*inner.identity).second) {
      state.skipped.push_back("Skipped " + titleOf(path) + ": it leads back to a folder already read");
      continue;
    }
    // A folder's own note is the one inside it, else the one beside it
    // (which then brings its time records along).
    ParsedNote note{.title = titleOf(name)};
    const std::string beside = name + std::string(kNoteSuffix);
    if (holds(inner.files, beside)) {
      readNote(path + "/" + beside, name, note);
    } else if (noteNames.contains(beside)) {
      taken.insert(beside);
      readNote(folder + "/" + beside, name, note);
      const std::string besideRecords = name + std::string(kTimelineSuffix);
      if (timelines.contains(besideRecords) && taken.insert(besideRecords).second) {
        readRecords(folder + "/" + besideRecords, note);
      }
    }
    if (holds(inner.files, kTimelineFile)) readRecords(path + "/" + std::string(kTimelineFile), note);
    co_await noteRead(state);
    note.children = co_await importDirectory(path, std::move(inner), /*isRoot=*/false, state);
    parsed.push_back(std::move(note));
  }
  for (const std::string& name : notes) {
    if (taken.contains(name)) continue;
    const std::string base = withoutMd(name);
    const std::string path = folder + "/" + name;
    std::optional<std::string> text = readTextFile(path, state);
    if (!text) continue;
    vault::ParsedMd md = vault::parseMdFile(*text, base);
    ParsedNote note{.title = std::move(md.title), .body = std::move(md.body)};
    const std::string timelineName = base + std::string(kTimelineSuffix);
    if (timelines.contains(timelineName) && taken.insert(timelineName).second) {
      readRecords(folder + "/" + timelineName, note);
    }
    parsed.push_back(std::move(note));
    co_await noteRead(state);
  }
  for (const std::string& name : timelines) {
    if (!taken.contains(name)) {
      state.skipped.push_back("Skipped " + titleOf(folder + "/" + name) + ": no note of its name was imported");
    }
  }
  co_return parsed;
}

std::optional<std::string> ObsidianImportService::readTextFile(const std::string& path, ReadState& state) {
  // One open, fstat and read per file: a vault is thousands of small notes,
  // and a stream's buffer and a separate size lookup by path cost more than
  // the reading itself.
  auto failed = [&path](int error) {
    return std::runtime_error("could not read " + titleOf(path) + ": " + std::generic_category().message(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw failed(errno);
  const FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw failed(errno);
  if (!S_ISREG(info.st_mode)) throw failed(S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP);
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > kMaxFileBytes) {
    state.skipped.push_back("Skipped " + titleOf(path) + ": larger than " + std::to_string(kMaxFileBytes >> 20) +
                            " MiB");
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
    state.skipped.push_back("Skipped " + titleOf(path) + ": not UTF-8 text");
    return std::nullopt;
  }
  // A NUL byte would end the text for every C string it passes through (the
  // patterns, the editor), losing what follows it: it shows as U+FFFD.
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3)) {
    text.replace(at, 1, "\xEF\xBF\xBD");
  }
  return text;
}

Task<void> ObsidianImportService::noteRead(ReadState& state) {
  ++state.notesRead;
  const std::int64_t now = g_get_monotonic_time();
  if (now - state.lastYield < kSliceMicroseconds) co_return;
  if (progress_) progress_({.stage = VaultProgress::Stage::readingNotes, .done = state.notesRead, .total = 0});
  co_await nextIdle();
  state.lastYield = g_get_monotonic_time();
}

Task<void> ObsidianImportService::storeAll(const std::vector<ParsedNote>& notes, Counts& counts) {
  // Parents before their children, so each row knows its parent's new id.
  struct Pending {
    const ParsedNote* note;
    std::size_t parent;  // index into `pending`; kTopLevel for a top-level task
    std::int64_t order;
  };
  constexpr std::size_t kTopLevel = static_cast<std::size_t>(-1);
  std::vector<Pending> pending;
  std::vector<std::pair<const std::vector<ParsedNote>*, std::size_t>> folders{{&notes, kTopLevel}};
  for (std::size_t next = 0; next < folders.size(); ++next) {
    const auto [children, parent] = folders[next];
    for (std::size_t i = 0; i < children->size(); ++i) {
      folders.emplace_back(&(*children)[i].children, pending.size());
      pending.push_back({&(*children)[i], parent, static_cast<std::int64_t>(i)});
    }
  }
  const auto total = static_cast<std::int64_t>(pending.size());
  if (progress_) progress_({.stage = VaultProgress::Stage::storing, .done = 0, .total = total});
  co_await nextIdle();

  // Bounded transactions with a turn of the loop between them. The marker
  // set first and dropped with the last rows makes a crash in between
  // cost the whole import, never a part of it. Any failure ends the whole
  // import, so the rows of a slice go in as one batch: a savepoint for
  // each task and time record cost more than the rows themselves.
  std::vector<std::int64_t> ids(pending.size());
  std::int64_t firstOrder = 0;
  database_.transaction([&] {
    database_.beginTaskImport();
    const std::vector<TaskRow> topLevel = database_.getTopLevelTasks();
    firstOrder = topLevel.empty() ? 0 : topLevel.back().orderId + 1;
  });
  std::size_t done = 0;
  std::size_t stored = 0;  // the tasks of the transactions that committed
  // A part's commit grows with the file (it rewrites the index pages the
  // part touched) and with the part, so each part's writes stop where they
  // and the commit the last part took fill the slice. Every commit costs
  // more than the rows it adds: parts as full as the slice allows make the
  // import cheaper as well as keeping each turn inside it.
  const std::int64_t slice = storeSlice_.count();
  std::int64_t lastCommit = slice / 2;  // until one is measured
  try {
    do {
      std::int64_t writesEnded = 0;
      database_.writeImportPart([&] {
        const std::int64_t started = g_get_monotonic_time();
        const std::int64_t writeFor = std::max(slice - lastCommit, slice / 4);
        const std::size_t first = done;
        for (; done < pending.size() && (done == first || g_get_monotonic_time() - started < writeFor); ++done) {
          const Pending& item = pending[done];
          const bool topLevel = item.parent == kTopLevel;
          const std::int64_t id = database_.createTask({.orderId = topLevel ? firstOrder + item.order : item.order,
                                                        .parentId = topLevel ? std::nullopt : std::optional(ids[item.parent]),
                                                        .title = item.note->title,
                                                        .worldId = newWorldId_(),
                                                        .content = item.note->body});
          ids[done] = id;
          for (const vault::ParsedTimeRecord& record : item.note->records) {
            database_.createTimeRecord(
                {.taskId = id, .startTime = record.start, .worldId = newWorldId_(), .endTime = record.end});
            ++counts.timeRecords;
          }
        }
        writesEnded = g_get_monotonic_time();
        return done == pending.size();
      });
      lastCommit = g_get_monotonic_time() - writesEnded;
      stored = done;
      if (progress_) {
        progress_({.stage = VaultProgress::Stage::storing, .done = static_cast<std::int64_t>(done), .total = total});
      }
      if (done < pending.size()) co_await nextIdle();
    } while (done < pending.size());
  } catch (const std::exception& failure) {
    // The rows already committed go again. Should that fail too (a full
    // disk has no room for the journal), the marker keeps them from sync
    // and the next opening takes them back; the failure says so.
    const std::string cause = failure.what();
    try {
      database_.discardUnfinishedImport();
    } catch (const std::exception& discard) {
      throw std::runtime_error(cause + "\nRemoving the " + countText(static_cast<std::int64_t>(stored), "task", "tasks") +
                               " it had stored failed too (" + discard.what() +
                               "): they stay in the outline, not synced, until the file is next opened, "
                               "which removes them.");
    }
    throw;
  }
  counts.tasks = total;
}

}  // namespace qiv
