// The single-instance lock: "lock" in the application-support folder, held
// (flock) by the first instance for its whole life. The launcher takes it
// before the library loads, so that it can show its window early only when
// it will be the first instance, and hands the held descriptor to the
// library through the environment; SingleInstance adopts it from there.
//
// Plain system calls; no GLib main loop needed.
#pragma once

#include <string>

namespace qiv {

// Names the descriptor (decimal) of a lock the launcher holds.
inline constexpr const char* kInheritedInstanceLockVariable = "QIV_INSTANCE_LOCK_FD";

// "<directory>/lock".
std::string instanceLockPath(const std::string& directory);

struct InstanceLockAttempt {
  int fd = -1;               // holds the lock (close-on-exec) when >= 0
  bool heldElsewhere = false;  // another open file holds it now
  int error = 0;             // errno of a failure other than that
};

// Opens the lock file of `directory` (made when missing, mode 0600, never
// through a link) and takes it without waiting. The folder must exist.
InstanceLockAttempt tryTakeInstanceLock(const std::string& directory);

// The launcher's lock, when kInheritedInstanceLockVariable names an open
// descriptor; -1 otherwise. Removes the variable, so that programs started
// later never see it. Call once, early.
int takeInheritedInstanceLock();

// True when `fd` is the lock file of `directory` and holds its lock.
bool holdsInstanceLock(int fd, const std::string& directory);

}  // namespace qiv
