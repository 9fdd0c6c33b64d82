// Owns the one open QivDatabase of the process: decides which file to open
// at start-up, opens, creates and switches files, remembers the last file
// in the preferences store and publishes its state to its listeners.
//
// Main loop only. One instance lives in the provider container for the
// process. Its operations never throw to their callers (except a failed
// deletion in createDatabase): failures are recorded as `error()` and
// `errorMessage()`. Every change of the state ends with a notification;
// listeners run synchronously inside it.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/database/qiv_database.h"

namespace qiv {

class PreferencesStore;

// The kind of the last failure.
enum class DatabaseError { none, wrongPassword, unknown };

class DatabaseManager {
 public:
  static constexpr const char* kDefaultFolderName = "qiv";
  static constexpr const char* kDefaultFileName = "database.qiv";
  static constexpr const char* kWrongPasswordMessage = "The password is wrong, or this is not a qiv database";

  // `preferences` is shared with the settings; it must not be null.
  explicit DatabaseManager(std::shared_ptr<PreferencesStore> preferences);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // The open store, or null. Valid until the next open, create or dispose.
  QivDatabase* database() const { return database_.get(); }
  // The open file, or the one waiting for a password.
  const std::optional<std::string>& currentPath() const { return currentPath_; }
  // The password the open store was opened with; nullopt for a plain file.
  // A secret: never log it.
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  DatabaseError error() const { return error_; }
  bool needsPassword() const { return needsPassword_; }
  bool isCommandLinePath() const { return isCommandLinePath_; }

  // The start-up choice: `path` (from the command line) when given and not
  // a folder, else the last file, else the default file. An existing
  // non-empty file is opened without a password (a plain one opens, an
  // encrypted one ends with wrongPassword); a path that cannot be a
  // database (see database_path.h) ends with unknown and its message;
  // otherwise the file waits for a password to be created with. True when
  // a store is open.
  [[nodiscard]] Task<bool> initialize(std::optional<std::string> path);

  // Closes the open store first, then refuses a path that cannot be a
  // database (see database_path.h; error() unknown, nothing there touched),
  // or opens (or, when missing or empty, creates: mode 0600, missing
  // folders 0700) the file at `path`, and takes its write lock, so no other process can
  // open it while it is open here. True when it is open; false with
  // error() wrongPassword (key refused, needsPassword() true) or unknown
  // (locked, read-only, unreadable, ...). A file that was new is deleted
  // again when the attempt fails. Remembers the path as the last file when
  // `saveAsDefault`. The password copies it was given are wiped.
  [[nodiscard]] Task<bool> openDatabase(std::string path, std::optional<std::string> password = std::nullopt,
                                        bool saveAsDefault = true);

  // Closes the open store, deletes an existing regular file at `path` and
  // opens a new one there (encrypted when `password` is not empty). A path
  // that cannot be a database (a folder, ...) is refused as openDatabase
  // does (after the open store is closed), and nothing is removed. Throws std::filesystem::filesystem_error
  // when the old file cannot be deleted.
  [[nodiscard]] Task<bool> createDatabase(std::string path, std::optional<std::string> password,
                                          bool saveAsDefault = true);

  // Makes `path` the file that waits for a password.
  void setPendingPath(std::string path);

  // `path` as the command line gives it, or nullopt when it is empty or
  // names a folder (which start-up treats as no path at all).
  static std::optional<std::string> usableCommandLinePath(std::optional<std::string> path);

  // "<documents>/qiv"; not created.
  std::string getDefaultDirectory() const;
  // "<documents>/qiv/database.qiv"; creates the folder (0700) when
  // missing. Throws std::filesystem::filesystem_error when it cannot.
  std::string getDefaultDatabasePath() const;
  // The preference "last_database_path"; nullopt when missing or empty.
  std::optional<std::string> getLastUsedDatabasePath() const;
  // The last component of currentPath(); nullopt without a current path.
  std::optional<std::string> currentFileName() const;

  // Compaction's steps on the store open at `path`: first the change
  // history's old values and attachment contents, then (after the caller's
  // other steps, which may suspend) the rewrite of the file without its free
  // pages, which blocks until done. Each step throws std::runtime_error
  // "the database was closed" when the file open is no longer `path`, and
  // passes on what the store throws.
  void compactHistory(const std::string& path);
  void vacuum(const std::string& path);

  // Closes the open store and drops every listener.
  void dispose();

  // Closes the file of the open store for a process that is about to end,
  // so the engine removes its journal; no listener is told. database()
  // stays valid, but every later call on it throws StateError. Nothing
  // happens without an open store. Throws nothing.
  void closeForExit() noexcept;

  // Emitted after every change of the state.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  void notify() { changed_.emit(); }
  void closeStore();
  // The store open at `path`; throws as compactHistory says otherwise.
  QivDatabase& storeOpenAt(const std::string& path) const;
  // The synchronous part of openDatabase, after the path was accepted.
  bool openFile(const std::string& path, const std::optional<std::string>& password, bool saveAsDefault,
                bool& isNew);
  void recordFailure(DatabaseError error, std::string message);

  std::shared_ptr<PreferencesStore> preferences_;  // fixed after construction
  std::unique_ptr<QivDatabase> database_;
  std::vector<std::unique_ptr<QivDatabase>> retired_;  // closed stores, see closeStore
  std::optional<std::string> currentPath_;
  std::optional<std::string> password_;
  std::optional<std::string> errorMessage_;
  DatabaseError error_ = DatabaseError::none;
  bool needsPassword_ = false;
  bool isCommandLinePath_ = false;
  bool disposed_ = false;
  sigc::signal<void()> changed_;
};

}  // namespace qiv
