// What may be a database path, the one rule for every way a path comes in
// (command line, File > Open, New, the welcome screen, the last file): a
// regular file (through symbolic links), or a path where nothing exists
// yet. Anything else (a folder, a FIFO, a device, a socket) is refused with
// a message and never opened, replaced or removed.
//
// Any thread; reads the file system only (stat, never open: opening a FIFO
// blocks until a writer appears).
#pragma once

#include <optional>
#include <string>

namespace qiv {

enum class DatabasePathKind {
  missing,      // nothing there: a new database may be created
  emptyFile,    // a regular file of 0 bytes: becomes a new database
  file,         // a regular file with content: opened as a database
  folder,       // a directory
  notAFile,     // a FIFO, device, socket or a link to nothing usable
};

// What is at `path` now. A path whose status cannot be read for another
// reason than absence (a folder on the way without search permission)
// counts as notAFile.
DatabasePathKind classifyDatabasePath(const std::string& path);

// Nullopt when `path` may be a database path (missing, or a regular file);
// else the message that says why not, naming the path.
std::optional<std::string> databasePathProblem(const std::string& path);

// Creates the missing folders of `folder` with mode 0700 (existing ones
// keep their modes). False with errno set on failure.
bool createPrivateFolders(const std::string& folder);

// Creates an empty file at `path` with mode 0600 when nothing is there, so
// that the database (and its journal, which takes the file's mode) is
// private whatever the umask. True when the file is there afterwards.
bool createPrivateFile(const std::string& path);

}  // namespace qiv
