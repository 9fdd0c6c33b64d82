// One running instance per user: the first process listens on a Unix
// socket, a later one hands its arguments over and ends.
//
// Main loop only. The socket file is "socket" in the given folder (the
// application-support folder in production), beside "lock", which the
// first instance holds (flock) for its whole life: only the holder of the
// lock listens, so two launches can never both become first. The socket
// file stays behind when the process ends; the next holder of the lock
// replaces it. Both ends check that the other runs as the same user, and
// the folder must be this user's own (not a link, no group or other
// access: a folder with such access is made private, one of another user
// is refused).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"

namespace qiv {

// The listening socket could not be made; what() is the system's message.
class SingleInstanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SingleInstanceRole {
  // Nobody else runs: this process now listens for later launches.
  first,
  // A running instance took the arguments; this process should end.
  handedOver,
};

class SingleInstance {
 public:
  // Called with the arguments a later launch handed over.
  using ArgumentsHandler = std::function<void(std::vector<std::string>)>;

  // Bounds on what connecting processes may make the listener hold: a
  // message longer than `maxMessageBytes`, or one whose sender has not
  // closed its end within `readTimeout`, is dropped unread; beyond
  // `maxConnections` being read at once, a new connection is closed at
  // once. `handOverTimeout` bounds how long a launch keeps trying to reach
  // a first instance that holds the lock but does not (yet) answer.
  struct Limits {
    std::size_t maxMessageBytes = 64 * 1024;
    std::chrono::milliseconds readTimeout{5000};
    std::size_t maxConnections = 8;
    std::chrono::milliseconds handOverTimeout{5000};
  };

  // Touches nothing yet. `onArguments` runs on the main loop, once per
  // message that decodes as a JSON array of texts; what it throws is
  // reported and dropped.
  SingleInstance(std::string directory, ArgumentsHandler onArguments, Limits limits);
  SingleInstance(std::string directory, ArgumentsHandler onArguments)
      : SingleInstance(std::move(directory), std::move(onArguments), Limits{}) {}
  // Stops listening; connections being read are dropped.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Creates the folder (mode 0700) when missing. When the lock is free,
  // takes it, replaces a leftover socket file, starts listening and
  // answers first. When another process holds it, connects and writes
  // `arguments` as one JSON line: handedOver when that worked; a listener
  // that is busy or not yet listening is tried again until
  // `handOverTimeout`. Throws SingleInstanceError (what() a message naming
  // the path) when the folder is unsafe, the listening socket cannot be
  // made (a folder named "socket" in the way), the peer runs as another
  // user, or the first instance never answered. Call once; resumes on the
  // main loop.
  [[nodiscard]] Task<SingleInstanceRole> claim(std::vector<std::string> arguments);

  // Takes `fd` (may be -1), a descriptor the launcher took the lock with
  // before the library loaded; claim uses it as its own lock when it is
  // this folder's lock file, else closes it. Call before claim.
  void adoptLock(int fd);

  const std::string& socketPath() const { return socketPath_; }

 private:
  enum class HandOver { done, retry };
  [[nodiscard]] Task<HandOver> handOver(std::string line);
  void preparePrivateFolder();
  bool takeLock();
  void listen();
  [[nodiscard]] Task<void> receive(GSocketConnection* connection);
  static gboolean onIncoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                             gpointer self);

  // Fixed after construction.
  std::string directory_;
  std::string socketPath_;
  ArgumentsHandler onArguments_;
  Limits limits_;

  int lockFd_ = -1;                    // owned; holds the flock while first
  int adoptedLockFd_ = -1;             // owned; the launcher's, until claim
  GSocketService* service_ = nullptr;  // owned; null until listening
  std::size_t receiving_ = 0;          // connections being read now
  LifetimeGuard lifetime_;             // last: tokens die first
};

}  // namespace qiv
