#include "data/services/database_path.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qiv {

DatabasePathKind classifyDatabasePath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return DatabasePathKind::notAFile;
    // A dangling symbolic link is "missing" to stat, yet creating through
    // it would write wherever it points.
    struct stat link {};
    return ::lstat(path.c_str(), &link) == 0 ? DatabasePathKind::notAFile : DatabasePathKind::missing;
  }
  if (S_ISDIR(info.st_mode)) return DatabasePathKind::folder;
  if (!S_ISREG(info.st_mode)) return DatabasePathKind::notAFile;
  return info.st_size == 0 ? DatabasePathKind::emptyFile : DatabasePathKind::file;
}

std::optional<std::string> databasePathProblem(const std::string& path) {
  switch (classifyDatabasePath(path)) {
    case DatabasePathKind::missing:
    case DatabasePathKind::emptyFile:
    case DatabasePathKind::file:
      return std::nullopt;
    case DatabasePathKind::folder:
      return "\"" + path + "\" is a folder, not a database file.";
    case DatabasePathKind::notAFile:
      break;
  }
  return "\"" + path + "\" is not a regular file and cannot be used as a database.";
}

bool createPrivateFolders(const std::string& folder) {
  return g_mkdir_with_parents(folder.c_str(), 0700) == 0;
}

bool createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask can only take bits away; make sure none were added back
    // by a default ACL either.
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
  }
  return errno == EEXIST && classifyDatabasePath(path) != DatabasePathKind::missing;
}

}  // namespace qiv
