// The agent server under twenty agents at once: twenty clients of the
// official MCP client library (node) make mixed tool calls (search, tree, a
// task, an update, a create) against this process's server over a store of
// 10,000 tasks, every call on a connection of its own. Prints how many
// calls failed (none may: a failed update leaves its agent not knowing
// whether it happened) and the 99th percentile of a call's latency over
// its median, both measured by the agents in this run.
//
//   bench_mcp_concurrency [clients] [calls per client]     (default 20, 20)
#include <gio/gio.h>
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/listening_server.h"
#include "mcp/node_client.h"
#include "support/fresh_home.h"
#include "data/database/qiv_database.h"
#include "data/services/mcp/mcp_server.h"

namespace {

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr int kTasks = 10000;

// The agents' JSON line, with this process's main loop serving them
// meanwhile; exits when they fail as a whole.
nlohmann::json runAgents(int port, int clients, int calls, const std::string& taskId) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::optional<std::string> text = qiv::bench::runNodeScript(
      "mcp_concurrent_clients.js", {url, kToken, std::to_string(clients), std::to_string(calls), taskId});
  nlohmann::json out = nlohmann::json::parse(text.value_or(""), nullptr, false);
  if (!text || !out.is_object()) {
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
  const qiv::bench::FreshHome home("qiv-bench-mcp-concurrency");
  auto db = qiv::QivDatabase::fromPath(home.file("bench.qiv"), std::nullopt);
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
  const int port = qiv::bench::startListening(server, *db, kToken);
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
  return out["failed"].get<int>() == 0 ? 0 : 1;
}
