// A run of a client of the agent benchmarks (one of their node scripts,
// the official MCP client, or another program) while the main loop, which
// serves its calls, keeps turning.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qiv::bench {

// Runs `argv` (a program and its arguments), turning the default main
// context until it exits. Its standard output when it exited with 0, else
// nullopt. Exits the benchmark when the program cannot be started.
inline std::optional<std::string> runWhileServing(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error->message);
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

// Runs `script` (under bench/mcp/) with node and `arguments`, as
// runWhileServing does.
inline std::optional<std::string> runNodeScript(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/env", std::string("NODE_PATH=") + QIV_NODE_MODULES, QIV_NODE,
                                   std::string(QIV_SOURCE_DIR) + "/bench/mcp/" + script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runWhileServing(argv);
}

}  // namespace qiv::bench
