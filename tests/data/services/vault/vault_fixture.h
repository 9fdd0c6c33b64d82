// Outlines and helpers for the vault tests: a realistic outline written into
// a store, the files of a folder tree, and outside programs run to their end.
// Main loop only. Header-only.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils/attachment_uri.h"
#include "core/utils/utf16.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/vault_names.h"
#include "support/zone_override.h"

namespace qiv::test {

namespace fs = std::filesystem;

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (looked up in PATH) to its end, at most 60 s.
inline ProgramResult runProgram(std::vector<std::string> command, const std::string& input = "") {
  command.insert(command.begin(), {"timeout", "60"});
  std::vector<char*> argv;
  for (auto& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  std::string inputFile;
  if (!input.empty()) {
    inputFile = (fs::temp_directory_path() / ("qiv-vault-input-" + generateUuidV4())).string();
    std::ofstream(inputFile, std::ios::binary) << input;
  }
  ProgramResult result;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  GPid pid = 0;
  gint stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  (void)pid;
  (void)stdinFd;
  (void)stdoutFd;
  (void)stderrFd;
  if (!input.empty()) {
    std::string shell = "exec";
    for (std::size_t i = 0; argv[i]; ++i) {
      gchar* quoted = g_shell_quote(argv[i]);
      shell += std::string(" ") + quoted;
      g_free(quoted);
    }
    gchar* quotedInput = g_shell_quote(inputFile.c_str());
    shell += std::string(" < ") + quotedInput;
    g_free(quotedInput);
    const char* shellArgv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
    g_spawn_sync(nullptr, const_cast<char**>(shellArgv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                 &status, &error);
  } else {
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
  }
  if (error) {
    result.err = error->message;
    g_error_free(error);
  } else {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = out ? out : "";
  result.err += err ? err : "";
  g_free(out);
  g_free(err);
  if (!inputFile.empty()) fs::remove(inputFile);
  return result;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh empty folder under the temporary directory, removed at the end.
class TempFolder {
 public:
  TempFolder() : path_(fs::temp_directory_path() / ("qiv-vault-" + generateUuidV4())) { fs::create_directories(path_); }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A tmpfs mounted at a folder for the lifetime of the object; not
// mounted() where mounting is not allowed (why() says why).
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string why() const { return std::strerror(error_); }
  // Makes the mounted file system read-only.
  bool makeReadOnly() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Takes what room is left with one file; true once nothing more fits.
  bool fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::string block(64 << 10, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
    return fs::space(at_).available == 0;
  }
  // Gives back what fill() took.
  void makeRoom() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// A Delta document of text inserts, each optionally with attributes (JSON).
inline std::string delta(const std::vector<std::pair<std::string, std::string>>& inserts) {
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& [text, attributes] : inserts) {
    nlohmann::json op{{"insert", text}};
    if (!attributes.empty()) op["attributes"] = nlohmann::json::parse(attributes);
    ops.push_back(op);
  }
  return ops.dump();
}

inline std::string imageOp(const std::string& worldId) {
  return nlohmann::json{{"insert", {{"image", attachmentUri(worldId)}}}}.dump();
}

// A Delta document: the operations of `doc` with an image embed after them.
inline std::string withImage(const std::string& doc, const std::string& worldId) {
  nlohmann::json ops = nlohmann::json::parse(doc);
  ops.push_back(nlohmann::json::parse(imageOp(worldId)));
  ops.push_back({{"insert", "after the picture\n"}});
  return ops.dump();
}

// The realistic outline of the vault tests: 5 top-level branches nested five
// deep (625 tasks), notes with bold, italic, code, lists, links and pictures,
// titles with reserved characters, emoji and 120 CJK characters, titles that
// differ only in case, a task named "_images", time records across both
// daylight-saving changes of Europe/Berlin. Siblings are stored in the order
// an import gives them back (tasks with children first, each group by file
// name), so an export and re-import can be compared row for row.
struct RealisticOutline {
  std::vector<std::string> imageIds;  // world ids of the attachments shown in notes
  std::int64_t tasks = 0;
  std::int64_t timedTasks = 0;

  explicit RealisticOutline(QivDatabase& db) {
    std::string cjk;
    for (int i = 0; i < 120; ++i) cjk += "\xE6\xBC\xA2";
    const std::vector<std::string> bodies = {
        delta({{"Plain words with a ", ""}, {"bold", R"({"bold":true})"}, {" and an ", ""},
               {"italic", R"({"italic":true})"}, {" word.\n", ""}}),
        delta({{"Run ", ""}, {"make test", R"({"code":true})"}, {" first\n", ""}, {"first item", ""},
               {"\n", R"({"list":"bullet"})"}, {"second item", ""}, {"\n", R"({"list":"bullet"})"}}),
        delta({{"See ", ""}, {"the site", R"({"link":"https://example.org/a b"})"}, {" for more\n", ""}}),
        "<p>Legacy <b>HTML</b> note</p><ul><li>alpha</li><li>beta</li></ul>",
        delta({{"Heading line", ""}, {"\n", R"({"header":2})"}, {"Body text\n", ""}}),
    };
    // Images: one shown in many notes, two sharing a file name, one with a
    // name that needs encoding.
    const std::int64_t holder = db.createTask({.orderId = 1000, .title = "zz attachments", .worldId = generateUuidV4()});
    db.deleteTask(holder);
    for (const std::string& name : {"photo.png", "photo.png", "a b#?%.png"}) {
      const std::string id = generateUuidV4();
      db.createAttachment({.content = {0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(imageIds.size())},
                           .filename = name, .orderId = 0, .taskId = holder, .worldId = id});
      imageIds.push_back(id);
    }

    // Leaf groups at the deepest level that take special titles instead of
    // numbered ones, in the order they are met.
    const std::vector<std::vector<std::string>> specialGroups = {
        {"Plan: Q1/Q2 *draft* \"v2\" <final> | ok?", "Launch \xF0\x9F\x9A\x80 party \xF0\x9F\x8E\x89"},
        {cjk, "Ends in dots..."},
        {"Notes", "notes", "NOTES"},
    };
    std::size_t specialGroup = 0;
    struct Spec {
      std::string title;
      bool hasChildren;
    };
    std::function<void(std::optional<std::int64_t>, int)> branch = [&](std::optional<std::int64_t> parent, int depth) {
      static const int kFanOut[] = {5, 4, 3, 3, 2};
      std::vector<Spec> specs;
      if (depth == 4 && specialGroup < specialGroups.size()) {
        for (const std::string& title : specialGroups[specialGroup]) specs.push_back({title, false});
        ++specialGroup;
      } else {
        for (int i = 0; i < kFanOut[depth]; ++i) {
          specs.push_back({"Task " + std::to_string(depth) + "." + std::to_string(i) + " of " +
                               std::to_string(tasks), depth < 4});
        }
      }
      // The root's "_images" task, with a child: it must not share the
      // images folder.
      if (!parent) specs.push_back({"_images", true});
      // The order an import gives back: folders first, then by file name.
      for (int round = 0; round < 5; ++round) {
        std::set<std::string> used;
        if (!parent) used.insert(std::string(vault::kImagesFolder));
        std::vector<std::pair<std::string, Spec>> named;
        for (const Spec& spec : specs) {
          named.emplace_back(vault::uniqueName(vault::sanitizeFilename(spec.title, 0), used), spec);
        }
        std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
          if (a.second.hasChildren != b.second.hasChildren) return a.second.hasChildren;
          return toUtf16(a.first) < toUtf16(b.first);
        });
        specs.clear();
        for (auto& entry : named) specs.push_back(entry.second);
      }
      for (std::size_t i = 0; i < specs.size(); ++i) {
        const Spec& spec = specs[i];
        const int n = static_cast<int>(tasks);
        std::string body = bodies[n % bodies.size()];
        if (n % 7 == 3 && body.starts_with("[")) body = withImage(body, imageIds[n % 21 == 3 ? 2 : (n / 7) % 2]);
        const std::int64_t id = db.createTask({.orderId = static_cast<std::int64_t>(i * 2),
                                               .parentId = parent,
                                               .title = spec.title,
                                               .worldId = generateUuidV4(),
                                               .content = body});
        ++tasks;
        if (n % 5 == 0) {
          ++timedTasks;
          // Spring: 01:30 CET to 03:30 CEST. Autumn: 01:00 CEST to 03:00 CET.
          db.createTimeRecord({.taskId = id, .startTime = "2024-03-31T00:30:00.000000Z", .worldId = generateUuidV4(),
                               .endTime = "2024-03-31T01:30:00.000000Z"});
          db.createTimeRecord({.taskId = id, .startTime = "2024-10-26T23:00:00.000000Z", .worldId = generateUuidV4(),
                               .endTime = "2024-10-27T02:00:00.000000Z"});
        }
        if (spec.hasChildren) {
          if (spec.title == "_images") {
            db.createTask({.orderId = 0, .parentId = id, .title = "inside", .worldId = generateUuidV4(),
                           .content = bodies[0]});
            ++tasks;
          } else {
            branch(id, depth + 1);
          }
        }
      }
    };
    branch(std::nullopt, 0);
  }
};

}  // namespace qiv::test
