// The endpoint as an outside client sees it: every request goes through
// curl to the loopback listener, with the main loop running meanwhile.
#include "data/services/mcp/mcp_server.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "core/utils/uuid.h"
#include "data/services/mcp/mcp_task_api.h"
#include "support/loopback_port.h"
#include "support/async_test.h"
#include "support/curl_reply.h"
#include "support/connections_of_every_kind.h"
#include "support/misbehaving_clients.h"
#include "support/temp_store.h"
#include "support/manual_clock.h"

namespace qiv::mcp {
namespace {

using namespace std::chrono_literals;
using test::curl;
using test::Reply;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";


class McpServerTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    port_ = test::freeLoopbackPort();
    configure(kToken);
    ASSERT_TRUE(server_.isListening()) << server_.lastBindError().value_or("");
  }
  void TearDown() override {
    server_.dispose();
    test::runMainLoopFor(std::chrono::milliseconds(200));  // the closed connections let go
    TempStoreTest::TearDown();
  }
  void configure(std::optional<std::string> token, bool readOnly = false, bool withDatabase = true) {
    test::runTask(server_.configure("notes.qiv", withDatabase ? &db() : nullptr, true, port_, readOnly,
                                    std::move(token)));
  }
  std::string url(std::string path = "/mcp") { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Reply post(std::string body, std::vector<std::string> extra = {}) {
    // Through a file: a body of a megabyte does not fit on a command line.
    const std::string file = (std::filesystem::temp_directory_path() / ("mcp-body-" + std::to_string(::getpid()))).string();
    std::ofstream(file, std::ios::binary) << body;
    std::vector<std::string> args{"-X", "POST", "-H", std::string("authorization: Bearer ") + kToken,
                                  "-H", "content-type: application/json", "--data-binary", "@" + file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url());
    Reply reply = curl(args);
    std::filesystem::remove(file);
    return reply;
  }
  Json rpc(const std::string& method, Json params = nullptr) {
    Json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    Reply r = post(request.dump());
    EXPECT_EQ(r.status, 200) << r.headers;
    return Json::parse(r.body);
  }
  std::string addTask(std::string title) {
    QivDatabase::NewTask t;
    t.title = std::move(title);
    t.orderId = static_cast<std::int64_t>(db().getTopLevelTasks().size());
    t.worldId = generateUuidV4();
    db().createTask(t);
    return t.worldId;
  }

  McpServer server_;
  int port_ = 0;
};

TEST_F(McpServerTest, RefusalsComeInTheirOrderWithTheirStatus) {
  const std::string bearer = std::string("authorization: Bearer ") + kToken;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* header;  // a response header that must be present, or null
  };
  const std::vector<Case> cases = {
      {"unknown path, no token", {url("/MCP")}, 404, nullptr},
      {"further segment", {url("/mcp/x")}, 404, nullptr},
      {"foreign origin", {"-H", "origin: https://example.org", "-H", bearer, url()}, 403, nullptr},
      {"origin null", {"-H", "origin: null", "-H", bearer, url()}, 403, nullptr},
      {"two origins", {"-H", "origin: http://localhost", "-H", "origin: http://localhost", "-H", bearer, url()}, 403,
       nullptr},
      {"no token", {"-X", "POST", url()}, 401, "www-authenticate: bearer"},
      {"lower-case scheme", {"-H", std::string("authorization: bearer ") + kToken, url()}, 401, nullptr},
      {"two blanks", {"-H", std::string("authorization: Bearer  ") + kToken, url()}, 401, nullptr},
      {"one character more", {"-H", bearer + "0", url()}, 401, nullptr},
      {"two header lines", {"-H", bearer, "-H", bearer, url()}, 401, nullptr},
      {"GET after the token", {"-H", bearer, "-H", "origin: http://[::1]:3000", url("/mcp/?q=1")}, 405,
       "allow: post, delete"},
      {"OPTIONS", {"-X", "OPTIONS", "-H", bearer, url()}, 405, "allow: post, delete"},
      {"DELETE", {"-X", "DELETE", "-H", bearer, "-H", "origin: http://LOCALHOST:9", url()}, 204, nullptr},
  };
  std::int64_t rejectedBefore = server_.rejectedCount();
  for (const Case& c : cases) {
    Reply r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers;
    EXPECT_TRUE(r.body.empty()) << c.what;
    if (c.header) EXPECT_NE(r.headers.find(c.header), std::string::npos) << c.what << "\n" << r.headers;
  }
  EXPECT_EQ(server_.rejectedCount() - rejectedBefore, 5);
  EXPECT_TRUE(server_.lastRequestAt().has_value());
}

TEST_F(McpServerTest, BodiesAreCheckedForSizeAndShape) {
  const std::string exact(McpServer::kMaxBodyBytes, ' ');
  Reply atLimit = post(exact);  // all blanks: read in full, then not JSON
  EXPECT_EQ(atLimit.status, 400);
  Reply tooLarge = post(exact + " ");
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_TRUE(tooLarge.body.empty());

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string kTooDeep =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON nested too deeply: at most 256 levels )"
      R"(of arrays and objects are read."}})";
  const std::vector<Case> cases = {
      // 200 KB of nesting: refused while parsing, and the server answers on.
      {R"({"id":1,"method":"tools/call","params":)" + nested(100000) + "}", 400, kTooDeep},
      {R"({"id":1,"method":"tools/call","params":)" + nested(256) + "}", 400, kTooDeep},
      {R"({"id":1,"method":"tools/call","params":)" + nested(256), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON."}})"},
      {R"({"id":1,"method":"tools/call","params":)" + nested(255) + "}", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Expected an object for \"params\"."}})"},
      {"", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON."}})"},
      {"[1]", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"JSON-RPC batching is not supported."}})"},
      {"42", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Expected a JSON-RPC request object."}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
      {R"({"id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":"a","method":5})", 200, R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Missing \"method\"."}})"},
      {R"({"id":1,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Unknown method \"resources/list\"."}})"},
      {R"({"id":1,"method":"tools/call","params":[]})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Expected an object for \"params\"."}})"},
      {R"({"id":1,"method":"tools/call","params":{}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Expected a tool name in \"params.name\"."}})"},
  };
  for (const Case& c : cases) {
    Reply r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status == 200) {
      EXPECT_NE(r.headers.find("content-type: application/json; charset=utf-8"), std::string::npos) << r.headers;
      EXPECT_NE(r.headers.find("cache-control: no-store"), std::string::npos);
    }
  }
}

TEST_F(McpServerTest, InitializeNegotiatesAndListsTools) {
  Json init = rpc("initialize", {{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "qiv");
  EXPECT_NE(init["result"]["instructions"].get<std::string>().find("the Qiv database 'notes.qiv'"), std::string::npos);
  EXPECT_EQ(rpc("initialize", {{"protocolVersion", 3}})["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(rpc("initialize")["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(rpc("tools/list")["result"]["tools"].size(), 7u);
  configure(kToken, true);
  EXPECT_EQ(rpc("tools/list")["result"]["tools"].size(), 3u);
  EXPECT_NE(rpc("initialize")["result"]["instructions"].get<std::string>().find("read-only mode."), std::string::npos);
}

// The answer about a long note, made beside the loop and handed to the
// socket uncopied, is the envelope's text byte for byte.
TEST_F(McpServerTest, ALongNoteIsAnsweredWithTheEnvelopesText) {
  QivDatabase::NewTask note;
  note.title = "Long \"quoted\"";
  note.worldId = generateUuidV4();
  std::string text;
  while (text.size() < 2 * McpTaskApi::kWorkerNoteBytes) text += "\"q\" \\ \t\x01 \u00e9\U0001F600\n";
  note.content = Json{{"ops", Json::array({Json{{"insert", text}}})}}.dump();
  db().createTask(note);
  const Json request = {{"jsonrpc", "2.0"},
                        {"id", "long"},
                        {"method", "tools/call"},
                        {"params", {{"name", "qiv_get_task"}, {"arguments", {{"id", note.worldId}}}}}};
  const Reply reply = post(request.dump());
  EXPECT_EQ(reply.status, 200) << reply.headers;
  EXPECT_NE(reply.headers.find("content-type: application/json; charset=utf-8"), std::string::npos) << reply.headers;
  const std::string expected = McpProtocol::dump(test::runTask(server_.dispatch(request)));
  EXPECT_GT(expected.size(), 2 * McpTaskApi::kWorkerNoteBytes);
  EXPECT_TRUE(reply.body == expected) << "an answer of " << reply.body.size() << " bytes, not " << expected.size();
}

TEST_F(McpServerTest, WritesFlushTheEditorFirstAndAnnounceOneChangePerBurst) {
  const std::string id = addTask("old");
  int flushes = 0;
  test::ManualEvent flushed;
  server_.beforeWrite = [&]() -> Task<void> {
    ++flushes;
    co_await flushed;  // the editor's save takes a while
  };
  int changes = 0;
  server_.onChanged().connect([&] { ++changes; });
  // The burst's end is read from the clock its timer runs on, so however
  // long each request takes on a loaded machine, the three writes stay one
  // burst.
  test::ManualClock clock;
  server_.setClockForTesting([&] { return clock.now(); });
  g_timeout_add(100, [](gpointer e) { static_cast<test::ManualEvent*>(e)->set(); return G_SOURCE_REMOVE; }, &flushed);

  auto update = [&](std::string title) {
    return rpc("tools/call", {{"name", "qiv_update_task"}, {"arguments", {{"id", id}, {"title", title}}}});
  };
  Json first = update("a");
  EXPECT_EQ(first["result"]["isError"], false) << first.dump();
  clock.advance(McpServer::kChangeDebounce - 1ms);
  update("b");
  clock.advance(McpServer::kChangeDebounce - 1ms);
  update("c");
  EXPECT_EQ(flushes, 3);
  EXPECT_EQ(db().getTaskByWorldId(id)->title, "c");
  clock.advance(McpServer::kChangeDebounce - 1ms);
  EXPECT_EQ(changes, 0) << "announced before the burst was quiet";
  clock.advance(1ms);
  EXPECT_EQ(changes, 1);
  clock.advance(McpServer::kChangeDebounce * 10);
  EXPECT_EQ(changes, 1);

  // A failed write announces nothing; a notification runs nothing.
  rpc("tools/call", {{"name", "qiv_update_task"}, {"arguments", {{"id", "nope"}, {"title", "x"}}}});
  post(R"({"method":"tools/call","params":{"name":"qiv_delete_task","arguments":{"id":")" + id +
       R"(","confirm":true}}})");
  clock.advance(McpServer::kChangeDebounce * 10);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(db().getTaskByWorldId(id)->removed, 0);
}

TEST_F(McpServerTest, ConfigurationBindsRebindsAndUnbinds) {
  int notified = 0;
  server_.signalChanged().connect([&] { ++notified; });
  configure(kToken);  // the same values: nothing happens
  EXPECT_EQ(notified, 0);

  configure(std::string("fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(server_.boundPort(), port_);  // a new token keeps the listener
  EXPECT_EQ(post(R"({"id":1,"method":"ping"})").status, 401);

  configure(std::string());  // no token: unbound
  EXPECT_FALSE(server_.isListening());
  EXPECT_EQ(server_.boundPort(), 0);

  // A port held by another process: the bind fails and says so.
  const test::SilentListener holder;
  ASSERT_NE(holder.port(), 0);
  port_ = holder.port();
  configure(kToken);
  EXPECT_FALSE(server_.isListening());
  EXPECT_TRUE(server_.lastBindError().has_value());

  configure(kToken, false, false);  // no database: unbound, the error stays
  EXPECT_TRUE(server_.lastBindError().has_value());
  port_ = test::freeLoopbackPort();
  configure(kToken);
  EXPECT_TRUE(server_.isListening());
  EXPECT_FALSE(server_.lastBindError().has_value());
  EXPECT_EQ(rpc("ping")["result"], Json::object());
}

TEST(McpServerDispatchTest, WithoutADatabaseEveryToolSaysSo) {
  McpServer server;
  for (const char* name : {"qiv_get_tree", "qiv_delete_task", "no_such_tool"}) {
    Json request = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", name}}}};
    Json reply = test::runTask(server.dispatch(request));
    EXPECT_EQ(McpProtocol::dump(reply),
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"No Qiv database is open. )"
              R"(The user has to unlock one before the outline can be read."}],"isError":true}})")
        << name;
  }
}

TEST_F(McpServerTest, AFailedListenerIsReportedAndNotLeftListening) {
  int notified = 0;
  server_.signalChanged().connect([&] { ++notified; });
  // Shut the listening socket down under the server, as a failing listener
  // would be.
  ASSERT_TRUE(server_.isListening());
  bool shut = false;
  for (int fd = 3; fd < 1024 && !shut; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t optionLength = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port_ &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening) {
      shut = ::shutdown(fd, SHUT_RDWR) == 0;
    }
  }
  ASSERT_TRUE(shut);
  EXPECT_TRUE(test::runMainLoopUntil([&] { return !server_.isListening(); }, 5s));
  EXPECT_TRUE(server_.lastBindError().has_value());
  EXPECT_GT(notified, 0);
}

// Requests a client never completes, more at once than the server holds,
// are cut within a few request time-outs, and so is one dripped a byte a
// second, while the server makes a long answer and an agent reads it slowly,
// for longer than that time-out, and gets all of it: the agent completes
// its request only once the half-sent ones are open, so that making the
// answer and their time-outs overlap. Requests on connections of their own that the
// client closes leave no descriptor behind, and a body declared over the
// cap is refused from its headers, after the checks that come before it.
TEST_F(McpServerTest, CutsRequestsNeverCompletedButNotASlowReaderAndHoldsNoClosedConnection) {
  server_.dispose();
  McpServer server;
  // Long enough for the agent to hold back its request's last byte while
  // the half-sent requests connect.
  server.setRequestTimeoutForTesting(2000ms);
  test::runTask(server.configure("notes.qiv", &db(), true, port_, false, std::string(kToken)));
  ASSERT_TRUE(server.isListening()) << server.lastBindError().value_or("");
  const std::string portText = std::to_string(port_);
  const std::string auth = std::string("Authorization: Bearer ") + kToken;

  // A note far larger than what the sockets' buffers take in, so that the
  // answer is still being written long after the time-out.
  QivDatabase::NewTask big;
  big.title = "Long";
  big.worldId = generateUuidV4();
  big.content = Json{{"ops", Json::array({Json{{"insert", std::string(24 * 1024 * 1024, 'n') + "\n"}}})}}.dump();
  db().createTask(big);
  const std::string call = Json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", {{"name", "qiv_get_task"}, {"arguments", {{"id", big.worldId}}}}}}
                               .dump();
  // About 25 seconds at this pace: the download outlasts the other
  // clients' bound, and they run while it goes on.
  const test::SignalFile halfOpen;
  test::MisbehavingClient download(
      {"held-download", halfOpen.path(), "127.0.0.1", portText, "POST", "/mcp", call, "1000000", auth});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return server.connectionCount() == 1; }, 20s));
  test::MisbehavingClient drip({"drip", "127.0.0.1", portText, "/mcp", "20"});
  const Json half = test::MisbehavingClient({"half", "127.0.0.1", portText, "200", "20", halfOpen.path()}).result();
  ASSERT_TRUE(half.is_object()) << half;
  EXPECT_EQ(half["opened"], 200) << half;
  EXPECT_EQ(half["closed"], 200) << half;
  EXPECT_LT(half["slowest_s"].get<double>(), test::kIdleRequestCutWithinSeconds) << half;
  const Json dripped = drip.result();
  EXPECT_EQ(dripped["closed"], true) << dripped;
  EXPECT_LT(dripped["seconds"].get<double>(), test::kIdleRequestCutWithinSeconds) << dripped;
  const Json read = download.result();
  ASSERT_TRUE(read.is_object()) << read;
  EXPECT_TRUE(test::ranWithin(half, read)) << "the half-sent requests were not cut while the download went on: "
                                           << half << " " << read;
  EXPECT_EQ(read["status"], 200) << read;
  EXPECT_EQ(read["body_bytes"], read["declared"]) << read;
  EXPECT_GT(read["body_bytes"].get<std::size_t>(), std::size_t{24 * 1024 * 1024}) << read;

  const int before = test::openDescriptors();
  const Json flood = test::MisbehavingClient({"flood", "127.0.0.1", portText, "300", "POST", "/mcp", auth,
                                              "Content-Type: application/json", "Content-Length: 0"})
                         .result();
  EXPECT_EQ(flood["answered"], 300) << flood;
  EXPECT_EQ(flood["statuses"]["400"], 300) << flood;
  EXPECT_TRUE(test::runMainLoopUntil([&] { return test::openDescriptors() <= before + 8; }, 10s))
      << test::openDescriptors() - before << " more descriptors";

  const Json tooLarge = test::MisbehavingClient({"declared", "127.0.0.1", portText, "POST", "/mcp", "400000000", auth})
                            .result();
  EXPECT_EQ(tooLarge["status"], 413) << tooLarge;
  EXPECT_EQ(tooLarge["closed"], true) << tooLarge;
  const std::int64_t rejected = server.rejectedCount();
  const Json noToken =
      test::MisbehavingClient({"declared", "127.0.0.1", portText, "POST", "/mcp", "400000000"}).result();
  EXPECT_EQ(noToken["status"], 401) << noToken;
  EXPECT_EQ(server.rejectedCount(), rejected + 1);
  EXPECT_TRUE(test::runMainLoopUntil([&] { return server.connectionCount() == 0; }, 10s));
  server.dispose();
}

// Connections of every kind a client leaves behind (answered, refused for
// want of the token, closed before asking, cut to make room at the cap)
// give back what they took once they are gone: each used to keep a few
// hundred bytes for good, so that a local process without the token could
// grow the program without end.
TEST_F(McpServerTest, ManyConnectionsOfEveryKindGiveTheirMemoryBack) {
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const test::ConnectionKinds kinds{
      .port = port_,
      .floods = {{"POST", "/mcp", {auth, "Content-Type: application/json", "Content-Length: 0"}, 400},
                 {"POST", "/mcp", {"Content-Length: 0"}, 401}},
      .idleBeyondCap = 100,
      .connectionCount = [&] { return server_.connectionCount(); }};
  const std::int64_t grown = test::liveHeapGrowthOverConnections(kinds, 5000);
  std::cout << "live heap after 20,000 connections: " << grown << " bytes more\n";
  // 20,000 connections that kept 340 bytes each would hold 6.8 MB.
  EXPECT_LT(grown, 2 * 1024 * 1024);
}

// Local processes without the token, holding more connections than the
// server takes (idle, or with headers sent and a body that never comes),
// each reopened as soon as it is cut, lock no agent out: every call is
// answered, where strangers holding the cap would keep it waiting past
// curl's time-out. How fast it is answered meanwhile is measured by
// bench_strangers.
TEST_F(McpServerTest, StrangersHoldingConnectionsLockNoAgentOut) {
  const test::SignalFile stop;
  const std::string portText = std::to_string(port_);
  test::MisbehavingClient idle({"idle", "127.0.0.1", portText, "80", stop.path(), "120", "0"});
  test::MisbehavingClient stalled({"idle", "127.0.0.1", portText, "80", stop.path(), "120", "0", "-",
                                   "POST /mcp HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
                                   "Content-Length: 100\\r\\n\\r\\n"});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return server_.connectionCount() >= 64; }, 30s));
  for (int call = 0; call < 10; ++call) {
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200) << "call " << call;
  }
  std::ofstream(stop.path()).put('x');
  const Json held = idle.result();
  EXPECT_GT(held["opened"].get<int>(), 80) << held;
  const Json refused = stalled.result();
  EXPECT_GT(refused["opened"].get<int>(), 80) << refused;
}

}  // namespace
}  // namespace qiv::mcp
