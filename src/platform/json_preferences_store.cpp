#include "platform/json_preferences_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/utils/bounded_json.h"
#include "platform/app_directories.h"

namespace qiv {

PreferencesStore::~PreferencesStore() = default;

namespace {

// A preferences file holds a few dozen short values. Anything far larger or
// deeper was not written by us; taking it in would let one file grow the
// process without bound (the indented rewrite of a deeply nested value is
// quadratic in its depth) or overflow the stack.
constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxNesting = 32;

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

JsonPreferencesStore::JsonPreferencesStore(std::string path) : path_(std::move(path)) { reload(); }

std::string JsonPreferencesStore::defaultPath() {
  return (std::filesystem::path(configDirectory()) / "preferences.json").string();
}

void JsonPreferencesStore::reload() {
  values_ = nlohmann::json::object();
  keepBrokenFile_ = false;
  try {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_, ec);
    if (ec) return;  // missing (or not a file): an empty store
    if (size > kMaxFileBytes) {
      keepBrokenFile_ = true;
      return;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    if (text.size() > kMaxFileBytes) {
      keepBrokenFile_ = true;
      return;
    }
    nlohmann::json parsed = parseBoundedJson<nlohmann::json>(text, kMaxNesting);
    if (parsed.is_object()) {
      values_ = std::move(parsed);
    } else if (!text.empty()) {
      keepBrokenFile_ = true;
    }
  } catch (const std::exception&) {
    // Out of memory while reading: start from defaults, keep the file.
    values_ = nlohmann::json::object();
    keepBrokenFile_ = true;
  }
}

const nlohmann::json* JsonPreferencesStore::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

bool JsonPreferencesStore::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<bool> JsonPreferencesStore::getBool(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> JsonPreferencesStore::getInt(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<double> JsonPreferencesStore::getDouble(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> JsonPreferencesStore::getString(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> JsonPreferencesStore::getStringList(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const nlohmann::json& element : *v) {
    if (!element.is_string()) return std::nullopt;
    list.push_back(element.get<std::string>());
  }
  return list;
}

bool JsonPreferencesStore::setBool(std::string_view key, bool value) { return store(key, value); }
bool JsonPreferencesStore::setInt(std::string_view key, std::int64_t value) { return store(key, value); }
bool JsonPreferencesStore::setDouble(std::string_view key, double value) { return store(key, value); }
bool JsonPreferencesStore::setString(std::string_view key, std::string_view value) {
  return store(key, std::string(value));
}
bool JsonPreferencesStore::setStringList(std::string_view key, const std::vector<std::string>& value) {
  return store(key, value);
}

bool JsonPreferencesStore::remove(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return true;
  values_.erase(it);
  return persist();
}

bool JsonPreferencesStore::store(std::string_view key, nlohmann::json value) {
  try {
    values_[std::string(key)] = std::move(value);
  } catch (const std::exception&) {
    return false;
  }
  return persist();
}

bool JsonPreferencesStore::persist() {
  // A store that must never throw: out of memory or a file-system failure
  // is a failed write, answered as false.
  try {
    return writeFile();
  } catch (const std::exception&) {
    return false;
  }
}

bool JsonPreferencesStore::writeFile() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path_);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (keepBrokenFile_) {
    fs::path aside = target;
    aside += ".broken";
    fs::rename(target, aside, ec);
    if (ec && fs::exists(target)) return false;  // never overwrite what we could not keep
    keepBrokenFile_ = false;
  }
  // Invalid UTF-8 in a value must not throw past this store: replace it.
  std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string temp = path_ + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is synced.
  std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace qiv
