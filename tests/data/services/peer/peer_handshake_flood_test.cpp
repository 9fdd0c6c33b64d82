// Kept apart from the other server tests: it runs without the sanitizer's
// quarantine of freed memory (see its CMake entry), which would otherwise
// be the growth the resident-memory samples measure.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "data/services/peer/peer_sync_server.h"
#include "support/temp_store.h"
#include "tests/data/services/peer/peer_test_support.h"

namespace qiv {
namespace {

TEST(PeerHandshakeFloodTest, PendingHandshakesStayWithinTheirCap) {
  // 1,000 starts from one host, one connection: the table keeps the
  // newest 256, and the process does not grow with the starts.
  test::TempStore store;
  PeerSyncServer server(store.db(), test::derivedCrypto(), "dev-a", nullptr, {},
                        PeerSyncServerOptions{.listenAddress = "127.0.0.1"});
  test::runTask(server.start());
  auto port = [&] { return server.port(); };
  auto residentKiB = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const std::string script =
      "import http.client, json, os, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
      "for i in range(int(sys.argv[2])):\n"
      "    c.request('POST', '/peer/v2/auth/start', json.dumps({'nonce_a': os.urandom(16).hex()}),\n"
      "              {'Content-Type': 'application/json'})\n"
      "    r = c.getresponse(); r.read()\n"
      "    assert r.status == 200, r.status\n";
  auto flood = [&](int count) {
    const std::string ports = std::to_string(port());
    const std::string counts = std::to_string(count);
    const char* argv[] = {"python3", "-c", script.c_str(), ports.c_str(), counts.c_str(), nullptr};
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
    ASSERT_NE(process, nullptr);
    bool done = false;
    g_subprocess_wait_async(
        process, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &done);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }, std::chrono::seconds(120)));
    EXPECT_TRUE(g_subprocess_get_successful(process));
    g_object_unref(process);
  };
  flood(300);
  const long before = residentKiB();
  flood(1000);
  const long after = residentKiB();
  std::cout << "resident KiB after 300 starts: " << before << ", after 1,300: " << after << "\n";
  EXPECT_EQ(server.pendingHandshakeCount(), PeerSyncServer::kMaxPendingHandshakes);
  EXPECT_LT(after - before, 4 * 1024) << "resident KiB before " << before << ", after " << after;
  // The newest handshakes still complete.
  EXPECT_FALSE(test::handshake(port(), test::derivedCrypto()).empty());
}

}  // namespace
}  // namespace qiv
