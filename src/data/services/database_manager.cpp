#include "data/services/database_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "core/constants/settings_keys.h"
#include "core/utils/secret_memory.h"
#include "data/services/database_path.h"
#include "platform/app_directories.h"
#include "platform/preferences_store.h"

namespace qiv {

namespace fs = std::filesystem;

namespace {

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
    case AccessFailure::ReadOnly:
      return "The database file cannot be written here (a read-only file system or no write permission). "
             "Copy it to a writable folder and open the copy.";
    case AccessFailure::FolderReadOnly:
      return "The folder of the database file cannot be written (a read-only folder or no write permission), so "
             "no change could be saved. Copy the file to a writable folder and open the copy.";
    default: {
      const std::string& detail = database.lastAccessFailureWords();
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
    // Kept, closed, until the manager goes: a run suspended on the network
    // (a sync, a peer's request) still holds the old store and meets its
    // "closed" error when it resumes, instead of a freed object.
    retired_.push_back(std::move(database_));
  }
  wipeSecret(password_);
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
  const bool opened = openFile(path, password, saveAsDefault, isNew);
  wipeSecret(password);
  co_return opened;
}

bool DatabaseManager::openFile(const std::string& path, const std::optional<std::string>& password, bool saveAsDefault,
                               bool& isNew) {
  try {
    if (database_) {
      closeStore();
      // Store-bound providers must let go of the old store before a new
      // one (possibly at the same address) appears.
      notify();
    }
    wipeSecret(password_);

    // Looked at without opening: opening a FIFO would block the loop until
    // a writer came, and nothing but a regular file may be replaced.
    if (std::optional<std::string> problem = databasePathProblem(path)) {
      recordFailure(DatabaseError::unknown, std::move(*problem));
      return false;
    }
    const fs::path file(path);
    if (file.has_parent_path() && !createPrivateFolders(file.parent_path().string())) {
      const int cause = errno;
      recordFailure(DatabaseError::unknown, "Cannot create the folder " + file.parent_path().string() + ": " +
                                                std::strerror(cause));
      return false;
    }
    const DatabasePathKind kind = classifyDatabasePath(path);
    isNew = kind == DatabasePathKind::missing || kind == DatabasePathKind::emptyFile;
    if (kind == DatabasePathKind::missing && !createPrivateFile(path)) {
      const int cause = errno;
      recordFailure(DatabaseError::unknown, std::string("Cannot create database file: ") + std::strerror(cause));
      return false;
    }
    if (isNew) {
      std::fprintf(stderr, "Creating new database at: %s\n", path.c_str());
    } else {
      std::fprintf(stderr, "Opening existing database at: %s\n", path.c_str());
      if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
      } else {
        const int cause = errno;
        recordFailure(DatabaseError::unknown, std::string("Cannot read database file: ") + std::strerror(cause));
        return false;
      }
    }

    database_ = QivDatabase::fromPath(path, password);
    currentPath_ = path;
    if (database_->verifyAccess()) {
      password_ = password;
      if (saveAsDefault) preferences_->setString(settings_keys::kLastDatabasePath, path);
      notify();
      return true;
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
    return false;
  } catch (const std::exception& failure) {
    closeStore();
    if (isNew) deleteQuietly(fs::path(path));
    recordFailure(DatabaseError::unknown, std::string("Failed to open database: ") + failure.what());
    return false;
  }
}

Task<bool> DatabaseManager::createDatabase(std::string path, std::optional<std::string> password, bool saveAsDefault) {
  // The old store may be the file about to be replaced: deleting it under a
  // live connection would leave that connection writing to a ghost.
  if (database_) {
    closeStore();
    notify();
  }
  // A folder, FIFO or device is never removed to make room.
  if (std::optional<std::string> problem = databasePathProblem(path)) {
    wipeSecret(password);
    needsPassword_ = false;
    recordFailure(DatabaseError::unknown, std::move(*problem));
    co_return false;
  }
  if (classifyDatabasePath(path) != DatabasePathKind::missing) {
    fs::remove(path);  // a regular file; throws filesystem_error on failure: the caller's to show
  }
  co_return co_await openDatabase(std::move(path), std::move(password), saveAsDefault);
}

Task<bool> DatabaseManager::initialize(std::optional<std::string> path) {
  errorMessage_.reset();
  error_ = DatabaseError::none;
  notify();
  try {
    path = usableCommandLinePath(std::move(path));
    isCommandLinePath_ = path.has_value();
    std::string chosen;
    if (isCommandLinePath_) {
      chosen = *path;
    } else if (std::optional<std::string> last = getLastUsedDatabasePath()) {
      chosen = *last;
    } else {
      chosen = getDefaultDatabasePath();
    }
    const DatabasePathKind kind = classifyDatabasePath(chosen);
    if (kind == DatabasePathKind::file) co_return co_await openDatabase(chosen, std::nullopt, !isCommandLinePath_);
    if (std::optional<std::string> problem = databasePathProblem(chosen)) {
      currentPath_ = chosen;
      recordFailure(DatabaseError::unknown, std::move(*problem));
      co_return false;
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

std::optional<std::string> DatabaseManager::usableCommandLinePath(std::optional<std::string> path) {
  if (!path || path->empty() || classifyDatabasePath(*path) == DatabasePathKind::folder) return std::nullopt;
  return path;
}

std::string DatabaseManager::getDefaultDirectory() const {
  return (fs::path(documentsDirectory()) / kDefaultFolderName).string();
}

std::string DatabaseManager::getDefaultDatabasePath() const {
  fs::path folder(getDefaultDirectory());
  if (!createPrivateFolders(folder.string())) {
    throw fs::filesystem_error("cannot create the folder", folder, std::error_code(errno, std::generic_category()));
  }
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

QivDatabase& DatabaseManager::storeOpenAt(const std::string& path) const {
  if (!database_ || currentPath_ != path) throw std::runtime_error("the database was closed");
  return *database_;
}

void DatabaseManager::compactHistory(const std::string& path) {
  storeOpenAt(path).compactTaskHistoryOldValues();
  storeOpenAt(path).compactFileHistoryContent();
}

void DatabaseManager::vacuum(const std::string& path) { storeOpenAt(path).vacuum(); }

void DatabaseManager::dispose() {
  if (disposed_) return;
  disposed_ = true;
  closeStore();
  changed_.clear();
}

}  // namespace qiv
