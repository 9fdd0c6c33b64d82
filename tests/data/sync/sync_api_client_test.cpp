#include "data/sync/sync_api_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "data/database/sql_error.h"
#include "data/sync/sync_format_error.h"
#include "data/sync/sync_payload.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/static_file_server.h"

namespace qiv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::runTask;

// Also searched for in error texts, which must not contain it, so it has to be a string that would
// not turn up there by chance.
constexpr const char* kPassword = "relay-secret-pw";

// Every client here is the same user and device; only the server differs, so a second client can
// log in to the account the fixture registered.
SyncConfig configFor(const std::string& url) {
  return SyncConfig{.enabled = true,
                    .serverUrl = url,
                    .username = "erin",
                    .password = kPassword,
                    .deviceId = "dev-a",
                    .deviceName = "Laptop"};
}

// The i * 7 part repeats every 256 bytes, so the i / 251 part is needed to tell far-apart slices
// from each other: with seed 1, byte 0 is 1 and byte 524288 is 41. Without it, a slice taken from
// the wrong multiple of 256 would still compare equal.
Bytes bytesOf(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// The SyncApiException the task fails with.
template <typename T>
SyncApiException apiFailure(Task<T> task) {
  // Only this one type is caught; a network or format error passes through and fails the calling
  // test under its own name.
  try {
    runTask(std::move(task), std::chrono::seconds(20));
  } catch (const SyncApiException& error) {
    return error;
  }
  ADD_FAILURE() << "no SyncApiException";
  // No test expects status -1, so the caller's status check fails as well instead of passing on a
  // made-up value.
  return SyncApiException("", -1);
}

// The API requests whose path starts with `prefix`.
std::vector<nlohmann::json> requestsTo(test::RelayStandIn& relay, const std::string& prefix) {
  // The match is on the start of the path, so "/api/v2/changes/" also picks up the vector, usage
  // and paged reads, not just uploads. Callers count from the end or clear the log first.
  std::vector<nlohmann::json> out;
  for (const auto& request : relay.requests()) {
    if (request["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(request);
  }
  return out;
}

// Headers are name and value pairs in the order sent, and names are compared with their case. An
// empty result means that the header was absent, which the tests keep apart from one with an empty
// value.
std::optional<std::string> headerOf(const nlohmann::json& request, const std::string& name) {
  for (const auto& header : request["headers"]) {
    if (header[0] == name) return header[1].get<std::string>();
  }
  return std::nullopt;
}

// Each test gets its own relay, so faults, options and expired tokens set in one test cannot leak
// into the next.
class SyncApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.url().empty());
    client_ = std::make_unique<SyncApiClient>(configFor(relay_.url()));
    // The account has to exist before login can succeed; the tokens that login brings are what the
    // later calls use.
    runTask(client_->registerAccount());
    runTask(client_->login());
  }

  test::RelayStandIn relay_;
  std::unique_ptr<SyncApiClient> client_;
};

// The steps build on one another: the blob is put before the packet that names it, and the counts
// at the end add up everything sent above.
TEST_F(SyncApiClientTest, EveryOperationAgainstTheRelay) {
  EXPECT_TRUE(client_->hasAccessToken());
  EXPECT_TRUE(client_->hasRefreshToken());
  const nlohmann::json login = requestsTo(relay_, "/api/v2/auth/login/").at(0);
  EXPECT_EQ(headerOf(login, "Content-Type"), "application/json");
  EXPECT_TRUE(runTask(client_->testConnection()));
  EXPECT_EQ(client_->sourceName(), "relay");

  EXPECT_TRUE(runTask(client_->getVector()).empty());
  const std::string blobId = std::string(63, '0') + "9";
  // A blob the relay does not hold is an ordinary answer, false or empty, and not an exception.
  EXPECT_FALSE(runTask(client_->hasBlob(blobId)));
  EXPECT_FALSE(runTask(client_->getBlob(blobId)));
  const Bytes blob = bytesOf(100);
  runTask(client_->putBlob(blobId, blob));
  EXPECT_TRUE(runTask(client_->hasBlob(blobId)));
  EXPECT_EQ(runTask(client_->getBlob(blobId)), blob);

  const Bytes payload = bytesOf(300, 5);
  PacketUploadOutcome first = runTask(client_->uploadPacket({blobId}, 1, "dev-a", payload));
  EXPECT_EQ(first.result, PacketUploadResult::stored);
  EXPECT_FALSE(first.prune);
  // Sending the same counter with the same bytes again is reported as already held, so a retry
  // after a lost answer does not fail.
  EXPECT_EQ(runTask(client_->uploadPacket({}, 1, "dev-a", payload)).result, PacketUploadResult::alreadyHeld);
  // A packet announcing a blob the relay lacks is refused with the body.
  const SyncApiException missing = apiFailure(client_->uploadPacket({std::string(64, 'f')}, 2, "dev-a", payload));
  EXPECT_EQ(missing.statusCode(), 409);
  EXPECT_EQ(missing.message().rfind("API error: ", 0), 0u) << missing.message();
  EXPECT_NE(missing.message().find("missing_blobs"), std::string::npos);

  // The last three entries are the stored upload, its repeat and the refused one; the earlier
  // vector read shares the path, hence the indexes from the end.
  const std::vector<nlohmann::json> uploads = requestsTo(relay_, "/api/v2/changes/");
  std::vector<std::string> order;
  // Only the headers the client sets on purpose are kept, so whatever the HTTP library adds does
  // not disturb the order check.
  for (const auto& header : uploads.at(uploads.size() - 3)["headers"]) {
    const std::string name = header[0];
    if (name == "Authorization" || name == "Content-Type" || name.rfind("X-Qiv-", 0) == 0) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Authorization", "Content-Type", "X-Qiv-Origin-Device", "X-Qiv-Counter",
                                             "X-Qiv-Blobs"}));
  EXPECT_EQ(headerOf(uploads.at(uploads.size() - 3), "X-Qiv-Blobs"), blobId);
  EXPECT_FALSE(headerOf(uploads.at(uploads.size() - 2), "X-Qiv-Blobs"));
  EXPECT_FALSE(headerOf(uploads.at(uploads.size() - 2), "X-Qiv-Snapshot-Covers"));
  EXPECT_EQ(headerOf(uploads.back(), "Content-Type"), "application/octet-stream");

  // The refused upload did not use up counter 2, so the number is free for this packet.
  runTask(client_->uploadPacket({}, 2, "dev-a", bytesOf(50, 9)));
  EXPECT_EQ(runTask(client_->getVector()), (SyncVector{{"dev-a", 2}}));
  const RemoteChanges changes = runTask(client_->getChanges(SyncVector{}, 100));
  ASSERT_EQ(changes.changes.size(), 2u);
  EXPECT_EQ(changes.changes[0], (RemotePacket{"dev-a", 1, payload}));
  EXPECT_FALSE(changes.hasMore);

  // The range asked for runs to 5 but only 1 and 2 are held, and the answer lists just those two.
  // An unknown device gives no map at all rather than an empty one.
  const auto hashes = runTask(client_->getStreamHashes("dev-a", 1, 5));
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->at(1), payloadHash(payload));
  EXPECT_EQ(hashes->size(), 2u);
  EXPECT_FALSE(runTask(client_->getStreamHashes("dev-unknown", 1, 5)));

  // A snapshot prunes what it covers and says so.
  const PacketUploadOutcome snapshot =
      runTask(client_->uploadPacket({}, 3, "dev-a", bytesOf(70, 3), SyncVector{{"dev-a", 3}}));
  EXPECT_EQ(snapshot.result, PacketUploadResult::stored);
  ASSERT_TRUE(snapshot.prune);
  // The pruned packets are 1 and 2, with 300 + 50 = 350 bytes. The snapshot names its own counter
  // 3 as covered and still stays.
  EXPECT_EQ(snapshot.prune->prunedPackets, 2);
  EXPECT_EQ(snapshot.prune->prunedBytes, 350);
  EXPECT_EQ(headerOf(requestsTo(relay_, "/api/v2/changes/").back(), "X-Qiv-Snapshot-Covers"), R"({"dev-a":3})");

  // Just the 70-byte snapshot is left, while the 100-byte blob is still counted although the
  // packet that announced it was pruned.
  const RelayUsage usage = runTask(client_->getUsage());
  EXPECT_EQ(usage.packets, 1);
  EXPECT_EQ(usage.bytes, 70);
  EXPECT_EQ(usage.blobs, 1);
  EXPECT_EQ(usage.blobBytes, 100);
  ASSERT_EQ(usage.devices.size(), 1u);
  EXPECT_EQ(usage.devices[0], (RelayDeviceUsage{"dev-a", "Laptop", 1, 70, 3, 3, 1}));
}

TEST_F(SyncApiClientTest, LoginAndRegistrationFailuresCarryTheBodyButNoSecret) {
  SyncConfig wrong = configFor(relay_.url());
  wrong.password = "not-the-password";
  SyncApiClient other(wrong);
  const SyncApiException login = apiFailure(other.login());
  EXPECT_EQ(login.statusCode(), 401);
  EXPECT_EQ(login.message().rfind("Login failed: ", 0), 0u);
  EXPECT_EQ(std::string(login.what()).find("not-the-password"), std::string::npos);
  EXPECT_FALSE(other.hasAccessToken());
  // The fixture has already registered this user, so a second registration is refused.
  const SyncApiException again = apiFailure(client_->registerAccount());
  EXPECT_EQ(again.statusCode(), 400);
  EXPECT_EQ(again.message().rfind("Registration failed: ", 0), 0u);
  EXPECT_EQ(std::string(again.what()).find(kPassword), std::string::npos);

  // This client never logged in and so holds no refresh token. That is a wrong call by the user of
  // the class, reported as StateError and not as a relay answer.
  SyncApiClient tokenless(configFor(relay_.url()));
  EXPECT_THROW(runTask(tokenless.refreshAccessToken()), StateError);
}

TEST_F(SyncApiClientTest, A401IsRefreshedAndResentOnce) {
  relay_.control("expire-tokens");
  // Clearing the log here leaves exactly the three requests of interest: the refused read, the
  // refresh and the resend.
  relay_.control("clear-requests");
  EXPECT_TRUE(runTask(client_->getVector()).empty());
  const nlohmann::json seen = relay_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["path"], "/api/v2/changes/vector");
  EXPECT_EQ(seen[1]["path"], "/api/v2/auth/refresh/");
  EXPECT_EQ(seen[2]["path"], "/api/v2/changes/vector");
  EXPECT_NE(headerOf(seen[0], "Authorization"), headerOf(seen[2], "Authorization")) << "the resend has the new token";

  // A second 401 after a good refresh is an API error; the tokens stay.
  relay_.fault("/api/v2/changes/vector", {{"action", "status"}, {"status", 401}, {"body", "still no"}}, 2);
  // The fault answers twice, once to the first ask and once to the resend, so this shows that the
  // client gives up after one refresh instead of looping.
  const SyncApiException twice = apiFailure(client_->getVector());
  EXPECT_EQ(twice.statusCode(), 401);
  EXPECT_EQ(twice.message(), "API error: still no");
  EXPECT_TRUE(client_->hasAccessToken());
}

// The stages run on one client and each starts from the tokens the last one left, so they cannot
// be reordered.
TEST_F(SyncApiClientTest, ARefusedRefreshClearsTheTokensAndAFailingOneKeepsThem) {
  // The relay is down during the refresh: the tokens survive.
  relay_.control("expire-tokens");
  relay_.fault("/api/v2/auth/refresh/", {{"action", "status"}, {"status", 503}, {"body", "down"}});
  const SyncApiException down = apiFailure(client_->getVector());
  EXPECT_EQ(down.statusCode(), 503);
  EXPECT_EQ(down.message(), "Token refresh failed: down");
  EXPECT_TRUE(client_->hasRefreshToken());

  // The resend after a good refresh breaks off: a network error, tokens kept.
  // (The access token is still the expired one, so the first ask is a 401.)
  // (libsoup itself resends once on a reused connection that closed.)
  relay_.fault("/api/v2/changes/vector", {{"action", "drop"}}, 3);
  EXPECT_THROW(runTask(client_->getVector(), std::chrono::seconds(20)), SyncNetworkError);
  // Not all three drops need have been used; one left over would break the next stage's read.
  relay_.control("clear-faults");
  EXPECT_TRUE(client_->hasAccessToken());
  EXPECT_TRUE(client_->hasRefreshToken());

  // The relay refuses the refresh token (it restarted): the stored
  // password logs in again, and the call goes through in the same run.
  relay_.control("expire-tokens");
  relay_.control("options", {{"refuse_refresh", true}});
  relay_.control("clear-requests");
  EXPECT_NO_THROW(runTask(client_->getVector()));
  EXPECT_EQ(requestsTo(relay_, "/api/v2/auth/login/").size(), 1u);
  EXPECT_TRUE(client_->hasAccessToken());

  // The login is refused too (the password changed): both go, and the
  // failure is 401.
  relay_.control("expire-tokens");
  relay_.control("seed-user", {{"username", "erin"}, {"password", "changed elsewhere"}});
  // The relay still refuses refreshes from the stage before, so the client falls back to its
  // stored password, which no longer matches. Only now are the tokens given up, since nothing the
  // client holds can renew them.
  const SyncApiException refused = apiFailure(client_->getVector());
  EXPECT_EQ(refused.statusCode(), 401);
  EXPECT_EQ(refused.message(), "Authentication failed");
  EXPECT_STREQ(refused.what(), "SyncApiException(401): Authentication failed");
  EXPECT_FALSE(client_->hasAccessToken());
  EXPECT_FALSE(client_->hasRefreshToken());

  // Without a refresh token a 401 is an API error, and nothing is refreshed.
  relay_.control("clear-requests");
  // The text starts with "API error" and not "Authentication failed", because there was no token
  // to refresh and so no renewal that could fail.
  const SyncApiException bare = apiFailure(client_->getVector());
  EXPECT_EQ(bare.statusCode(), 401);
  EXPECT_EQ(bare.message().rfind("API error: ", 0), 0u);
  EXPECT_TRUE(requestsTo(relay_, "/api/v2/auth/refresh/").empty());
}

TEST_F(SyncApiClientTest, ChangesComePageByPageBeyondWhatIsHeld) {
  // With pages of 100, 130 packets make one full page and one of 30. The counter is the seed, so
  // each packet has its own content.
  for (int counter = 1; counter <= 130; ++counter) {
    runTask(client_->uploadPacket({}, counter, "dev-b", bytesOf(20, static_cast<std::uint8_t>(counter))));
  }
  runTask(client_->uploadPacket({}, 1, "dev-c", bytesOf(20)));
  relay_.control("clear-requests");

  const RemoteChanges first = runTask(client_->getChanges(SyncVector{{"dev-c", 1}}, 7));
  EXPECT_EQ(first.changes.size(), 100u) << "the page size is always 100";
  EXPECT_TRUE(first.hasMore);
  // The have vector travels as JSON in the query, percent-encoded; this is {"dev-c":1}. The 7
  // passed in appears nowhere.
  EXPECT_EQ(relay_.requests()[0]["path"], "/api/v2/changes/?have=%7B%22dev-c%22%3A1%7D&limit=100");
  // There is no page cursor: the caller raises its own vector to what it has taken in, and with
  // dev-b at 100 the next page starts at 101.
  const RemoteChanges second = runTask(client_->getChanges(SyncVector{{"dev-b", 100}, {"dev-c", 1}}, 100));
  ASSERT_EQ(second.changes.size(), 30u);
  EXPECT_FALSE(second.hasMore);
  EXPECT_EQ(second.changes.front().counter, 101);

  // Served out of counter order, the page is handed on as it came.
  relay_.control("options", {{"out_of_order", true}});
  const RemoteChanges reversed = runTask(client_->getChanges(SyncVector{{"dev-b", 100}, {"dev-c", 1}}, 100));
  EXPECT_EQ(reversed.changes.front().counter, 130);
  EXPECT_EQ(reversed.changes.back().counter, 101);

  // A tampered payload arrives as it was served; decoding finds it.
  relay_.control("options", {{"out_of_order", false}});
  relay_.fault("/api/v2/changes/", {{"action", "tamper"}, {"method", "GET"}});
  // Holding dev-b through 129 leaves packet 130 alone on the page, so it is certain which payload
  // was altered.
  const RemoteChanges tampered = runTask(client_->getChanges(SyncVector{{"dev-b", 129}, {"dev-c", 1}}, 100));
  ASSERT_EQ(tampered.changes.size(), 1u);
  EXPECT_NE(tampered.changes[0].payload, bytesOf(20, 130));
}

TEST_F(SyncApiClientTest, BlobSlicesFollowTheRangeAnswers) {
  const std::string id(64, 'b');
  // The size is no multiple of the 524288-byte slice: two full slices are followed by a last one
  // of 151424 bytes, from 1048576 to the end.
  const Bytes blob = bytesOf(1'200'000);
  runTask(client_->putBlob(id, blob));
  relay_.control("clear-requests");

  const auto head = runTask(client_->getBlobSlice(id, 1, 0));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->bytes, Bytes(blob.begin(), blob.begin() + 524288));
  EXPECT_EQ(head->offset, 0);
  EXPECT_EQ(head->total, 1'200'000);
  EXPECT_TRUE(head->ranged);
  // The end of a Range header is inclusive, so a slice of 524288 bytes from 0 ends at 524287.
  EXPECT_EQ(headerOf(relay_.requests()[0], "Range"), "bytes=0-524287");
  const auto tail = runTask(client_->getBlobSlice(id, 1, 1'048'576));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes, Bytes(blob.begin() + 1'048'576, blob.end()));
  EXPECT_EQ(tail->offset, 1'048'576);

  // 416 (past the end) falls back to the whole blob, unranged.
  const auto past = runTask(client_->getBlobSlice(id, 1, 1'200'000));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->bytes, blob);
  // The offset is 0 and not the 1200000 asked for, so a caller must place the bytes by the
  // returned offset; appending them where it had stopped would corrupt the blob.
  EXPECT_EQ(past->offset, 0);
  EXPECT_EQ(past->total, 1'200'000);
  EXPECT_FALSE(past->ranged);

  // A server that ignores Range sends 200 and the whole blob.
  relay_.control("options", {{"ignore_range", true}});
  const auto whole = runTask(client_->getBlobSlice(id, 1, 524'288));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes.size(), blob.size());
  // Half of these bytes lie before the offset asked for; offset 0 and the cleared ranged flag are
  // how the caller learns it.
  EXPECT_EQ(whole->offset, 0);
  EXPECT_FALSE(whole->ranged);
  relay_.control("options", {{"ignore_range", false}});

  // A total that is not a number is unknown.
  relay_.fault("/api/v2/blobs/", {{"action", "bad-range"}, {"content_range", "bytes 0-15/*"}});
  const auto starred = runTask(client_->getBlobSlice(id, 1, 0));
  ASSERT_TRUE(starred);
  EXPECT_TRUE(starred->ranged);
  EXPECT_FALSE(starred->total);
  EXPECT_FALSE(runTask(client_->getBlobSlice(std::string(64, 'c'), 1, 0)));

  // A body cut short is a network failure, not a short slice.
  relay_.fault("/api/v2/blobs/", {{"action", "truncate"}});
  EXPECT_THROW(runTask(client_->getBlobSlice(id, 1, 0), std::chrono::seconds(20)), SyncNetworkError);
}

TEST_F(SyncApiClientTest, AStalledRelayFailsTheCallWithinTheTimeOut) {
  SyncApiClient::Options options;
  // The limits are staggered so the cause is clear: the client gives up after 2 seconds, the check
  // allows 10, the task runner 25, and the relay stalls for 30.
  options.ioTimeout = std::chrono::seconds(2);
  SyncApiClient impatient(configFor(relay_.url()), options);
  // Login comes before the fault is set, and with a valid token the stalled read is the only
  // request that can time out.
  runTask(impatient.login());
  relay_.fault("/api/v2/changes/vector", {{"action", "stall"}, {"seconds", 30}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runTask(impatient.getVector(), std::chrono::seconds(25)), SyncNetworkError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SyncApiClientTest, ServerErrorsAndUrlsAsGiven) {
  relay_.fault("/api/v2/changes/usage", {{"action", "status"}, {"status", 500}, {"body", "boom"}});
  const SyncApiException boom = apiFailure(client_->getUsage());
  EXPECT_EQ(boom.statusCode(), 500);
  EXPECT_STREQ(boom.what(), "SyncApiException(500): API error: boom");

  // An answer nested past the bound is no JSON to this client.
  relay_.fault("/api/v2/changes/usage",
               {{"action", "status"}, {"status", 200},
                {"body", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}});
  // The brackets balance and the status is 200, so neither broken syntax nor an HTTP error
  // explains the failure.
  EXPECT_THROW(runTask(client_->getUsage()), SyncFormatError);

  relay_.fault("/health", {{"action", "status"}, {"status", 503}});
  // The connection test turns an error status into false, so callers need no handler for it.
  EXPECT_FALSE(runTask(client_->testConnection()));

  // A base URL ending in a slash is used unchanged.
  SyncApiClient slashed(configFor(relay_.url() + "/"));
  relay_.control("clear-requests");
  runTask(slashed.login());
  // The base ends in a slash and the path begins with one, and both are sent. The raw path is
  // compared because it shows the doubled slash as it went out.
  EXPECT_EQ(relay_.requests().at(0)["raw_path"], "//api/v2/auth/login/");
}

// The same ranged reads against nginx, a static file server no one here
// wrote, serving the same bytes: the client reads both alike.
TEST_F(SyncApiClientTest, RangesReadTheSameFromARealFileServer) {
  namespace fs = std::filesystem;
  const std::string id(64, 'd');
  const Bytes blob = bytesOf(1'100'000, 3);
  const char* scratch = g_getenv("QIV_TEST_SCRATCH");
  // The process id keeps test programs running at the same time out of each other's directory.
  const fs::path root = fs::path(scratch ? scratch : g_get_tmp_dir()) / ("www-" + std::to_string(::getpid()));
  fs::create_directories(root / "api/v2/blobs");
  // The file lies under the same path the client asks the relay for, so the URLs match without any
  // server rules. The stream is a temporary, closed at the end of this statement, so the blob is
  // complete before the server starts.
  std::ofstream(root / "api/v2/blobs" / id, std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  test::StaticFileServer nginx(root);
  ASSERT_FALSE(nginx.url().empty());
  runTask(client_->putBlob(id, blob));
  // This client never logs in, as a static file server has no accounts; blob reads must work
  // without a token.
  SyncApiClient files(configFor(nginx.url()));

  // The offsets are the start, a full middle slice, the short last slice of 51424 bytes, exactly
  // the size, and far beyond it. The last two are the ones with nothing to serve.
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{524'288}, std::int64_t{1'048'576},
                                    std::int64_t{1'100'000}, std::int64_t{5'000'000}}) {
    SCOPED_TRACE(offset);
    const auto fromRelay = runTask(client_->getBlobSlice(id, 1, offset));
    const auto fromFiles = runTask(files.getBlobSlice(id, 1, offset));
    ASSERT_TRUE(fromRelay && fromFiles);
    EXPECT_EQ(*fromFiles, *fromRelay);
    EXPECT_EQ(fromFiles->ranged, offset < 1'100'000) << "past the end both answer 416 and the blob comes whole";
  }
  EXPECT_FALSE(runTask(files.getBlobSlice(std::string(64, 'e'), 1, 0)));
  EXPECT_EQ(runTask(files.getBlob(id)), blob);
  fs::remove_all(root);
}

TEST(SyncApiClientSafetyTest, CredentialsNeverGoOverPlainHttpToAnotherComputer) {
  for (const std::string url : {"http://relay.example", "http://192.0.2.7:8080", "ftp://relay.example", "relay"}) {
    SyncApiClient client(configFor(url));
    const SyncApiException refused = apiFailure(client.login());
    // Status 0 stands for no HTTP answer: the client refused by itself. Had it tried to connect
    // and failed, a SyncNetworkError would have come instead.
    EXPECT_EQ(refused.statusCode(), 0) << url;
    EXPECT_EQ(std::string(refused.what()).find(kPassword), std::string::npos);
  }
  // Loopback over plain http is allowed: the refusal is the network's.
  for (const std::string url : {"http://127.0.0.1:9", "http://[::1]:9", "http://localhost:9"}) {
    SyncApiClient client(configFor(url));
    // The type is the proof here: a network error means that the address check let the URL through
    // and a connection was tried.
    EXPECT_THROW(runTask(client.login(), std::chrono::seconds(20)), SyncNetworkError) << url;
    EXPECT_FALSE(runTask(client.testConnection(), std::chrono::seconds(20)));
  }
}

// The relay and the peers speak one changes page; only the relay may send
// a null "stored_at".
TEST(SyncApiClientParsingTest, ChangesPagesOfRelayAndPeerDifferOnlyInANullStoredAt) {
  using StoredAt = SyncApiClient::StoredAt;
  // One entry of a changes page, with whether each of the two readers must accept it.
  struct Case {
    const char* entry;
    bool relayReads;
    bool peerReads;
  };
  // AAEC is valid base64 for the bytes 0, 1, 2, while AAE has a length that is refused. Only the
  // null row differs between the readers; a missing stored_at suits both, and a number suits
  // neither.
  const Case cases[] = {
      {R"({"origin_device_id":"a","counter":2,"payload":"AAEC"})", true, true},
      {R"({"origin_device_id":"a","counter":2,"payload":"AAEC","stored_at":"2025-01-02T03:04:05Z"})", true, true},
      {R"({"origin_device_id":"a","counter":2,"payload":"AAEC","stored_at":null})", true, false},
      {R"({"origin_device_id":"a","counter":2,"payload":"AAEC","stored_at":5})", false, false},
      {R"({"origin_device_id":"a","counter":2,"payload":"AAE"})", false, false},
      {R"({"origin_device_id":"a","counter":"2","payload":"AAEC"})", false, false},
      {R"({"counter":2,"payload":"AAEC"})", false, false},
      {R"("a")", false, false},
  };
  for (const Case& c : cases) {
    // The entry is wrapped in an otherwise valid page, so a refusal can only come from the entry
    // itself.
    const auto answer = nlohmann::ordered_json::parse(std::string(R"({"has_more":true,"changes":[)") + c.entry + "]}");
    const std::pair<StoredAt, bool> readers[] = {{StoredAt::textOrNull, c.relayReads}, {StoredAt::text, c.peerReads}};
    for (const auto& [storedAt, reads] : readers) {
      if (!reads) {
        EXPECT_THROW(SyncApiClient::changesFromAnswer(answer, "Peer", storedAt), SyncFormatError) << c.entry;
        continue;
      }
      const RemoteChanges page = SyncApiClient::changesFromAnswer(answer, "Peer", storedAt);
      ASSERT_EQ(page.changes.size(), 1u) << c.entry;
      EXPECT_EQ(page.changes[0].originDeviceId, "a");
      EXPECT_EQ(page.changes[0].counter, 2);
      EXPECT_EQ(page.changes[0].payload, (Bytes{0, 1, 2}));
      EXPECT_TRUE(page.hasMore);
    }
  }
  // The page around the entries is checked too: has_more is required, changes must be an array,
  // and the whole must be an object.
  for (const char* page : {R"({"changes":[]})", R"({"changes":{},"has_more":false})", R"([])"}) {
    EXPECT_THROW(SyncApiClient::changesFromAnswer(nlohmann::ordered_json::parse(page), "Relay", StoredAt::textOrNull),
                 SyncFormatError)
        << page;
  }
}

TEST(SyncApiClientParsingTest, StreamHashesAndSlices) {
  EXPECT_TRUE(SyncApiClient::parseStreamHashes("{}").empty());
  EXPECT_TRUE(SyncApiClient::parseStreamHashes(R"({"hashes":null})").empty());
  // An entry is kept if its key is a whole number, negative included, and its value is non-empty
  // text. The others, such as the key "5 " with its trailing space, are skipped without failing
  // the rest.
  EXPECT_EQ(SyncApiClient::parseStreamHashes(
                R"({"hashes":{"1":"aa","x":"bb","2":"","3":5,"-4":"cc","5 ":"dd","12":"ee"}})"),
            (std::map<std::int64_t, std::string>{{1, "aa"}, {-4, "cc"}, {12, "ee"}}));
  EXPECT_THROW(SyncApiClient::parseStreamHashes("[]"), SyncFormatError);

  // The status and Content-Range of an answer, followed by what the slice read from it must say.
  struct Case {
    int status;
    std::optional<std::string> range;
    std::int64_t offset;
    std::optional<std::int64_t> total;
    bool ranged;
  };
  // A 206 keeps the offset asked for, and the total is the number after the slash, spaces allowed,
  // or unknown. A 200 ignores the header: the body is the whole blob, so the offset is 0 and the
  // total its own 4 bytes.
  const Case cases[] = {
      {206, "bytes 10-13/40", 10, 40, true},
      {206, "bytes 10-13/ 40 ", 10, 40, true},
      {206, "bytes 10-13/*", 10, std::nullopt, true},
      {206, "bytes 10-13", 10, std::nullopt, true},
      {206, std::nullopt, 10, std::nullopt, true},
      {200, "bytes 10-13/40", 0, 4, false},
  };
  for (const Case& c : cases) {
    RelayResponse response{c.status, {}, Bytes{1, 2, 3, 4}};
    if (c.range) response.headers["content-range"] = *c.range;
    const BlobSlice slice = SyncApiClient::sliceFrom(response, 10);
    EXPECT_EQ(slice.offset, c.offset) << c.range.value_or("-");
    EXPECT_EQ(slice.total, c.total) << c.range.value_or("-");
    EXPECT_EQ(slice.ranged, c.ranged);
    EXPECT_EQ(slice.bytes.size(), 4u);
  }
}

}  // namespace
}  // namespace qiv
