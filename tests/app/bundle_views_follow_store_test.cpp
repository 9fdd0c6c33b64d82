// The views of the real bundle follow the store, whoever writes it: with the
// outline shown and a note open, the agent server's writes and what an
// automatic relay sync applies (in a run that then fails) show in the
// outline and the open note, although no writer asks for a reload; the next
// automatic run, which applies nothing, leaves the outline's tree as it was.
// The outline logs each swap of its whole tree in the "qiv-outline" debug
// domain, which this test reads from the program's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"
#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"
#include "support/loopback_port.h"
#include "support/relay_stand_in.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kToken = "5f0c1e2d3b4a69788796a5b4c3d2e1f0";
// Two automatic runs one minute apart, each slow under the sanitisers.
constexpr std::chrono::milliseconds kRunTimeout{200000};

std::string delta(const std::string& text) { return Json::array({{{"insert", text + "\n"}}}).dump(); }

class BundleViewsFollowStoreTest : public BundleTest {
 protected:
  // The last count of whole-tree swaps the outline logged; 0 before any.
  std::size_t reloads() {
    const std::string text = fileText(log_);
    static const std::regex line(R"(outline reloaded \((\d+)\))");
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
      last = std::stoul((*it)[1].str());
    }
    return last;
  }
  bool outlineShows(GPid pid, const std::string& title) {
    return waitForAccessible(pid, title, "table cell", kOpenTimeout).has_value();
  }
  bool noteShows(GPid pid, const std::string& text) {
    return waitFor([&] {
      const std::optional<Accessible> editor = largestAccessible(pid, "text");
      return editor && editor->name == text;
    }, kOpenTimeout);
  }
  // One agent tool call through the server's HTTP endpoint; its result text.
  std::string agent(const std::string& tool, const Json& arguments) {
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    const std::string answer =
        run({"curl", "-s", "--max-time", "30", "-H", std::string("authorization: Bearer ") + kToken, "-H",
             "content-type: application/json", "--data-binary", request.dump(),
             "http://127.0.0.1:" + std::to_string(port_) + "/mcp"});
    const Json parsed = Json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer;
    if (parsed.is_discarded()) return {};
    EXPECT_FALSE(parsed["result"]["isError"].get<bool>()) << answer;
    return parsed["result"]["content"][0]["text"].get<std::string>();
  }

  fs::path log_;
  int port_ = 0;
};

TEST_F(BundleViewsFollowStoreTest, TheOutlineAndTheOpenNoteFollowEveryWriterAndAnIdleRunReloadsNothing) {
  RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", "dana"}, {"password", "relay login"}});
  port_ = freeLoopbackPort();
  const std::string store = "printf %s '" + std::string(kToken) +
                            "' | secret-tool store --label='qiv mcp' xdg:schema io.zelvar.qiv key mcp_token";
  ASSERT_EQ(std::system(store.c_str()), 0);
  Json preferences = relayPreferences(relay.url(), "bundle-desk");
  preferences["sync_on_exit"] = false;
  preferences["sync_auto_interval"] = 1;
  preferences["mcp_enabled"] = true;
  preferences["mcp_port"] = port_;
  preferences["mcp_read_only"] = false;
  writePreferences(preferences);

  // The laptop renames "Other" and rewrites the open note, later than any
  // edit here, so both win. The packet is already in the file, received by
  // an earlier run that stopped before applying it: the first automatic run
  // applies it, then the relay refuses the page of new packets and the run
  // fails.
  const fs::path scratch = scratchDir();
  const Json packet = {
      {"version", 3}, {"device_id", "laptop"}, {"counter", 1}, {"timestamp", "2030-01-01T00:00:00.000Z"},
      {"changes",
       {{{"entity_type", "task"}, {"world_id", "w-shared"}, {"field", "content"}, {"value", delta("remote text")},
         {"timestamp", "2030-01-01T00:00:00.000Z"}, {"is_creation", false}},
        {{"entity_type", "task"}, {"world_id", "w-other"}, {"field", "title"}, {"value", "Other from the laptop"},
         {"timestamp", "2030-01-01T00:00:00.000Z"}, {"is_creation", false}}}}};
  std::ofstream(scratch / "packet.json") << packet.dump();
  run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal", kPassword, "dana", "laptop:1",
       (scratch / "packet.json").string(), (scratch / "payload.bin").string()});
  std::ifstream in(scratch / "payload.bin", std::ios::binary);
  const std::vector<std::uint8_t> payload{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(payload.empty());
  const fs::path file = scratch / "follow.qiv";
  {
    fs::remove(file);
    auto db = QivDatabase::fromPath(file.string(), kPassword);
    ASSERT_TRUE(db->verifyAccess());
    db->createTask({.orderId = 0, .title = "Shared", .worldId = "w-shared", .content = delta("old text")});
    db->createTask({.orderId = 1, .title = "Other", .worldId = "w-other"});
    ASSERT_EQ(db->storeSyncPacket("laptop", 1, payload), SyncPacketStoreResult::stored);
    db->close();
  }
  relay.fault("/api/v2/changes/", {{"action", "status"}, {"status", 500}, {"method", "GET"}, {"exact", true}});

  log_ = scratch / "qiv-output.log";
  fs::remove(log_);
  ChildProcess qiv({"/bin/sh", "-c", "exec \"$0\" \"$@\" >>" + shellQuoted(log_.string()) + " 2>&1",
                    std::string(QIV_BUNDLE_DIR) + "/qiv", file.string()},
                   {}, {{"G_MESSAGES_DEBUG", "qiv-outline"}});
  const GPid pid = qiv.pid();
  std::optional<Window> window = waitForMainWindow(x_, pid, file, kPassword);
  ASSERT_TRUE(window) << describeShown(pid) << "\nThe program wrote:\n" << fileText(log_);
  ASSERT_TRUE(waitFor([&] { return acceptsOnLoopback(port_); })) << "the agent server never listened";
  clickRow(pid, "Shared");
  ASSERT_TRUE(noteShows(pid, "old text")) << describeShown(pid);
  EXPECT_GE(reloads(), 1u) << "the first load is logged";

  // The agent adds a task (a new shape of the tree) and rewrites the open note.
  agent("qiv_create_task", {{"title", "Added by the agent"}});
  agent("qiv_update_task", {{"id", "w-shared"}, {"content", "agent text"}});
  EXPECT_TRUE(outlineShows(pid, "Added by the agent")) << describeShown(pid);
  EXPECT_TRUE(noteShows(pid, "agent text")) << describeShown(pid);
  ASSERT_FALSE(waitForAccessible(pid, "Sync error \u2014 click to retry", "push button", 0ms))
      << "the automatic run came before the agent's writes; the order this test needs was lost";

  // The first automatic run applies the laptop's packet and then fails.
  EXPECT_TRUE(waitForAccessible(pid, "Sync error \u2014 click to retry", "push button", kRunTimeout))
      << describeShown(pid);
  EXPECT_TRUE(outlineShows(pid, "Other from the laptop")) << describeShown(pid);
  EXPECT_TRUE(noteShows(pid, "remote text")) << "the open note kept its old text" << describeShown(pid);
  const std::size_t before = reloads();

  // The next automatic run has nothing to apply. A rename by the agent after
  // it (a changed row, no new shape) shows once every earlier commit was
  // followed: the outline reads the store one commit batch after another.
  EXPECT_TRUE(waitForAccessible(pid, "Synced \u2014 click to sync", "push button", kRunTimeout))
      << describeShown(pid);
  agent("qiv_update_task", {{"id", "w-other"}, {"title", "Renamed after the run"}});
  EXPECT_TRUE(outlineShows(pid, "Renamed after the run")) << describeShown(pid);
  EXPECT_EQ(reloads(), before) << "a run that applied nothing swapped the outline's tree";
  EXPECT_TRUE(noteShows(pid, "remote text"));

  window = x_.waitForWindowTitled(pid, mainWindowTitle(file));
  ASSERT_TRUE(window);
  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);
  EXPECT_EQ(sqlcipher(file, "SELECT title FROM tasks WHERE world_id = 'w-other';", kPassword),
            "Renamed after the run\n");
}

}  // namespace
}  // namespace qiv::test
