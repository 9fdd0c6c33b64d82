// The tests' relay stand-in (python, loopback only) for the benchmarks
// that push: started by the constructor, stopped by the destructor; it also
// ends by itself when its stdin closes. Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <glib.h>

namespace qiv::bench {

// The relay stand-in on a free loopback port.
struct RelayStandIn {
  GPid pid = 0;
  int in = -1, out = -1;
  std::string url;

  RelayStandIn() {
    const gchar* argv[] = {"/usr/bin/python3", QIV_SOURCE_DIR "/tests/support/relay_stand_in.py", nullptr};
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, &in, &out, nullptr, nullptr)) {
      return;
    }
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n' && line.size() < 100) line += c;
    if (line.rfind("PORT ", 0) == 0) url = "http://127.0.0.1:" + line.substr(5);
  }
  ~RelayStandIn() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) g_usleep(20000);
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      g_spawn_close_pid(pid);
    }
  }
};

}  // namespace qiv::bench
