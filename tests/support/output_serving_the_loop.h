// A program run to its end while the default main context keeps turning:
// for a child that talks to a server living on this thread's loop.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qiv::test {

// The standard output of `arguments` (a program and its arguments) when it
// exited with 0; nullopt when it could not start, failed, or still ran after
// `limit`, in which case it is killed.
inline std::optional<std::string> outputServingTheLoop(const std::vector<std::string>& arguments,
                                                       std::chrono::milliseconds limit) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
  if (!process) return std::nullopt;
  struct State {
    bool done = false;
    GBytes* out = nullptr;
  } state;
  g_subprocess_communicate_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &s->out, nullptr, nullptr);
        s->done = true;
      },
      &state);
  bool late = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  bool killed = false;
  while (!state.done) {
    if (late && !killed) {
      killed = true;
      g_subprocess_force_exit(process);  // its pipe closes, so the read ends
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!late) g_source_remove(timer);
  g_subprocess_wait(process, nullptr, nullptr);
  const bool ok = !late && g_subprocess_get_successful(process);
  g_object_unref(process);
  std::optional<std::string> out;
  if (state.out) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(state.out, &size));
    if (ok) out.emplace(data, size);
    g_bytes_unref(state.out);
  }
  if (ok && !out) out.emplace();
  return out;
}

}  // namespace qiv::test
