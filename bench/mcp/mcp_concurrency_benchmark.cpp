// The agent server under twenty agents at once: twenty clients of the
// official MCP client library (node) make mixed tool calls (search, tree, a
// task, an update, a create) against this process's server over a store of
// 10,000 tasks, every call on a connection of its own. Prints how many
// calls failed (none may: a failed update leaves its agent not knowing
// whether it happened) and the 99th percentile of a call's latency over
// its median, both measured by the agents in this run.
//
//   bench_mcp_concurrency [clients] [calls per client]     (default 20, 20)
#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/spawn.h"
#include "data/database/qiv_database.h"
#include "data/services/mcp/mcp_server.h"

namespace {

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr int kTasks = 10000;

int freePort() {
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

// The agents' JSON line, with this process's main loop serving them
// meanwhile; exits when they fail as a whole.
nlohmann::json runAgents(int port, int clients, int calls, const std::string& taskId) {
  const std::string script = std::string(QIV_SOURCE_DIR) + "/bench/mcp/mcp_concurrent_clients.js";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::string modules = std::string("NODE_PATH=") + QIV_NODE_MODULES;
  const std::string clientCount = std::to_string(clients);
  const std::string callCount = std::to_string(calls);
  const char* argv[] = {"/usr/bin/env", modules.c_str(), QIV_NODE,        script.c_str(),  url.c_str(),
                        kToken,         clientCount.c_str(), callCount.c_str(), taskId.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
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
  nlohmann::json out = nlohmann::json::parse(state.out ? state.out : "", nullptr, false);
  g_free(state.out);
  if (!ok || !out.is_object()) {
    std::fprintf(stderr, "the agents failed\n");
    std::exit(1);
  }
  return out;
}

double percentile(std::vector<double> sorted, double share) {
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 20;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  char dirTemplate[] = "/tmp/qiv-bench-mcp-concurrency-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path home(dirTemplate);
  ::setenv("HOME", dirTemplate, 1);
  auto db = qiv::QivDatabase::fromPath((home / "bench.qiv").string(), std::nullopt);
  if (!db->verifyAccess()) return 1;
  std::string taskId;
  db->transaction([&] {
    for (int i = 0; i < kTasks; ++i) {
      qiv::QivDatabase::NewTask task;
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
      task.worldId = id;
      task.title = "Task number " + std::to_string(i);
      task.content = "[{\"insert\":\"note about item " + std::to_string(i % 97) + "\\n\"}]";
      task.orderId = i % 100;
      if (i >= 100) task.parentId = i / 100;
      if (i == 0) taskId = id;
      db->createTask(task);
    }
  });

  qiv::mcp::McpServer server;
  const int port = freePort();
  bool configured = false;
  qiv::spawn([&]() -> qiv::Task<void> {
    co_await server.configure("bench.qiv", db.get(), true, port, false, std::string(kToken));
    configured = true;
  });
  while (!configured) g_main_context_iteration(nullptr, TRUE);
  if (!server.isListening()) {
    std::fprintf(stderr, "the server did not listen: %s\n", server.lastBindError().value_or("").c_str());
    return 1;
  }
  const nlohmann::json out = runAgents(port, clients, calls, taskId);
  server.dispose();

  std::vector<double> latencies = out["latencies"].get<std::vector<double>>();
  std::sort(latencies.begin(), latencies.end());
  std::printf("mcp with %d agents at once: %d of %d calls failed\n", clients, out["failed"].get<int>(),
              out["calls"].get<int>());
  for (const auto& text : out["errors"]) std::printf("  failure: %s\n", text.get<std::string>().c_str());
  if (!latencies.empty()) {
    const double median = percentile(latencies, 0.5);
    std::printf("mcp with %d agents at once: 99th percentile %.2fx the median, slowest %.2fx\n", clients,
                percentile(latencies, 0.99) / median, latencies.back() / median);
  }
  db.reset();
  std::filesystem::remove_all(home);
  return out["failed"].get<int>() == 0 ? 0 : 1;
}
