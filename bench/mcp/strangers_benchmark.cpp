// The agent server's and the peer server's answers while strangers hold
// more connections than the server takes (idle, or with headers sent and a
// body that never comes), each reopened as soon as it is cut: the median
// and the slowest of a client's requests (curl, each on a connection of its
// own) over those of the same requests with nobody else connected,
// measured in this run. A server whose cap lets strangers lock clients out
// answers only once one of their connections times out, seconds later.
//
//   bench_strangers [requests]     (default 21)
#include <gio/gio.h>
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "data/database/qiv_database.h"
#include "data/services/mcp/mcp_server.h"
#include "data/services/peer/peer_sync_server.h"
#include "data/sync/sync_crypto.h"
#include "mcp/listening_server.h"
#include "mcp/node_client.h"
#include "support/fresh_home.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
// Connections each kind of stranger holds at once: together more than
// either server's cap.
constexpr int kStrangerConnections = 80;

// A server under strangers: the request a client makes of it (curl's
// arguments before the url), the status that answers it, the request line
// and headers the stalled strangers send, the address they send them from
// ("-": any), and how many connections show the strangers hold the cap.
struct Crowding {
  const char* server;
  std::string url;
  std::vector<std::string> request;
  std::string status;
  std::string stalledHead;
  std::string stalledSource;
  std::size_t heldAtCap;
  std::function<std::size_t()> connectionCount;
};

// A misbehaving client of the tests' script, run in the background until
// the stop file exists (or two minutes pass).
GSubprocess* startStranger(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"/usr/bin/python3", QIV_SOURCE_DIR "/tests/support/misbehaving_http_clients.py"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
  if (!process) {
    std::fprintf(stderr, "python3: %s\n", error->message);
    std::exit(1);
  }
  return process;
}

// The time of each of `count` requests, in milliseconds, sorted; exits
// when one is not answered as it should be.
std::vector<double> requestTimes(const Crowding& crowding, int count) {
  std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60"};
  curl.insert(curl.end(), crowding.request.begin(), crowding.request.end());
  curl.push_back(crowding.url);
  std::vector<double> times;
  for (int request = 0; request < count; ++request) {
    const auto start = Clock::now();
    const std::optional<std::string> status = qiv::bench::runWhileServing(curl);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != crowding.status) {
      std::fprintf(stderr, "%s: request %d was answered %s\n", crowding.server, request,
                   status.value_or("not at all").c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Measures `count` requests alone, then as many while strangers crowd the
// server at `port` until the file `stop` exists, and prints the ratios.
void measure(const Crowding& crowding, int port, const std::string& stop, int count) {
  const std::vector<double> alone = requestTimes(crowding, count);

  const std::string portText = std::to_string(port);
  const std::string held = std::to_string(kStrangerConnections);
  std::filesystem::remove(stop);
  GSubprocess* idle = startStranger({"idle", "127.0.0.1", portText, held, stop, "120", "0"});
  GSubprocess* stalled = startStranger({"idle", "127.0.0.1", portText, held, stop, "120", "0",
                                        crowding.stalledSource, crowding.stalledHead});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Wakes the loop to look at the count while no connection comes.
  const guint tick = g_timeout_add(50, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (crowding.connectionCount() < crowding.heldAtCap && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  if (crowding.connectionCount() < crowding.heldAtCap) {
    std::fprintf(stderr, "%s: the strangers held only %zu connections\n", crowding.server,
                 crowding.connectionCount());
    std::exit(1);
  }
  const std::vector<double> crowded = requestTimes(crowding, count);
  std::ofstream(stop).put('x');
  for (GSubprocess* stranger : {idle, stalled}) {
    bool done = false;
    g_subprocess_wait_async(
        stranger, nullptr, [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(stranger);
  }
  std::printf("%s request with strangers holding %d connections: median %.2fx, slowest %.2fx the requests alone "
              "(%d requests each)\n",
              crowding.server, 2 * kStrangerConnections, crowded[crowded.size() / 2] / alone[alone.size() / 2],
              crowded.back() / alone.back(), count);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 21;
  const qiv::bench::FreshHome home("qiv-bench-strangers");
  auto db = qiv::QivDatabase::fromPath(home.file("bench.qiv"), std::nullopt);
  if (!db->verifyAccess()) return 1;

  {
    qiv::mcp::McpServer server;
    const int port = qiv::bench::startListening(server, *db, kToken);
    measure({.server = "mcp",
             .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp",
             .request = {"-X", "POST", "-H", std::string("authorization: Bearer ") + kToken, "-H",
                         "content-type: application/json", "--data", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
             .status = "200",
             .stalledHead = "POST /mcp HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
                            "Content-Length: 100\\r\\n\\r\\n",
             .stalledSource = "-",
             .heldAtCap = 64,
             .connectionCount = [&] { return server.connectionCount(); }},
            port, home.file("stop"), count);
    server.dispose();
  }
  {
    // A request without a session, answered from its headers: what the
    // strangers compete with is the connection, not the work of the answer.
    qiv::SyncCrypto crypto;
    qiv::PeerSyncServer server(*db, crypto, "dev-a", nullptr, {}, {.listenAddress = "127.0.0.1"});
    bool started = false;
    qiv::spawn([&]() -> qiv::Task<void> {
      try {
        co_await crypto.deriveKey("bench password", "bench");
        co_await server.start();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the peer server did not listen: %s\n", e.what());
      }
      started = true;
    });
    while (!started) g_main_context_iteration(nullptr, TRUE);
    if (server.port() == 0) return 1;
    measure({.server = "peer",
             .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/peer/v2/vector",
             .request = {},
             .status = "401",
             .stalledHead = "POST /peer/v2/auth/start HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
                            "application/json\\r\\nContent-Length: 100\\r\\n\\r\\n",
             .stalledSource = "127.0.0.2",
             .heldAtCap = 2 * qiv::PeerSyncServer::kMaxConnectionsPerAddress,
             .connectionCount = [&] { return server.connectionCount(); }},
            server.port(), home.file("stop"), count);
    bool stopped = false;
    qiv::spawn([&]() -> qiv::Task<void> {
      co_await server.stop();
      stopped = true;
    });
    while (!stopped) g_main_context_iteration(nullptr, TRUE);
  }
  db.reset();
  return 0;
}
