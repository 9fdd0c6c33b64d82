// The peer server against a client written independently in node with its
// built-in crypto only (tests/support/node/peer_client.js).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "data/services/peer/peer_sync_server.h"
#include "data/sync/sync_payload.h"
#include "support/output_serving_the_loop.h"
#include "support/temp_store.h"
#include "tests/data/services/peer/peer_test_support.h"

namespace qiv {
namespace {

// Runs `argv` with the main loop turning (the server answers meanwhile);
// its standard output, or "" when it failed.
std::string runWithLoop(const std::vector<std::string>& args) {
  return test::outputServingTheLoop(args, std::chrono::seconds(90)).value_or("");
}

TEST(PeerNodeClientTest, AnIndependentClientAuthenticatesPullsAndDecrypts) {
  test::TempStore store;
  SyncCrypto& crypto = test::derivedCrypto();
  for (int counter = 1; counter <= 2; ++counter) {
    const std::string json = "{\"packet\":" + std::to_string(counter) + "}";
    store.db().storeSyncPacket("dev-a", counter,
                               crypto.encryptNow(gzipText(json), SyncCrypto::packetAad("dev-a", counter)));
  }
  const std::vector<std::uint8_t> plain = test::patternBytes(900'000);
  const std::string id = test::storeBlob(store.db(), plain);
  std::vector<std::string> sessions;
  PeerSyncServer::Callbacks callbacks;
  callbacks.onSessionStarted = [&](std::string device, std::optional<std::string> name) {
    sessions.push_back(device + "/" + name.value_or(""));
  };
  PeerSyncServer server(store.db(), crypto, "dev-a", nullptr, callbacks,
                        PeerSyncServerOptions{.listenAddress = "127.0.0.1"});
  test::runTask(server.start());

  const std::string out = runWithLoop({QIV_NODE, QIV_TEST_SUPPORT_DIR "/node/peer_client.js",
                                       std::to_string(server.port()), test::kPeerPassword, test::kPeerUser, "dev-a",
                                       "dev-node", id});
  ASSERT_FALSE(out.empty()) << "the node client failed";
  const nlohmann::json result = nlohmann::json::parse(out);
  EXPECT_EQ(result["fingerprint"], test::runTask(crypto.accountFingerprint()));
  EXPECT_EQ(result["vector"], nlohmann::json({{"dev-a", 2}}));
  EXPECT_EQ(result["packets"], nlohmann::json({"{\"packet\":1}", "{\"packet\":2}"}));
  EXPECT_EQ(result["blobSha256"], id);
  EXPECT_EQ(result["slices"], 2);
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(sessions, std::vector<std::string>{"dev-node/node peer"});
}

}  // namespace
}  // namespace qiv
