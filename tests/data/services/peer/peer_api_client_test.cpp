/*
 * Runs the peer client against a real server on loopback, both driven by the test's main loop, so
 * a call passes through handshake, session and answer as between two devices. The fixture's server
 * reports sessions and sync requests through callbacks into two lists, which tests read after
 * letting the loop run a little longer. It takes its time from a field that a test moves to make a
 * session expire. Other tests hand answers straight to the parsing functions, or connect to peers
 * that stay silent or answer too slowly, to check the time limits.
 */
#include "data/services/peer/peer_api_client.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "data/services/peer/peer_sync_server.h"
#include "data/sync/sync_format_error.h"
#include "support/temp_store.h"
#include "support/loopback_port.h"
#include "tests/data/services/peer/peer_test_support.h"

namespace qiv {
namespace {

using test::runTask;

// Returns the exception by value so the caller can check status and text. If the task succeeds,
// the failure is recorded and the status is -1, which no HTTP answer has, so the caller's own
// checks fail too.
template <typename T>
SyncApiException apiFailure(Task<T> task) {
  try {
    runTask(std::move(task), std::chrono::seconds(20));
  } catch (const SyncApiException& error) {
    return error;
  }
  ADD_FAILURE() << "no SyncApiException";
  return SyncApiException("", -1);
}

class PeerApiClientTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    // The base goes first because the server below is built on the store it opens.
    TempStoreTest::SetUp();
    PeerSyncServer::Callbacks callbacks;
    callbacks.onSessionStarted = [this](std::string device, std::optional<std::string> name) {
      sessions_.push_back(device + "/" + name.value_or("<none>"));
    };
    callbacks.onSyncRequested = [this](std::string device, std::string address, int port) {
      requests_.push_back(device + "@" + address + ":" + std::to_string(port));
    };
    server_ = std::make_unique<PeerSyncServer>(db(), test::derivedCrypto(), "dev-a", nullptr, std::move(callbacks),
                                               PeerSyncServerOptions{.listenAddress = "127.0.0.1"});
    // The start has to finish before a client is built, because client() reads the port the server
    // was bound to.
    runTask(server_->start());
    // The server's time stands still at now_ until a test advances it, so a slow run cannot expire
    // a session.
    server_->setClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    // The server works on the store, so it goes before the base class tears the store down.
    server_.reset();
    TempStoreTest::TearDown();
  }

  // The expected peer is the id the server has to prove in the handshake. The server is dev-a, so
  // any other value makes the client refuse it.
  std::unique_ptr<PeerApiClient> client(const std::string& expectedPeer = "dev-a") {
    return std::make_unique<PeerApiClient>("127.0.0.1", server_->port(), expectedPeer, "dev-b", "Desk",
                                           test::derivedCrypto());
  }

  PeerSyncServer::Clock::time_point now_ = PeerSyncServer::Clock::now();
  std::unique_ptr<PeerSyncServer> server_;
  std::vector<std::string> sessions_;
  std::vector<std::string> requests_;
};

TEST_F(PeerApiClientTest, PullsEverythingThePeerServes) {
  // The counter seeds each packet's bytes, so comparing a payload also shows which packet it came
  // from.
  for (int i = 1; i <= 3; ++i) db().storeSyncPacket("dev-a", i, test::patternBytes(50, static_cast<std::uint8_t>(i)));
  const std::vector<std::uint8_t> plain = test::patternBytes(700'000);
  const std::string id = test::storeBlob(db(), plain);
  std::unique_ptr<PeerApiClient> peer = client();
  EXPECT_EQ(peer->sourceName(), "peer dev-a@127.0.0.1:" + std::to_string(server_->port()));

  EXPECT_EQ(runTask(peer->getVector()), (SyncVector{{"dev-a", 3}}));
  // The vector says packet 1 is already held, so packets 2 and 3 come back and index 1 holds
  // counter 3.
  const RemoteChanges page = runTask(peer->getChanges(SyncVector{{"dev-a", 1}}, 7));
  EXPECT_FALSE(page.hasMore);
  ASSERT_EQ(page.changes.size(), 2u);
  EXPECT_EQ(page.changes[1], (RemotePacket{"dev-a", 3, test::patternBytes(50, 3)}));
  const auto hashes = runTask(peer->getStreamHashes("dev-a", 1, 3));
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->at(2), db().syncPacketHashAt("dev-a", 2).value());

  std::vector<std::uint8_t> sealed;
  while (true) {
    // Each request starts at the number of bytes already held, and the peer's answer decides how
    // many follow. Sealing added 28 bytes to the 700'000, so the loop ends at 700'028.
    const std::optional<BlobSlice> slice =
        runTask(peer->getBlobSlice(id, 0, static_cast<std::int64_t>(sealed.size())));
    ASSERT_TRUE(slice);
    EXPECT_TRUE(slice->ranged);
    EXPECT_EQ(slice->total, 700'028);
    sealed.insert(sealed.end(), slice->bytes.begin(), slice->bytes.end());
    if (static_cast<std::int64_t>(sealed.size()) >= *slice->total) break;
  }
  // The blob was sealed as a whole with its id as associated data, so it can be opened only once
  // the slices are joined, and only under the same id.
  EXPECT_EQ(test::derivedCrypto().decryptNow(sealed, SyncCrypto::blobAad(id)), plain);
  // An id the peer does not hold gives an empty result, not an exception.
  EXPECT_EQ(runTask(peer->getBlobSlice(std::string(64, 'b'), 0, 0)), std::nullopt);
  EXPECT_EQ(runTask(peer->getBlob(std::string(64, 'b'))), std::nullopt);

  runTask(peer->requestSync(4321));
  // The callbacks run on the main loop, so it gets a moment before the lists are read.
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(requests_, std::vector<std::string>{"dev-b@127.0.0.1:4321"});
  // One entry after all these calls: the client shook hands once and kept using that session.
  EXPECT_EQ(sessions_, std::vector<std::string>{"dev-b/Desk"});
}

TEST_F(PeerApiClientTest, APeerProvingAnotherDeviceIdIsRefusedBeforeCompleting) {
  std::unique_ptr<PeerApiClient> peer = client("dev-x");
  const SyncApiException error = apiFailure(peer->getVector());
  EXPECT_EQ(error.statusCode(), 401);
  EXPECT_EQ(error.message(), "Peer failed mutual authentication");
  // The client raised the 401 itself on seeing the wrong id, so the server is still waiting for
  // the second step.
  EXPECT_EQ(server_->pendingHandshakeCount(), 1u);  // no auth/complete came
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(PeerApiClientTest, AProofUnderAnotherKeyIsRefused) {
  SyncCrypto other;
  // Same user but another password gives other keys, so the proof fails although the device id is
  // right. Key derivation is slow by design, hence the long limit.
  runTask(other.deriveKey("another-password", test::kPeerUser), std::chrono::seconds(120));
  PeerApiClient peer("127.0.0.1", server_->port(), "dev-a", "dev-b", std::nullopt, other);
  EXPECT_EQ(apiFailure(peer.getVector()).message(), "Peer failed mutual authentication");
}

TEST_F(PeerApiClientTest, AnExpiredSessionIsRenewedOnceAndErrorsCarryThePeerStatus) {
  std::unique_ptr<PeerApiClient> peer = client();
  runTask(peer->getVector());
  // This takes the server's clock past the session's life. The next call still succeeds because
  // the client shakes hands again, which the second session entry confirms.
  now_ += std::chrono::seconds(601);
  runTask(peer->getVector());
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(sessions_.size(), 2u);

  // Counters start at 1, so a range from 0 is refused, while 1 to 3 was accepted in the test
  // above.
  const SyncApiException error = apiFailure(peer->getStreamHashes("dev-a", 0, 3));
  EXPECT_EQ(error.statusCode(), 400);
  EXPECT_EQ(error.message(), "Peer API error: {\"error\":\"invalid range\"}");
  EXPECT_STREQ(error.what(), "SyncApiException(400): Peer API error: {\"error\":\"invalid range\"}");
}

// What a peer answers is outside JSON: nested past the bound it is no
// answer, whatever else it holds.
TEST(PeerAnswerTest, AnswersNestedPastTheBoundAreRefused) {
  auto answer = [](const std::string& text) {
    RelayResponse response;
    response.status = 200;
    response.body.assign(text.begin(), text.end());
    return response;
  };
  // The brackets balance, so the text is well-formed JSON and depth is the only ground for
  // refusing it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(PeerApiClient::readVectorAnswer(answer(R"({"vectors":{"a":1},"x":)" + deep + "}")), SyncFormatError);
  EXPECT_THROW(PeerApiClient::readChangesAnswer(answer(R"({"changes":[],"has_more":false,"x":)" + deep + "}")),
               SyncFormatError);
  EXPECT_EQ(PeerApiClient::readVectorAnswer(answer(R"({"vectors":{"a":3}})")).counterFor("a"), 3);
  const RemoteChanges page = PeerApiClient::readChangesAnswer(
      answer(R"({"changes":[{"origin_device_id":"a","counter":2,"payload":"AAEC"}],"has_more":true})"));
  // "AAEC" is base64 for the bytes 0, 1, 2.
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0].payload, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_TRUE(page.hasMore);
}

TEST_F(PeerApiClientTest, AServerWithoutKeysFailsTheHandshakeStart) {
  SyncCrypto underived;
  PeerSyncServer server(db(), underived, "dev-a", nullptr, {}, PeerSyncServerOptions{.listenAddress = "127.0.0.1"});
  runTask(server.start());
  PeerApiClient peer("127.0.0.1", server.port(), "dev-a", "dev-b", std::nullopt, test::derivedCrypto());
  const SyncApiException error = apiFailure(peer.getChanges({}, 100));
  EXPECT_EQ(error.statusCode(), 503);
  // The prefix tells the stage: a refused handshake start reads differently from the "Peer API
  // error" of a call made within a session.
  EXPECT_EQ(error.message(), "Peer auth start failed: {\"error\":\"not ready\"}");
}

TEST(PeerApiClientHungPeerTest, APeerThatNeverAnswersIsGivenUpWithinTheTimeOut) {
  // A listening socket that is never accepted from: the system completes
  // the connection, and nothing ever answers.
  const test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  PeerApiClient peer("127.0.0.1", listener.port(), "dev-a", "dev-b", std::nullopt, test::derivedCrypto(),
                     PeerApiClientOptions{.ioTimeout = std::chrono::seconds(2)});
  const auto started = std::chrono::steady_clock::now();
  // The 15 s limit lies above the 6 s checked below, so a late failure is still measured.
  EXPECT_THROW(runTask(peer.getVector(), std::chrono::seconds(15)), SyncNetworkError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

// A peer that answers a byte every half second is never silent long enough
// for the read time-out; the exchange's deadline cuts it off, and every
// later call of the same client fails at once.
TEST(PeerApiClientHungPeerTest, APeerThatDripsItsAnswerIsCutOffAtTheExchangeDeadline) {
  const char* argv[] = {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/dripping_http_server.py", "400", "0.5", "120",
                        nullptr};
  GError* error = nullptr;
  GSubprocess* server = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  ASSERT_NE(server, nullptr) << (error ? error->message : "");
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(server));
  // The script prints its port as its first line, and this read blocks until it does.
  gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
  ASSERT_NE(line, nullptr);
  const int port = std::atoi(line);
  g_free(line);
  // Gaps of 0.5 s never reach the 2 s read time-out, so only the 3 s deadline can end the
  // exchange.
  PeerApiClient peer("127.0.0.1", port, "dev-a", "dev-b", std::nullopt, test::derivedCrypto(),
                     PeerApiClientOptions{.ioTimeout = std::chrono::seconds(2),
                                          .exchangeDeadline = std::chrono::milliseconds(3000)});
  const auto started = std::chrono::steady_clock::now();
  try {
    runTask(peer.getVector(), std::chrono::seconds(60));
    ADD_FAILURE() << "the dripped answer was taken";
  } catch (const SyncNetworkError& failure) {
    // A read time-out throws the same type, so the text is what proves that the deadline ended the
    // call.
    EXPECT_NE(std::string(failure.what()).find("took longer than 3 s"), std::string::npos) << failure.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_THROW(runTask(peer.getVector(), std::chrono::seconds(5)), SyncNetworkError);
  g_subprocess_force_exit(server);
  g_subprocess_wait(server, nullptr, nullptr);
  // The stdout pipe belongs to the subprocess object and is not released here; the line reader
  // holds its own reference.
  g_object_unref(lines);
  g_object_unref(server);
}

}  // namespace
}  // namespace qiv
