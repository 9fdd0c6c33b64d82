#include "data/services/peer/peer_sync_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "data/sync/sync_journal.h"
#include "support/connections_of_every_kind.h"
#include "support/misbehaving_clients.h"
#include "support/temp_store.h"
#include "tests/data/services/peer/peer_test_support.h"

namespace qiv {
namespace {

using Json = nlohmann::json;
using test::curl;
using test::errorOf;
using test::postJson;
using test::Reply;

class PeerSyncServerTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    journal_ = std::make_unique<SyncJournal>(db());
    callbacks_.onSyncRequested = [this](std::string device, std::string address, int port) {
      requests_.push_back(device + "@" + address + ":" + std::to_string(port));
    };
    callbacks_.onSessionStarted = [this](std::string device, std::optional<std::string> name) {
      sessions_.push_back(device + "/" + name.value_or("<none>"));
    };
    callbacks_.packageLocalChanges = [this]() -> Task<void> {
      ++packagings_;
      co_return;
    };
    server_ = makeServer(test::derivedCrypto());
  }
  void TearDown() override {
    server_.reset();
    journal_.reset();
    TempStoreTest::TearDown();
  }

  std::unique_ptr<PeerSyncServer> makeServer(
      SyncCrypto& crypto, std::chrono::milliseconds requestTimeout = PeerSyncServerOptions{}.requestTimeout) {
    auto server = std::make_unique<PeerSyncServer>(
        db(), crypto, "dev-a", journal_.get(), callbacks_,
        PeerSyncServerOptions{.listenAddress = "127.0.0.1", .requestTimeout = requestTimeout});
    test::runTask(server->start());
    server->setClockForTesting([this] { return now_; });
    return server;
  }

  int port() const { return server_->port(); }
  Reply get(const std::string& route, std::vector<std::string> extra = {}) {
    extra.push_back(test::peerUrl(port(), route));
    return curl(extra);
  }
  Reply authedGet(const std::string& token, const std::string& route, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = test::sessionHeader(token);
    args.insert(args.end(), extra.begin(), extra.end());
    return get(route, args);
  }
  void storePackets(const std::string& origin, int count) {
    for (int i = 1; i <= count; ++i) {
      const std::vector<std::uint8_t> payload = test::patternBytes(40, static_cast<std::uint8_t>(i));
      db().storeSyncPacket(origin, i, payload);
    }
  }
  std::vector<SyncLogEventRow> events(const std::string& kind) {
    std::vector<SyncLogEventRow> out;
    for (const SyncLogEventRow& row : db().getSyncLogEvents({})) {
      if (row.kind == kind) out.push_back(row);
    }
    return out;
  }

  PeerSyncServer::Clock::time_point now_ = PeerSyncServer::Clock::now();
  std::unique_ptr<SyncJournal> journal_;
  PeerSyncServer::Callbacks callbacks_;
  std::unique_ptr<PeerSyncServer> server_;
  std::vector<std::string> requests_;
  std::vector<std::string> sessions_;
  int packagings_ = 0;
};

TEST_F(PeerSyncServerTest, EveryRequestIsNotReadyBeforeTheKeysAreDerived) {
  SyncCrypto underived;
  std::unique_ptr<PeerSyncServer> server = makeServer(underived);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  for (const std::string& path : {"/", "/peer/v2/nothing", "/peer/v2/vector", "/peer/v2/auth/start"}) {
    const Reply reply = curl({"-X", "POST", "--data", "{}", base + path});
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(errorOf(reply), "not ready") << path;
    EXPECT_NE(reply.headers.find("content-type: application/json; charset=utf-8"), std::string::npos);
  }
}

// The failure table in its order: no route before no session before the
// route's own checks.
TEST_F(PeerSyncServerTest, FailureTableAnswersInOrder) {
  const std::string token = test::handshake(port(), test::derivedCrypto());
  const std::string badBlob(64, 'A');
  struct Case {
    std::string name;
    std::vector<std::string> args;  // curl arguments before the URL
    std::string route;
    int status;
    std::string error;
  };
  const std::vector<std::string> auth = test::sessionHeader(token);
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), auth.begin(), auth.end());
    return args;
  };
  const std::vector<Case> cases = {
      {"unknown path", {}, "/nothing", 404, "not found"},
      {"unknown path with session", with({}), "/nothing", 404, "not found"},
      {"wrong method", {"-X", "POST", "--data", "{}"}, "/vector", 404, "not found"},
      {"GET of an auth route", {}, "/auth/start", 404, "not found"},
      {"vector without session", {}, "/vector", 401, "unauthorized"},
      {"changes without session", {}, "/changes", 401, "unauthorized"},
      {"hashes without session", {}, "/hashes?device=x&from=1&to=2", 401, "unauthorized"},
      {"blob without session, bad id", {}, "/blobs/" + badBlob, 401, "unauthorized"},
      {"sync-request without session", {"-X", "POST", "--data", "{\"port\":80}"}, "/sync-request", 401,
       "unauthorized"},
      {"scheme in other case", {"-H", "Authorization: qiv-session " + token}, "/vector", 401, "unauthorized"},
      {"bearer scheme", {"-H", "Authorization: Bearer " + token}, "/vector", 401, "unauthorized"},
      {"unknown token", {"-H", "Authorization: Qiv-Session 0123"}, "/vector", 401, "unauthorized"},
      {"token with a trailing blank", {"-H", "Authorization: Qiv-Session " + token + "x"}, "/vector", 401,
       "unauthorized"},
      {"have not JSON", with({}), "/changes?have=nope", 400, "invalid have vector"},
      {"have not an object", with({}), "/changes?have=%5B1%5D", 400, "invalid have vector"},
      {"have with a text counter", with({}), "/changes?have=%7B%22a%22%3A%221%22%7D", 400, "invalid have vector"},
      {"hashes without device", with({}), "/hashes?from=1&to=2", 400, "invalid range"},
      {"hashes from 0", with({}), "/hashes?device=x&from=0&to=2", 400, "invalid range"},
      {"hashes to below from", with({}), "/hashes?device=x&from=5&to=4", 400, "invalid range"},
      {"hashes to not a number", with({}), "/hashes?device=x&from=1&to=z", 400, "invalid range"},
      {"blob id in upper case", with({}), "/blobs/" + badBlob, 400, "invalid blob id"},
      {"blob id too short", with({}), "/blobs/abc", 400, "invalid blob id"},
      {"blob not held", with({}), "/blobs/" + std::string(64, 'a'), 404, "not held"},
      {"sync-request without body", with({"-X", "POST"}), "/sync-request", 400, "bad request"},
      {"sync-request port 65536", with({"-X", "POST", "--data", "{\"port\":65536}"}), "/sync-request", 400,
       "bad request"},
      {"sync-request port 0", with({"-X", "POST", "--data", "{\"port\":0}"}), "/sync-request", 400, "bad request"},
      {"sync-request port as text", with({"-X", "POST", "--data", "{\"port\":\"80\"}"}), "/sync-request", 400,
       "bad request"},
      {"range number too large", with({"-H", "Range: bytes=99999999999999999999-"}),
       "/blobs/" + std::string(64, 'a'), 404, "not held"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(test::peerUrl(port(), c.route));
    const Reply reply = curl(args);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.name;
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(PeerSyncServerTest, HandshakeChecks) {
  SyncCrypto& crypto = test::derivedCrypto();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> starts = {
      {"not JSON", "nonce", 400, "bad request"},
      {"not an object", "[1]", 400, "bad request"},
      {"bad UTF-8", "{\"nonce_a\":\"\xff\xfe\"}", 400, "bad request"},
      {"nonce absent", "{\"device_id\":\"b\"}", 400, "bad request"},
      {"nonce empty", "{\"nonce_a\":\"\"}", 400, "bad request"},
      {"nonce of 129 characters", Json{{"nonce_a", std::string(129, 'n')}}.dump(), 400, "bad request"},
      {"nonce of 128 characters", Json{{"nonce_a", std::string(128, 'n')}}.dump(), 200, ""},
      {"nonce a number", "{\"nonce_a\":12}", 500, "internal"},
      {"body over 64 KiB", Json{{"nonce_a", "n"}, {"pad", std::string(70'000, 'p')}}.dump(), 400, "bad request"},
  };
  for (const Case& c : starts) {
    const Reply reply = postJson(port(), "/auth/start", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.name;
  }

  // The responder's proof is over its own id with the responder's prefix.
  test::HandshakeStart start = test::startHandshake(port());
  const std::string nonceB = start.answer["nonce_b"];
  EXPECT_EQ(start.answer["device_id"], "dev-a");
  EXPECT_EQ(start.answer["proof_b"], test::peerHmac(crypto, PeerProtocol::respProofInput(start.nonceA, nonceB, "dev-a")));
  EXPECT_NE(start.answer["proof_b"], test::peerHmac(crypto, PeerProtocol::initProofInput(start.nonceA, nonceB, "dev-a")));

  const std::string proof = test::peerHmac(crypto, PeerProtocol::initProofInput(start.nonceA, nonceB, "dev-b"));
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto complete = [&](const std::string& nonce, const std::string& proofA) {
    return postJson(port(), "/auth/complete",
                    Json{{"device_id", "dev-b"}, {"nonce_a", nonce}, {"proof_a", proofA}}.dump());
  };
  const std::vector<std::pair<Reply, std::string>> completes = {
      {postJson(port(), "/auth/complete", "{\"device_id\":\"dev-b\",\"nonce_a\":\"x\"}"), "bad request"},
      {complete("never-started", proof), "unknown handshake"},
      {complete(start.nonceA, upper), "bad proof"},
      // Usable once, even after a bad proof.
      {complete(start.nonceA, proof), "unknown handshake"},
  };
  for (const auto& [reply, error] : completes) EXPECT_EQ(errorOf(reply), error) << reply.body;
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(PeerSyncServerTest, LifetimesOfHandshakesAndSessions) {
  SyncCrypto& crypto = test::derivedCrypto();
  test::HandshakeStart late = test::startHandshake(port());
  now_ += std::chrono::seconds(31);
  const std::string nonceB = late.answer["nonce_b"];
  const Reply expired = postJson(
      port(), "/auth/complete",
      Json{{"device_id", "dev-b"},
           {"nonce_a", late.nonceA},
           {"proof_a", test::peerHmac(crypto, PeerProtocol::initProofInput(late.nonceA, nonceB, "dev-b"))}}
          .dump());
  EXPECT_EQ(errorOf(expired), "unknown handshake");

  const std::string first = test::handshake(port(), crypto, "dev-b", "Laptop");
  now_ += std::chrono::seconds(300);
  const std::string second = test::handshake(port(), crypto, "dev-b");
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(sessions_, (std::vector<std::string>{"dev-b/Laptop", "dev-b/<none>"}));
  EXPECT_EQ(authedGet(first, "/vector").status, 200);
  EXPECT_EQ(authedGet(second, "/vector").status, 200);
  now_ += std::chrono::seconds(300);  // the first is 600 s old
  EXPECT_EQ(authedGet(first, "/vector").status, 401);
  EXPECT_EQ(authedGet(second, "/vector").status, 200);
  // One journal run per token.
  int serveRuns = 0;
  for (const SyncLogRunRow& run : db().getSyncLogRuns()) serveRuns += run.trigger == "lan-serve";
  EXPECT_EQ(serveRuns, 2);
  EXPECT_EQ(packagings_, 3);
}

TEST_F(PeerSyncServerTest, NameOfTheWrongTypeKeepsTheSessionAndReportsNothing) {
  SyncCrypto& crypto = test::derivedCrypto();
  test::HandshakeStart start = test::startHandshake(port());
  const std::string nonceB = start.answer["nonce_b"];
  const Reply reply = postJson(
      port(), "/auth/complete",
      Json{{"device_id", "dev-b"}, {"device_name", 7}, {"nonce_a", start.nonceA},
           {"proof_a", test::peerHmac(crypto, PeerProtocol::initProofInput(start.nonceA, nonceB, "dev-b"))}}
          .dump());
  ASSERT_EQ(reply.status, 200);
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(sessions_.empty());
  EXPECT_EQ(authedGet(Json::parse(reply.body)["session"], "/vector").status, 200);
}

TEST_F(PeerSyncServerTest, ChangesPagesAndJournal) {
  storePackets("dev-c", 101);
  storePackets("dev-d", 2);
  const std::string token = test::handshake(port(), test::derivedCrypto());
  auto page = [&](const std::string& query) {
    const Reply reply = authedGet(token, "/changes" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  };
  struct Case {
    std::string query;
    std::size_t count;
    bool hasMore;
  };
  const std::string have100 = "?have=%7B%22dev-c%22%3A1%2C%22dev-d%22%3A2%7D";  // {"dev-c":1,"dev-d":2}
  for (const Case& c : std::vector<Case>{{"?limit=0", 1, true},
                                         {"?limit=5000", 103, false},
                                         {"?limit=many", 100, true},
                                         {have100 + "&limit=100", 100, false},
                                         {"?have=%7B%22dev-c%22%3A101%2C%22dev-d%22%3A2%7D", 0, false}}) {
    const Json json = page(c.query);
    EXPECT_EQ(json["changes"].size(), c.count) << c.query;
    EXPECT_EQ(json["has_more"], c.hasMore) << c.query;
  }
  const Reply raw = authedGet(token, "/changes?limit=2");
  EXPECT_EQ(raw.body.substr(0, 32), "{\"changes\":[{\"origin_device_id\":") << raw.body;
  const Json first = Json::parse(raw.body)["changes"][0];
  EXPECT_EQ(first["origin_device_id"], "dev-c");
  EXPECT_EQ(first["counter"], 1);
  const std::vector<std::uint8_t> payload = test::patternBytes(40, 1);
  gchar* encoded = g_base64_encode(payload.data(), payload.size());
  EXPECT_EQ(first["payload"], encoded);
  g_free(encoded);
  EXPECT_TRUE(first["stored_at"].is_string());

  // 1 + 103 + 100 + 100 + 2 served packets, one note for the empty page.
  EXPECT_EQ(events("packet-served").size(), 306u);
  const std::vector<SyncLogEventRow> notes = events("note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message.value_or(""), "Peer already holds everything this device has");
  EXPECT_EQ(notes[0].direction, "out");
  const SyncLogEventRow served = events("packet-served").front();
  EXPECT_EQ(served.packetHash.value_or(""), db().syncPacketHashAt("dev-c", 1).value_or("?"));
  EXPECT_EQ(served.detailJson.value_or(""), "{\"bytes\":40}");
}

TEST_F(PeerSyncServerTest, HashesAreCutAt501Counters) {
  storePackets("dev-c", 600);
  const std::string token = test::handshake(port(), test::derivedCrypto());
  const Reply reply = authedGet(token, "/hashes?device=dev-c&from=1&to=10000");
  ASSERT_EQ(reply.status, 200);
  const Json hashes = Json::parse(reply.body)["hashes"];
  EXPECT_EQ(hashes.size(), 501u);
  EXPECT_TRUE(hashes.contains("501"));
  EXPECT_FALSE(hashes.contains("502"));
  EXPECT_EQ(hashes["7"], db().syncPacketHashAt("dev-c", 7).value());
  const std::vector<SyncLogEventRow> served = events("hashes-served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].message.value_or(""), "Peer verified stream #1\u2013#501 (501 hash(es) answered)");
}

TEST_F(PeerSyncServerTest, BlobRangesInEitherLetterCase) {
  SyncCrypto& crypto = test::derivedCrypto();
  const std::vector<std::uint8_t> plain = test::patternBytes(72);  // 100 bytes once encrypted
  const std::string id = test::storeBlob(db(), plain);
  const std::string token = test::handshake(port(), crypto);
  struct Case {
    std::string header;
    int status;
    std::size_t size;
    std::string contentRange;
  };
  for (const Case& c : std::vector<Case>{{"Range: bytes=0-524287", 206, 100, "bytes 0-99/100"},
                                         {"range: bytes=0-9", 206, 10, "bytes 0-9/100"},
                                         {"RANGE:  BYTES=0-9 ", 206, 10, "bytes 0-9/100"},
                                         {"Range: bytes=90-", 206, 10, "bytes 90-99/100"},
                                         {"Range: bytes=200-300", 200, 100, ""},
                                         {"Range: bytes=5-2", 200, 100, ""},
                                         {"Range: items=0-9", 200, 100, ""},
                                         {"X-None: 1", 200, 100, ""}}) {
    const Reply reply = authedGet(token, "/blobs/" + id, {"-H", c.header});
    EXPECT_EQ(reply.status, c.status) << c.header;
    EXPECT_EQ(reply.body.size(), c.size) << c.header;
    EXPECT_NE(reply.headers.find("content-type: application/octet-stream"), std::string::npos);
    if (!c.contentRange.empty()) {
      EXPECT_NE(reply.headers.find("content-range: " + c.contentRange), std::string::npos) << reply.headers;
    }
  }
  // Small bodies are encrypted per request: different bytes, same plain.
  const Reply one = authedGet(token, "/blobs/" + id);
  const Reply two = authedGet(token, "/blobs/" + id);
  EXPECT_NE(one.body, two.body);
  for (const Reply* reply : {&one, &two}) {
    const std::vector<std::uint8_t> sealed(reply->body.begin(), reply->body.end());
    EXPECT_EQ(crypto.decryptNow(sealed, SyncCrypto::blobAad(id)), plain);
  }
}

TEST_F(PeerSyncServerTest, LargeBlobSlicesComeFromOneEncryptionWhileAskedFor) {
  SyncCrypto& crypto = test::derivedCrypto();
  const std::vector<std::uint8_t> plain = test::patternBytes(700'000 - 28);
  const std::string id = test::storeBlob(db(), plain);
  const std::string token = test::handshake(port(), crypto);
  auto slice = [&](const std::string& range) { return authedGet(token, "/blobs/" + id, {"-H", "Range: " + range}).body; };

  const std::string head = slice("bytes=0-524287");
  now_ += std::chrono::seconds(10);
  const std::string tail = slice("bytes=524288-1048575");
  ASSERT_EQ(head.size() + tail.size(), 700'000u);
  const std::string whole = head + tail;
  EXPECT_EQ(crypto.decryptNow(std::vector<std::uint8_t>(whole.begin(), whole.end()), SyncCrypto::blobAad(id)), plain);
  // The first slice adds no event; the last one adds one with the whole length.
  const std::vector<SyncLogEventRow> served = events("blob-served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].detailJson.value_or(""), "{\"bytes\":700000}");
  EXPECT_EQ(served[0].message.value_or(""), "Attachment " + id.substr(0, 12) + "\u2026 served");

  now_ += std::chrono::seconds(121);
  const std::string stale = slice("bytes=524288-1048575");
  EXPECT_NE(stale, tail);
  const std::string mixed = head + stale;
  EXPECT_THROW(crypto.decryptNow(std::vector<std::uint8_t>(mixed.begin(), mixed.end()), SyncCrypto::blobAad(id)),
               crypto::AuthenticationError);
}

TEST_F(PeerSyncServerTest, SyncRequestIsAnsweredBeforeThePullStarts) {
  const std::string token = test::handshake(port(), test::derivedCrypto(), "dev-b");
  const Reply reply = postJson(port(), "/sync-request", "{\"port\":4567}", test::sessionHeader(token));
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(Json::parse(reply.body), Json({{"status", "accepted"}}));
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(requests_, std::vector<std::string>{"dev-b@127.0.0.1:4567"});
  const std::vector<SyncLogEventRow> logged = events("sync-requested");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].direction, "in");
  EXPECT_EQ(logged[0].originDevice.value_or(""), "dev-b");
  const SyncLogRunRow run = db().getSyncLogRuns().front();
  EXPECT_EQ(run.trigger, "lan-serve");
  EXPECT_EQ(run.remote.value_or(""), "peer dev-b@127.0.0.1");
  EXPECT_EQ(run.outcome, "ok");
}

TEST_F(PeerSyncServerTest, StopForgetsThePortAtOnceAndTheSessions) {
  const std::string token = test::handshake(port(), test::derivedCrypto());
  const int before = port();
  Task<void> stopping = server_->stop();
  EXPECT_EQ(server_->port(), 0);
  test::runTask(std::move(stopping));
  const Reply reply = curl({"-H", "Authorization: Qiv-Session " + token, test::peerUrl(before, "/vector")});
  EXPECT_EQ(reply.status, 0);
}

// A stranger's requests, each on a connection of its own that it closes once
// answered, leave no descriptor behind (they used to stay open until the
// server stopped, and a flood of them ran the process out of descriptors).
// A body declared over the cap is refused from its headers, before any of
// it is sent, and the connection then closes.
TEST_F(PeerSyncServerTest, LetsGoOfClosedConnectionsAndRefusesADeclaredBodyUnread) {
  const std::string portText = std::to_string(port());
  const int before = test::openDescriptors();
  const nlohmann::json flood =
      test::MisbehavingClient({"flood", "127.0.0.1", portText, "300", "GET", "/peer/v2/vector"}).result();
  ASSERT_TRUE(flood.is_object()) << flood;
  EXPECT_EQ(flood["answered"], 300) << flood;
  EXPECT_EQ(flood["statuses"]["401"], 300) << flood;
  // A few descriptors may come and go with the loop; hundreds may not stay.
  EXPECT_TRUE(test::runMainLoopUntil([&] { return test::openDescriptors() <= before + 8; }, std::chrono::seconds(10)))
      << test::openDescriptors() - before << " more descriptors";

  const nlohmann::json declared =
      test::MisbehavingClient({"declared", "127.0.0.1", portText, "POST", "/peer/v2/auth/start", "400000000"})
          .result();
  ASSERT_TRUE(declared.is_object()) << declared;
  EXPECT_EQ(declared["status"], 400) << declared;
  EXPECT_EQ(declared["closed"], true) << declared;
  // The checks before the route's own still answer first.
  const nlohmann::json unauthorized =
      test::MisbehavingClient({"declared", "127.0.0.1", portText, "POST", "/peer/v2/sync-request", "400000000"})
          .result();
  EXPECT_EQ(unauthorized["status"], 401) << unauthorized;
  EXPECT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() == 0; }, std::chrono::seconds(10)));
}

// Connections that never complete a request, all at once and more than the
// server holds, are cut within a few request time-outs, and one that
// drips its request a byte a second is cut too, while the server reads and
// seals a large blob and a peer reads it slowly, for longer than that
// time-out, and gets every byte: the peer completes its request only once
// the half-sent ones are open, so that making the answer and their
// time-outs overlap. They come from another address: until its last byte
// the peer's request has not delivered its headers either, and one
// address's surplus of such connections cuts the oldest of that address.
TEST_F(PeerSyncServerTest, CutsRequestsNeverCompletedButNotASlowReader) {
  // Long enough for the peer to hold back its request's last byte while the
  // half-sent requests connect.
  server_ = makeServer(test::derivedCrypto(), std::chrono::milliseconds(2000));
  const std::string portText = std::to_string(port());
  const std::string token = test::handshake(port(), test::derivedCrypto());
  // Larger than what the sockets' buffers take in, so that the server is
  // still writing it long after the time-out.
  constexpr std::size_t kBlobBytes = 24 * 1024 * 1024;
  const std::string blob = test::storeBlob(db(), test::patternBytes(kBlobBytes));
  // About 25 seconds at this pace: the download outlasts the other
  // clients' bound, and they run while it goes on.
  const test::SignalFile halfOpen;
  test::MisbehavingClient download({"held-download", halfOpen.path(), "127.0.0.1", portText, "GET",
                                    "/peer/v2/blobs/" + blob, "-", "1000000", "Authorization: Qiv-Session " + token});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() == 1; }, std::chrono::seconds(20)));
  test::MisbehavingClient drip({"drip", "127.0.0.1", portText, "/peer/v2/vector", "20"});
  const nlohmann::json half =
      test::MisbehavingClient({"half", "127.0.0.1", portText, "200", "20", halfOpen.path(), "127.0.0.2"}).result();
  ASSERT_TRUE(half.is_object()) << half;
  EXPECT_EQ(half["opened"], 200) << half;
  EXPECT_EQ(half["closed"], 200) << half;
  EXPECT_LT(half["slowest_s"].get<double>(), test::kIdleRequestCutWithinSeconds) << half;
  const nlohmann::json dripped = drip.result();
  EXPECT_EQ(dripped["closed"], true) << dripped;
  EXPECT_LT(dripped["seconds"].get<double>(), test::kIdleRequestCutWithinSeconds) << dripped;
  const nlohmann::json read = download.result();
  ASSERT_TRUE(read.is_object()) << read;
  EXPECT_TRUE(test::ranWithin(half, read)) << "the half-sent requests were not cut while the download went on: "
                                           << half << " " << read;
  EXPECT_EQ(read["status"], 200) << read;
  EXPECT_EQ(read["body_bytes"], read["declared"]) << read;
  EXPECT_GT(read["body_bytes"].get<std::size_t>(), kBlobBytes) << read;
  EXPECT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() == 0; }, std::chrono::seconds(10)));
}

// A stranger's connections of every kind (answered 401, closed before
// asking, cut to make room at the cap) give back what they took once they
// are gone: each used to keep about 600 bytes for good.
TEST_F(PeerSyncServerTest, ManyConnectionsOfEveryKindGiveTheirMemoryBack) {
  const test::ConnectionKinds kinds{.port = port(),
                                    .floods = {{"GET", "/peer/v2/vector", {}, 401},
                                               {"POST", "/peer/v2/auth/start", {"Content-Length: 0"}, 400}},
                                    .idleBeyondCap = 40,
                                    .connectionCount = [&] { return server_->connectionCount(); }};
  const std::int64_t grown = test::liveHeapGrowthOverConnections(kinds, 5000);
  std::cout << "live heap after 20,000 connections: " << grown << " bytes more\n";
  // 20,000 connections that kept 600 bytes each would hold 12 MB.
  EXPECT_LT(grown, 2 * 1024 * 1024);
}

// Strangers holding more connections than the server takes, idle or with
// headers sent and a body that never comes, each reopened as soon as it is
// cut, lock no device out: its handshake and requests are answered, where
// strangers holding the cap would keep them waiting past curl's time-out.
// One stranger's address holds only its share of the connections.
TEST_F(PeerSyncServerTest, StrangersHoldingConnectionsLockNoDeviceOut) {
  const std::string portText = std::to_string(port());
  const test::SignalFile stop;
  test::MisbehavingClient idle({"idle", "127.0.0.1", portText, "80", stop.path(), "120", "0"});
  test::MisbehavingClient stalled({"idle", "127.0.0.1", portText, "80", stop.path(), "120", "0", "127.0.0.2",
                                   "POST /peer/v2/auth/start HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
                                   "application/json\\r\\nContent-Length: 100\\r\\n\\r\\n"});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() >= 2 * PeerSyncServer::kMaxConnectionsPerAddress; },
                                     std::chrono::seconds(30)));
  for (int round = 0; round < 3; ++round) {
    const std::string token = test::handshake(port(), test::derivedCrypto());
    EXPECT_FALSE(token.empty()) << "round " << round;
    EXPECT_EQ(authedGet(token, "/vector").status, 200) << "round " << round;
  }
  std::ofstream(stop.path()).put('x');
  EXPECT_GT(idle.result()["opened"].get<int>(), 80);
  EXPECT_GE(stalled.result()["opened"].get<int>(), 80);
}

}  // namespace
}  // namespace qiv
