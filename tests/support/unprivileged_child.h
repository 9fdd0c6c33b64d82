// Runs a test body as an unprivileged user, so that file permissions bind
// even when the suite runs as root.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace qiv::test {

// Forks; the child drops to user and group 65534 when it is root and runs
// `body` with a fresh folder it owns (under /tmp, removed afterwards). The
// child's answer is `body`'s return value, 0 meaning success; 125 when the
// privileges could not be dropped. GoogleTest assertions inside `body` are
// not seen by the parent: report through the return value.
inline int runUnprivileged(const std::function<int(const std::string& folder)>& body) {
  char pattern[] = "/tmp/qiv-unprivileged.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 126;
  const std::string folder = pattern;
  const bool root = ::geteuid() == 0;
  if (root && ::chown(folder.c_str(), 65534, 65534) != 0) return 126;
  const pid_t child = ::fork();
  if (child == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    const int answer = body(folder);
    std::fflush(nullptr);
    ::_exit(answer);
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!waited) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qiv::test
