#include "data/services/database_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "core/constants/settings_keys.h"
#include "platform/app_directories.h"
#include "platform/preferences_store.h"

namespace qiv {

namespace fs = std::filesystem;

namespace {

bool isNewFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  auto size = fs::file_size(path, ec);
  return !ec && size == 0;
}

void deleteQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The text recorded when the store refused the file for a reason other
// than the key; the key's own failure has kWrongPasswordMessage.
std::string accessFailureText(const QivDatabase& database) {
  switch (database.lastAccessFailure()) {
    case AccessFailure::Locked:
      return "The database file is locked by another program. Close it there and try again.";
    case AccessFailure::EngineWithoutEncryption:
      return "The database engine of this installation has no encryption support.";
    default: {
      const std::string& detail = database.lastAccessFailureMessage();
      return "Failed to open database: " + (detail.empty() ? std::string("unknown error") : detail);
    }
  }
}

}  // namespace

DatabaseManager::DatabaseManager(std::shared_ptr<PreferencesStore> preferences)
    : preferences_(std::move(preferences)) {}

DatabaseManager::~DatabaseManager() {
  if (database_) database_->close();
}

void DatabaseManager::closeStore() {
  if (database_) {
    database_->close();
    database_.reset();
  }
  password_.reset();
}

void DatabaseManager::recordFailure(DatabaseError error, std::string message) {
  error_ = error;
  errorMessage_ = std::move(message);
  notify();
}

Task<bool> DatabaseManager::openDatabase(std::string path, std::optional<std::string> password, bool saveAsDefault) {
  errorMessage_.reset();
  error_ = DatabaseError::none;
  needsPassword_ = false;
  notify();

  bool isNew = false;
  try {
    if (database_) {
      closeStore();
      // Store-bound providers must let go of the old store before a new
      // one (possibly at the same address) appears.
      notify();
    }
    password_.reset();

    const fs::path file(path);
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    isNew = isNewFile(file);
    if (isNew) {
      std::fprintf(stderr, "Creating new database at: %s\n", path.c_str());
    } else {
      std::fprintf(stderr, "Opening existing database at: %s\n", path.c_str());
      if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
      } else {
        const int cause = errno;
        recordFailure(DatabaseError::unknown, std::string("Cannot read database file: ") + std::strerror(cause));
        co_return false;
      }
    }

    database_ = QivDatabase::fromPath(path, password);
    currentPath_ = path;
    if (database_->verifyAccess()) {
      password_ = password;
      if (saveAsDefault) preferences_->setString(settings_keys::kLastDatabasePath, path);
      notify();
      co_return true;
    }

    const bool keyRefused = database_->lastAccessFailure() == AccessFailure::NotADatabaseOrWrongKey;
    std::string message = keyRefused ? std::string(kWrongPasswordMessage) : accessFailureText(*database_);
    closeStore();
    if (isNew) deleteQuietly(file);
    if (keyRefused) {
      needsPassword_ = true;
      recordFailure(DatabaseError::wrongPassword, std::move(message));
    } else {
      recordFailure(DatabaseError::unknown, std::move(message));
    }
    co_return false;
  } catch (const std::exception& failure) {
    closeStore();
    if (isNew) deleteQuietly(fs::path(path));
    recordFailure(DatabaseError::unknown, std::string("Failed to open database: ") + failure.what());
    co_return false;
  }
}

Task<bool> DatabaseManager::createDatabase(std::string path, std::optional<std::string> password, bool saveAsDefault) {
  // The old store may be the file about to be replaced: deleting it under a
  // live connection would leave that connection writing to a ghost.
  if (database_) {
    closeStore();
    notify();
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::remove(path);  // throws filesystem_error on failure: the caller's to show
  }
  co_return co_await openDatabase(std::move(path), std::move(password), saveAsDefault);
}

Task<bool> DatabaseManager::initialize(std::optional<std::string> path) {
  errorMessage_.reset();
  error_ = DatabaseError::none;
  notify();
  try {
    isCommandLinePath_ = path.has_value() && !path->empty();
    std::string chosen;
    if (isCommandLinePath_) {
      chosen = *path;
    } else if (std::optional<std::string> last = getLastUsedDatabasePath()) {
      chosen = *last;
    } else {
      chosen = getDefaultDatabasePath();
    }
    std::error_code ec;
    if (fs::exists(chosen, ec) && fs::file_size(chosen, ec) != 0 && !ec) {
      co_return co_await openDatabase(chosen, std::nullopt, !isCommandLinePath_);
    }
    needsPassword_ = true;
    currentPath_ = chosen;
    notify();
    co_return false;
  } catch (const std::exception& failure) {
    recordFailure(DatabaseError::unknown, failure.what());
    co_return false;
  }
}

void DatabaseManager::setPendingPath(std::string path) {
  currentPath_ = std::move(path);
  needsPassword_ = true;
  isCommandLinePath_ = false;
  errorMessage_.reset();
  error_ = DatabaseError::none;
  notify();
}

std::string DatabaseManager::getDefaultDirectory() const {
  return (fs::path(documentsDirectory()) / kDefaultFolderName).string();
}

std::string DatabaseManager::getDefaultDatabasePath() const {
  fs::path folder(getDefaultDirectory());
  fs::create_directories(folder);
  return (folder / kDefaultFileName).string();
}

std::optional<std::string> DatabaseManager::getLastUsedDatabasePath() const {
  std::optional<std::string> last = preferences_->getString(settings_keys::kLastDatabasePath);
  if (!last || last->empty()) return std::nullopt;
  return last;
}

std::optional<std::string> DatabaseManager::currentFileName() const {
  if (!currentPath_) return std::nullopt;
  return fs::path(*currentPath_).filename().string();
}

void DatabaseManager::closeForExit() noexcept {
  // The object stays: views and services torn down after this may still
  // hold the pointer, and a StateError from them beats a dangling one.
  if (database_) database_->close();
}

void DatabaseManager::dispose() {
  if (disposed_) return;
  disposed_ = true;
  closeStore();
  changed_.clear();
}

}  // namespace qiv
