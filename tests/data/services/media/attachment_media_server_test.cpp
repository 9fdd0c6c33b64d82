// The media server as outside clients see it: curl for the HTTP cases and
// GStreamer's own discoverer for what a player makes of the served URL.
#include "data/services/media/attachment_media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/async_test.h"
#include "support/curl_reply.h"
#include "support/misbehaving_clients.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using test::curl;
using test::Reply;
using Bytes = std::vector<std::uint8_t>;

// Each byte holds its own offset, so a body cut at the wrong place differs from the expected one:
// a range starting at 50 has to begin with the value 50.
Bytes hundredBytes() {
  Bytes bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

std::string header(const Reply& reply, const std::string& name) {
  // The leading line break ties the match to the start of a header line; without it the name could
  // also match inside another header's name or value.
  const std::string key = "\r\n" + name + ": ";
  const auto at = reply.headers.find(key);
  if (at == std::string::npos) return "<none>";
  const auto end = reply.headers.find("\r\n", at + key.size());
  return reply.headers.substr(at + key.size(), end - at - key.size());
}

// Gives each test a fresh store with one task and a server already listening on it. Attachments
// can be added while the server runs, as the tests do after SetUp.
class AttachmentMediaServerTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    QivDatabase::NewTask task;
    task.title = "Recordings";
    task.worldId = "task-1";
    taskId_ = db().createTask(task);
    server_.emplace(db());
    server_->start();
    ASSERT_TRUE(server_->isListening());
  }
  void TearDown() override {
    // The server was built on the store's database, so it goes first; the main loop then gets 100
    // ms for leftover work before the store is torn down.
    server_.reset();
    test::runMainLoopFor(std::chrono::milliseconds(100));
    TempStoreTest::TearDown();
  }
  // Stores an attachment under the fixture's task with the next order number and returns the id
  // that deleteAttachment takes. URLs use the world id instead.
  std::int64_t add(const std::string& worldId, const std::string& name, Bytes content) {
    return db().createAttachment(
        {.content = std::move(content), .filename = name, .orderId = order_++, .taskId = taskId_, .worldId = worldId});
  }
  // Dereferences the result unchecked, so the server must be listening: a stopped one gives no
  // URL. Tests of that state call urlFor themselves.
  std::string url(const std::string& worldId, const std::string& name) { return *server_->urlFor(worldId, name); }

  std::optional<AttachmentMediaServer> server_;
  std::int64_t taskId_ = 0;
  std::int64_t order_ = 0;
};

// Covers the three outcomes of a range request: 206 for a part, 416 for a range outside the
// content, and 200 with everything for a form that is not answered.
TEST_F(AttachmentMediaServerTest, AnswersRangesOfAHundredByteAttachment) {
  add("w100", "clip.mp3", hundredBytes());
  const std::string target = url("w100", "clip.mp3");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* contentRange;
    std::size_t first;  // expected body: bytes first..first+length-1
    std::size_t length;
  };
  // Ends are inclusive and cut to the content: 50-200 of 100 bytes becomes 50-99, which is 50
  // bytes. A suffix counts from the end, so -10 gives 90-99 and -500 gives all. A start of 100 is
  // already past the last offset, 99, and gets 416. The header form with -H passes the text on as
  // written, which the malformed cases need.
  const Case cases[] = {
      {{}, 200, "<none>", 0, 100},
      {{"-r", "50-200"}, 206, "bytes 50-99/100", 50, 50},
      {{"-r", "-10"}, 206, "bytes 90-99/100", 90, 10},
      {{"-H", "range: bytes=0-"}, 206, "bytes 0-99/100", 0, 100},
      {{"-H", "range: bytes=-500"}, 206, "bytes 0-99/100", 0, 100},
      {{"-H", "range: bytes=100-"}, 416, "bytes */100", 0, 0},
      {{"-H", "range: bytes=100-150"}, 416, "bytes */100", 0, 0},
      // Every form we do not answer falls back to the whole attachment.
      {{"-r", "0-10,20-30"}, 200, "<none>", 0, 100},
      {{"-H", "range: bytes=-0"}, 200, "<none>", 0, 100},
      {{"-H", "range: bytes=abc-"}, 200, "<none>", 0, 100},
      {{"-H", "range: bytes=10"}, 200, "<none>", 0, 100},
      {{"-H", "range: items=0-10"}, 200, "<none>", 0, 100},
      {{"-H", "range: bytes=5-3"}, 200, "<none>", 0, 100},
  };
  const Bytes all = hundredBytes();
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(target);
    const Reply reply = curl(args);
    // The last argument is the range text itself, which names the failing case.
    const std::string what = c.args.empty() ? "no range" : c.args.back();
    EXPECT_EQ(reply.status, c.status) << what;
    EXPECT_EQ(header(reply, "content-range"), c.contentRange) << what;
    EXPECT_EQ(header(reply, "content-type"), "audio/mpeg") << what;
    EXPECT_EQ(header(reply, "accept-ranges"), "bytes") << what;
    EXPECT_EQ(header(reply, "cache-control"), "no-store") << what;
    // For the 416 cases the length is 0, so this also checks that the refusal carries no body.
    EXPECT_EQ(reply.body, std::string(all.begin() + c.first, all.begin() + c.first + c.length)) << what;
  }

  // HEAD has to describe the same part as GET would, 10 bytes for 0-9, yet send none of them.
  const Reply head = curl({"-I", "-r", "0-9", target});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(header(head, "content-range"), "bytes 0-9/100");
  EXPECT_EQ(header(head, "content-length"), "10");
  EXPECT_TRUE(head.body.empty());
}

// Several requests are wrong in more than one way, and the status shows which check came first:
// the method (405), then the token (403), then the path and the attachment (404). A wrong token on
// a wrong path gets 403, so the caller learns nothing about the path.
TEST_F(AttachmentMediaServerTest, RefusesInTheOrderOfItsChecks) {
  add("w100", "clip.mp3", hundredBytes());
  const std::string good = url("w100", "clip.mp3");
  // Scheme, host and port, to which the cases add paths of their own.
  const std::string base = good.substr(0, good.find("/attachment"));
  // Skips the six characters of "token=" and takes the rest, which relies on the token being the
  // last thing in the URL.
  const std::string token = good.substr(good.find("token=") + 6);
  std::string upper = token;
  for (char& c : upper) c = g_ascii_toupper(c);
  const auto del = add("gone", "gone.wav", hundredBytes());
  // Deleted before any request is made, so its case asks for a world id that did exist once.
  db().deleteAttachment(del);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"POST without a token", {"-X", "POST", base + "/attachment/w100/clip.mp3"}, 405},
      {"wrong token and wrong path", {base + "/elsewhere?token=" + std::string(48, '0')}, 403},
      {"no token", {base + "/attachment/w100/clip.mp3"}, 403},
      {"the token in upper case", {base + "/attachment/w100/clip.mp3?token=" + upper}, 403},
      {"not an attachment path", {base + "/other/w100?token=" + token}, 404},
      {"one segment", {base + "/attachment?token=" + token}, 404},
      {"unknown world id", {base + "/attachment/nope/x.mp3?token=" + token}, 404},
      {"removed attachment", {base + "/attachment/gone/gone.wav?token=" + token}, 404},
      // The world id is bound, never spliced into the query.
      {"world id with a quote", {base + "/attachment/w100'%20OR%20'1'='1/x.mp3?token=" + token}, 404},
  };
  for (const Case& c : cases) {
    const Reply reply = curl(c.args);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_TRUE(reply.body.empty()) << c.what;
  }
  // The file name segment is optional. The content type comes from the name in the URL and not
  // from the stored one, so without it clip.mp3 is served as a plain byte stream.
  const Reply twoSegments = curl({base + "/attachment/w100?token=" + token});
  EXPECT_EQ(twoSegments.status, 200);
  EXPECT_EQ(header(twoSegments, "content-type"), "application/octet-stream");
  EXPECT_EQ(twoSegments.body.size(), 100u);
}

TEST_F(AttachmentMediaServerTest, ServesALargeAttachmentWholeAndFromTheMiddle) {
  // Several slices, and a range that starts inside one and ends in another.
  Bytes big(3 * AttachmentMediaServer::kSliceBytes + 12345);
  // A varying pattern, so that a range shifted by a byte shows: i = 1 gives 7919 >> 3 = 989,
  // stored as 221, and i = 2 gives 1979, stored as 187.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  add("big", "long.flac", big);
  const std::string target = url("big", "long.flac");
  const Reply whole = curl({target});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(whole.body == std::string(big.begin(), big.end()));
  // Both ends are included, so this asks for 1,000,001 bytes, and the expected slice below stops
  // at 1500001.
  const Reply middle = curl({"-r", "500000-1500000", target});
  EXPECT_EQ(middle.status, 206);
  EXPECT_TRUE(middle.body == std::string(big.begin() + 500000, big.begin() + 1500001));
}

TEST_F(AttachmentMediaServerTest, AnEmptyAttachmentHasNoBodyAndNoRange) {
  add("empty", "nothing.wav", {});
  const std::string target = url("empty", "nothing.wav");
  const Reply whole = curl({target});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "content-length"), "0");
  // With no bytes there is nothing a range could cover. Even the suffix form, which is cut to fit
  // in a shorter attachment, is refused here.
  for (const char* range : {"0-", "-5"}) {
    const Reply reply = curl({"-r", range, target});
    EXPECT_EQ(reply.status, 416) << range;
    EXPECT_EQ(header(reply, "content-range"), "bytes */0") << range;
  }
}

// A URL is good only for the run of the server that issued it, so callers must ask for a new one
// after each start.
TEST_F(AttachmentMediaServerTest, ARestartChangesTokenAndPortAndOldUrlsDie) {
  add("w100", "clip.mp3", hundredBytes());
  const std::string before = url("w100", "clip.mp3");
  server_->stop();
  EXPECT_FALSE(server_->urlFor("w100", "clip.mp3"));
  server_->start();
  const std::string after = url("w100", "clip.mp3");
  // Compares from "token=" to the end, leaving out the port, which could by chance be the same.
  EXPECT_NE(before.substr(before.find("token=")), after.substr(after.find("token=")));
  EXPECT_EQ(curl({after}).status, 200);
  // Either the old port is closed or, when the system handed it out again,
  // the old token is refused.
  EXPECT_NE(curl({before}).status, 200);
}

TEST_F(AttachmentMediaServerTest, AFailedListenerIsNoLongerListeningAndStartsAgain) {
  add("w100", "clip.mp3", hundredBytes());
  const std::string before = url("w100", "clip.mp3");
  // The conversion stops at the slash after the port, so the rest of the URL does no harm.
  const int port = std::stoi(before.substr(std::string("http://127.0.0.1:").size()));
  // Break the listening socket under the server, as a failing listener would.
  bool broken = false;
  // The server's socket is not exposed, so the test goes through this process's own descriptors
  // from 3, after the standard streams. Closed descriptors and files fail getsockname and are
  // skipped.
  for (int fd = 3; fd < 1024 && !broken; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    // A connection the server has accepted has the same local port as its listener; only the
    // listening socket reports SO_ACCEPTCONN.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    // Shuts the socket down but leaves the descriptor open, since the server still owns it and
    // will close it itself.
    broken = ::shutdown(fd, SHUT_RDWR) == 0;
  }
  ASSERT_TRUE(broken);
  // The server notices the failure from the main loop, so its state changes only once the loop has
  // run.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !server_->isListening(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(server_->urlFor("w100", "clip.mp3")) << "no URLs to a dead listener";
  server_->start();
  EXPECT_EQ(curl({url("w100", "clip.mp3")}).status, 200);
}

// Sends one good and one refused request with standard error going to a file, then looks for the
// expected log lines and for the token.
TEST_F(AttachmentMediaServerTest, TheDebugLogNeverHoldsTheToken) {
  add("w100", "clip.mp3", hundredBytes());
  const std::string target = url("w100", "clip.mp3");
  const std::string token = target.substr(target.find("token=") + 6);
  const auto logFile = std::filesystem::temp_directory_path() / ("media-log-" + std::to_string(::getpid()));
  // Keeps the real standard error so it can be put back. No assertion stands between the
  // redirection and the restoring, so nothing can return early with the output still going to the
  // file.
  const int saved = ::dup(2);
  const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  // The range makes the reply small and predictable: 0-9 has to be logged as 10 B from 0.
  curl({"-r", "0-9", target});
  // Another last digit: one a sixteenth of tokens already end in "0".
  curl({target.substr(0, target.size() - 1) + (target.back() == '0' ? "1" : "0")});
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(logFile);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(logFile);
  EXPECT_NE(log.find("[media] GET /attachment/w100/clip.mp3 range=bytes=0-9"), std::string::npos) << log;
  EXPECT_NE(log.find("[media] 206: sent 10 B from 0"), std::string::npos) << log;
  EXPECT_NE(log.find("[media] 403: token mismatch"), std::string::npos) << log;
  // The other searches must succeed for this one to mean much: an empty log would hold no token
  // either.
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST_F(AttachmentMediaServerTest, GStreamerReadsSoxMadeWavAndFlacFromTheUrl) {
  const auto dir = std::filesystem::temp_directory_path() / ("media-sox-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"tone.wav", "tone.flac"}) {
    const std::string file = (dir / name).string();
    // Makes a 1.5 second mono tone, 24,000 samples at 16,000 a second. Sox picks the format from
    // the file's extension, so the loop gets a WAV and a FLAC.
    ASSERT_EQ(test::runProgram({"sox", "-n", "-r", "16000", "-c", "1", file, "synth", "1.5", "sine", "440"}).first, 0);
    std::ifstream in(file, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    add(std::string("id-") + name, name, bytes);
    const auto [status, out] = test::runProgram({"gst-discoverer-1.0", "-t", "20", url(std::string("id-") + name, name)});
    EXPECT_EQ(status, 0) << name << "\n" << out;
    // The text stops after the first decimal, so any duration from 1.5 up to 1.6 seconds matches.
    EXPECT_NE(out.find("Duration: 0:00:01.5"), std::string::npos) << name << "\n" << out;
  }
  std::filesystem::remove_all(dir);
}

// Requests a client never completes, more at once than the server holds,
// are cut within a few request time-outs, and so is one dripped a byte a
// second, while a player reads a large attachment slowly, for longer than
// that time-out, and gets every byte. Requests on connections of their own
// that the client closes leave no descriptor behind, and a body declared
// over the cap is refused unread.
TEST_F(AttachmentMediaServerTest, CutsRequestsNeverCompletedButNotASlowReaderAndHoldsNoClosedConnection) {
  server_->stop();
  // Set between stop and start. The URL is built only afterwards, since the restart changes both
  // port and token.
  server_->setRequestTimeoutForTesting(std::chrono::milliseconds(1000));
  server_->start();
  // 25,165,824 bytes, which at 1,000,000 a second take about 25 seconds.
  constexpr std::size_t kBytes = 24 * 1024 * 1024;
  add("wbig", "long.mp3", Bytes(kBytes, 7));
  const std::string target = url("wbig", "long.mp3");
  const std::string port = target.substr(17, target.find('/', 17) - 17);
  const std::string path = target.substr(target.find('/', 17));
  // About 25 seconds at this pace: the download outlasts the other
  // clients' bound.
  test::MisbehavingClient download({"slow-download", "127.0.0.1", port, "GET", path, "-", "1000000"});
  // Waits until the server holds this connection before starting the next client, so that the
  // counts of 1 and then 2 are unambiguous and the download is under way before the others begin.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() == 1; }, std::chrono::seconds(20)));
  test::MisbehavingClient drip({"drip", "127.0.0.1", port, path, "20"});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() == 2; }, std::chrono::seconds(20)));
  const nlohmann::json half = test::MisbehavingClient({"half", "127.0.0.1", port, "200", "20"}).result();
  ASSERT_TRUE(half.is_object()) << half;
  EXPECT_EQ(half["opened"], 200) << half;
  EXPECT_EQ(half["closed"], 200) << half;
  // The time-out is one second. The looser bound of six leaves room for connections that had to
  // wait their turn behind others.
  EXPECT_LT(half["slowest_s"].get<double>(), 6.0) << half;
  const nlohmann::json dripped = drip.result();
  EXPECT_EQ(dripped["closed"], true) << dripped;
  EXPECT_LT(dripped["seconds"].get<double>(), 6.0) << dripped;
  const nlohmann::json read = download.result();
  ASSERT_TRUE(read.is_object()) << read;
  // Ties the two results together: without the overlap, the cuts could have happened with no
  // download there to be harmed.
  EXPECT_TRUE(test::ranWithin(half, read)) << "the half-sent requests were not cut while the download went on: "
                                           << half << " " << read;
  EXPECT_EQ(read["status"], 200) << read;
  EXPECT_EQ(read["body_bytes"], kBytes) << read;

  // The baseline is taken after the earlier clients have reported, so the comparison below covers
  // the flood alone.
  const int before = test::openDescriptors();
  const nlohmann::json flood = test::MisbehavingClient({"flood", "127.0.0.1", port, "300", "GET", "/nothing"}).result();
  EXPECT_EQ(flood["answered"], 300) << flood;
  // The path carries no token, so all 300 are refused at the token check, before any lookup.
  EXPECT_EQ(flood["statuses"]["403"], 300) << flood;
  // Closing happens in the main loop, hence the wait. The margin of 8 covers unrelated descriptors
  // and is far below the 300 a leak would leave.
  EXPECT_TRUE(test::runMainLoopUntil([&] { return test::openDescriptors() <= before + 8; }, std::chrono::seconds(10)))
      << test::openDescriptors() - before << " more descriptors";
  const nlohmann::json declared =
      test::MisbehavingClient({"declared", "127.0.0.1", port, "POST", path, "400000000"}).result();
  // The method is refused first, so the declared 400,000,000 bytes earn a 405 and a closed
  // connection.
  EXPECT_EQ(declared["status"], 405) << declared;
  EXPECT_EQ(declared["closed"], true) << declared;
  EXPECT_TRUE(test::runMainLoopUntil([&] { return server_->connectionCount() == 0; }, std::chrono::seconds(10)));
}

// Separators and the characters that would end a URL's path become underscores, outer blanks are
// dropped, and a name with nothing left becomes "file", so the segment is never empty. The type
// depends on the last extension in any case: a.tar.flac is FLAC.
TEST(AttachmentMediaNames, SafeSegmentsAndContentTypes) {
  EXPECT_EQ(AttachmentMediaServer::safeSegment("a/b?c#d.mp3"), "a_b_c_d.mp3");
  EXPECT_EQ(AttachmentMediaServer::safeSegment("  back\\slash.wav "), "back_slash.wav");
  EXPECT_EQ(AttachmentMediaServer::safeSegment("   "), "file");
  const std::pair<const char*, const char*> types[] = {
      {"SONG.MP3", "audio/mpeg"}, {"a.m4a", "audio/mp4"},  {"a.aac", "audio/mp4"},    {"a.wav", "audio/wav"},
      {"a.oga", "audio/ogg"},     {"a.opus", "audio/opus"}, {"a.tar.flac", "audio/flac"}, {"a.webm", "video/webm"},
      {"a.m4v", "video/mp4"},     {"noextension", "application/octet-stream"}, {"a.txt", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(AttachmentMediaServer::contentTypeFor(name), type) << name;
}

}  // namespace
}  // namespace qiv

// The debug switch is read once per process, so it is set before any test.
int main(int argc, char** argv) {
  ::setenv("QIV_MEDIA_DEBUG", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The log test searches for "[media]" lines, so it depends on the switch set above and fails
  // under another main that leaves it out.
  return RUN_ALL_TESTS();
}
