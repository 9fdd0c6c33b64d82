// The agent server's cost over the store's own statements: median latency of
// qiv_search_tasks over 100k tasks and of qiv_get_tree of a 10k-task branch,
// measured by the official MCP client library (node) against this process's
// server, against the same SELECTs issued directly on the same connection in
// the same run. Prints ratios only.
//
//   bench_mcp [task count]     (default 100000)
#include <glib.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/listening_server.h"
#include "mcp/node_client.h"
#include "support/fresh_home.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/services/mcp/mcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 21;
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double medianMs(F&& work) {
  work();  // warm-up, as the client does
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

// Runs the client for one tool while this process's main loop serves it.
double clientMedianMs(int port, const std::string& tool, const std::string& arguments) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::optional<std::string> out =
      qiv::bench::runNodeScript("mcp_bench_client.js", {url, kToken, tool, arguments, std::to_string(kRounds)});
  if (!out) {
    std::fprintf(stderr, "the client failed for %s\n", tool.c_str());
    std::exit(1);
  }
  return std::atof(out->c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const qiv::bench::FreshHome home("qiv-bench-mcp");
  auto db = QivDatabase::fromPath(home.file("bench.qiv"), std::nullopt);
  if (!db->verifyAccess()) return 1;

  // 100k tasks with short notes; one root holds a branch of 10k children.
  std::string branchWorldId;
  std::int64_t branchId = 0;
  db->transaction([&] {
    QivDatabase::NewTask root;
    root.title = "Branch";
    root.worldId = "00000000-0000-4000-8000-000000000000";
    branchId = db->createTask(root);
    branchWorldId = root.worldId;
    for (int i = 1; i < count; ++i) {
      QivDatabase::NewTask task;
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
      task.worldId = id;
      task.title = "Task number " + std::to_string(i);
      task.content = "[{\"insert\":\"note " + std::to_string(i % 997) + " about item " + std::to_string(i) + "\\n\"}]";
      task.orderId = i;
      if (i <= 10000) task.parentId = branchId;
      db->createTask(task);
    }
  });

  qiv::SqlConnection& sql = qiv::QivDatabaseInternals::connection(*db);
  const std::string query = "item 4242";
  const double searchSql = medianMs([&] {
    qiv::Statement s = sql.prepare(
        "SELECT * FROM tasks WHERE removed = 0 AND (title LIKE ?1 OR content LIKE ?1) AND (title LIKE ?2 OR "
        "content LIKE ?2) LIMIT 500");
    s.bind(1, std::string("%item%"));
    s.bind(2, std::string("%4242%"));
    while (s.step()) {
    }
  });
  // qiv_get_tree of the branch reads the root's children and, for the 2000
  // nodes it lists, their children: the same rows, read into the same
  // records the store makes.
  const double treeSql = medianMs([&] {
    const char* select = "SELECT * FROM tasks WHERE parent_id = ? AND removed = 0 ORDER BY order_id, id";
    auto readAll = [&](std::int64_t parent) {
      std::vector<qiv::TaskRow> rows;
      qiv::Statement s = sql.prepare(select);
      s.bind(1, parent);
      while (s.step()) rows.push_back(qiv::TaskRow::read(s));
      return rows;
    };
    std::vector<qiv::TaskRow> level = readAll(branchId);
    for (std::size_t i = 0; i < level.size() && i < 2000; ++i) readAll(level[i].id);
  });
  qiv::mcp::McpServer server;
  const int port = qiv::bench::startListening(server, *db, kToken);
  const double searchMcp = clientMedianMs(port, "qiv_search_tasks", R"({"query":")" + query + R"("})");
  const double treeMcp = clientMedianMs(port, "qiv_get_tree", R"({"rootId":")" + branchWorldId + R"(","depth":2})");
  server.dispose();

  std::printf("mcp search over %d tasks: %.2fx the direct SELECT (median of %d calls from the MCP client)\n", count,
              searchMcp / searchSql, kRounds);
  std::printf("mcp get_tree of a 10000-task branch: %.2fx the direct SELECTs (median of %d calls)\n",
              treeMcp / treeSql, kRounds);
  db.reset();
  return 0;
}
