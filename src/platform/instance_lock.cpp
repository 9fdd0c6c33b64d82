/*
 * Single-instance ownership rests on an flock on one file: a process either takes the lock itself
 * or picks up an already open descriptor through its environment, and can then check that
 * descriptor against the lock path. The lock belongs to the open file, not to the path, so the
 * descriptor must stay open for as long as the lock is needed.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace qiv {

std::string instanceLockPath(const std::string& directory) {
  return (std::filesystem::path(directory) / "lock").string();
}

InstanceLockAttempt tryTakeInstanceLock(const std::string& directory) {
  InstanceLockAttempt attempt;
  const std::string path = instanceLockPath(directory);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    attempt.error = errno;
    return attempt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    attempt.fd = fd;
    return attempt;
  }
  // Saved first, because close may overwrite errno.
  const int cause = errno;
  ::close(fd);
  if (cause == EWOULDBLOCK) {
    attempt.heldElsewhere = true;
  } else {
    attempt.error = cause;
  }
  return attempt;
}

int takeInheritedInstanceLock() {
  const char* text = std::getenv(kInheritedInstanceLockVariable);
  if (text == nullptr) return -1;
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  const std::string value(text);
  ::unsetenv(kInheritedInstanceLockVariable);
  int fd = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
  // The whole text must be one non-negative number: "7" gives 7, while "7x", "-1" and an empty
  // text give -1.
  if (error != std::errc() || end != value.data() + value.size() || fd < 0) return -1;
  if (::fcntl(fd, F_GETFD) < 0) return -1;  // not open
  return fd;
}

bool holdsInstanceLock(int fd, const std::string& directory) {
  struct stat held {};
  struct stat named {};
  if (fd < 0 || ::fstat(fd, &held) != 0) return false;
  if (::lstat(instanceLockPath(directory).c_str(), &named) != 0) return false;
  // Device and inode must match, so a lock file deleted and created anew since the open is told
  // apart; lstat makes a link at the path fail the regular-file test.
  if (!S_ISREG(named.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  // Taking a lock this open file holds already succeeds at once; on a lock
  // held elsewhere it fails without waiting.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace qiv
