// What the agent benchmarks share: a free loopback port for the server and
// a run of one of their node scripts (the official MCP client) while the
// main loop, which serves the calls, keeps turning.
#pragma once

#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qiv::bench {

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Runs `script` (under bench/mcp/) with node and `arguments`, turning the
// default main context until it exits. Its standard output when it exited
// with 0, else nullopt. Exits the benchmark when node cannot be started.
inline std::optional<std::string> runNodeScript(const std::string& script, const std::vector<std::string>& arguments) {
  const std::string path = std::string(QIV_SOURCE_DIR) + "/bench/mcp/" + script;
  const std::string modules = std::string("NODE_PATH=") + QIV_NODE_MODULES;
  std::vector<const char*> argv = {"/usr/bin/env", modules.c_str(), QIV_NODE, path.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    std::fprintf(stderr, "node: %s\n", error->message);
    std::exit(1);
  }
  struct State {
    bool done = false;
    char* out = nullptr;
  } state;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &s->out, nullptr, nullptr);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  const bool ok = g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
  g_object_unref(process);
  std::optional<std::string> out;
  if (ok && state.out) out = std::string(state.out);
  g_free(state.out);
  return out;
}

}  // namespace qiv::bench
