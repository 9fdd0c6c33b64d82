// One running instance per user: the first process listens on a Unix
// socket, a later one hands its arguments over and ends.
//
// Main loop only. The socket file is "socket" in the given folder (the
// application-support folder in production). It stays behind when the
// process ends; the next start finds nobody listening, treats it as stale
// and replaces it.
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

  // Bounds on what a connecting process may make the listener hold: a
  // message longer than `maxMessageBytes`, or one whose sender has not
  // closed its end within `readTimeout`, is dropped unread.
  struct Limits {
    std::size_t maxMessageBytes = 64 * 1024;
    std::chrono::milliseconds readTimeout{5000};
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

  // Creates the folder (mode 0700) when missing. When the socket file
  // exists, connects and writes `arguments` as one JSON line: handedOver
  // when that worked. Otherwise the file is stale and removed, this object
  // starts listening and the answer is first. Throws SingleInstanceError
  // when the folder or the listening socket cannot be made. Call once;
  // resumes on the main loop.
  [[nodiscard]] Task<SingleInstanceRole> claim(std::vector<std::string> arguments);

  const std::string& socketPath() const { return socketPath_; }

 private:
  [[nodiscard]] Task<bool> handOver(std::vector<std::string> arguments);
  void listen();
  [[nodiscard]] Task<void> receive(GSocketConnection* connection);
  static gboolean onIncoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                             gpointer self);

  // Fixed after construction.
  std::string directory_;
  std::string socketPath_;
  ArgumentsHandler onArguments_;
  Limits limits_;

  GSocketService* service_ = nullptr;  // owned; null until listening
  LifetimeGuard lifetime_;             // last: tokens die first
};

}  // namespace qiv
