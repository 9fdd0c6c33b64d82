// A web server that is no relay, for the failure side of a connection test:
// python3's http.server on a free 127.0.0.1 port, serving an empty folder
// (every API path answers 404). It ends with the object, and by itself
// after five minutes in any case. Header-only.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/loopback_port.h"

namespace qiv::test {

class PlainWebServer {
 public:
  explicit PlainWebServer(const std::string& folder) : port_(freeLoopbackPort()) {
    const std::string port = std::to_string(port_);
    const gchar* argv[] = {"/usr/bin/timeout", "300", "/usr/bin/python3", "-m", "http.server", port.c_str(),
                           "--bind", "127.0.0.1", "--directory", folder.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "http.server did not start: " << error->message;
      g_error_free(error);
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 200 && !acceptsOnLoopback(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // timeout passes SIGTERM on to the server.
  ~PlainWebServer() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  PlainWebServer(const PlainWebServer&) = delete;
  PlainWebServer& operator=(const PlainWebServer&) = delete;

  bool ready() const { return pid_ != 0 && acceptsOnLoopback(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  GPid pid_ = 0;
};

}  // namespace qiv::test
