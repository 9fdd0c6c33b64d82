// The real bundle syncs with the relay stand-in: sync set up through the
// preferences file as the README says, an encrypted file with a local edit,
// then F5 and Tools > Sync Now each run a relay sync; the status bar's
// indicator goes from pending changes to synced, the relay receives this
// device's packet; a relay that stalls shows the error and the next F5
// works; a new task shows as pending again and quitting offers the sync,
// which sends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "support/accessibility_tree.h"
#include "support/bundle_process.h"
#include "support/relay_stand_in.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Accessible;
using test::AccessibilityBus;
using test::Qiv;
using test::XServer;
using test::accessibleTree;
using test::clickAccessible;
using test::waitFor;
using test::waitForAccessible;

constexpr const char* kPassword = "correct horse";
constexpr const char* kDevice = "5d0c8a4e-0b1e-4c1b-9a57-3f1c2b7e9d10";
constexpr auto kOpenTimeout = 120s;

std::string shownTree(int pid) {
  std::string shown;
  for (const Accessible& object : accessibleTree(pid)) {
    if (!object.name.empty()) shown += "\n  " + object.role + " \"" + object.name + "\"";
  }
  return shown;
}

// The relay requests of `method` and `path` so far.
int requestsTo(test::RelayStandIn& relay, const std::string& method, const std::string& path) {
  int count = 0;
  for (const nlohmann::json& request : relay.requests()) {
    count += request["method"] == method && request["path"] == path;
  }
  return count;
}

bool indicatorShows(int pid, const std::string& text) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.name == text) return true;
  }
  return false;
}

TEST(BundleSyncTest, F5AndSyncNowRunRelaySyncsFromTheWindow) {
  AccessibilityBus bus;
  ASSERT_TRUE(bus.ready()) << "no accessibility bus";
  XServer x;
  ASSERT_NE(x.display(), nullptr);
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", "dana"}, {"password", "relay login"}});

  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / "io.zelvar.qiv";
  fs::remove_all(config);
  fs::create_directories(config);
  std::ofstream(config / "preferences.json") << nlohmann::json{{"sync_enabled", true},
                                                               {"sync_server_url", relay.url()},
                                                               {"sync_username", "dana"},
                                                               {"sync_password", "relay login"},
                                                               {"sync_device_id", kDevice},
                                                               {"sync_device_name", "test desk"},
                                                               {"sync_on_start", false}}
                                                    .dump();
  const fs::path file = fs::path(std::getenv("QIV_TEST_SCRATCH")) / "synced.qiv";
  fs::remove(file);
  {
    auto db = QivDatabase::fromPath(file.string(), std::string(kPassword));
    ASSERT_TRUE(db->verifyAccess());
    db->createTask({.title = "Written before the first sync", .worldId = generateUuidV4()});
    db->close();
  }

  Qiv qiv({file.string()});
  std::optional<Window> prompt = x.waitForWindowTitled(qiv.pid(), "Enter Password", kOpenTimeout);
  ASSERT_TRUE(prompt);
  std::vector<Accessible> fields;
  ASSERT_TRUE(waitFor([&] {
    fields.clear();
    for (const Accessible& object : accessibleTree(qiv.pid())) {
      if (object.role == "password text" && object.width > 0) fields.push_back(object);
    }
    return fields.size() == 1u;
  }));
  test::focusWindow(*prompt);
  test::clickAt(fields[0].centreX(), fields[0].centreY());
  test::typeText(kPassword);
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Open", "push button"));
  std::optional<Window> window = x.waitForWindowTitled(qiv.pid(), "Qiv \u2014 synced.qiv", kOpenTimeout);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "File", "menu", kOpenTimeout));
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Pending changes \u2014 click to sync"); }))
      << "the unsent task shows as pending" << shownTree(qiv.pid());

  test::focusWindow(*window);
  test::pressKey("F5");
  ASSERT_TRUE(waitFor([&] { return requestsTo(relay, "POST", "/api/v2/changes/") == 1; }, kOpenTimeout))
      << "F5 pushed the local packet";
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Synced \u2014 click to sync"); }, kOpenTimeout))
      << shownTree(qiv.pid());
  for (const nlohmann::json& request : relay.requests()) {
    if (request["method"] != "POST" || request["path"] != "/api/v2/changes/") continue;
    bool fromThisDevice = false;
    for (const nlohmann::json& header : request["headers"]) {
      fromThisDevice = fromThisDevice || (header[0] == "X-Qiv-Origin-Device" && header[1] == kDevice);
    }
    EXPECT_TRUE(fromThisDevice);
  }

  // A relay that stalls ends the run with an error once the client gives
  // up; the next F5 works.
  relay.fault("/api/v2/changes/vector", {{"action", "stall"}, {"seconds", 45}});
  test::focusWindow(*window);
  test::pressKey("F5");
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Sync error \u2014 click to retry"); }, kOpenTimeout))
      << shownTree(qiv.pid());
  int vectorsBefore = requestsTo(relay, "GET", "/api/v2/changes/vector");
  test::focusWindow(*window);
  test::pressKey("F5");
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Synced \u2014 click to sync"); }, kOpenTimeout))
      << shownTree(qiv.pid());
  EXPECT_GT(requestsTo(relay, "GET", "/api/v2/changes/vector"), vectorsBefore);

  vectorsBefore = requestsTo(relay, "GET", "/api/v2/changes/vector");
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Tools", "menu"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync Now", "menu item")) << shownTree(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return requestsTo(relay, "GET", "/api/v2/changes/vector") > vectorsBefore; },
                      kOpenTimeout))
      << "Sync Now ran another relay sync";
  EXPECT_EQ(requestsTo(relay, "POST", "/api/v2/changes/"), 1) << "nothing new to push";

  // A new task waits unsent; quitting offers to sync it first.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Add", "push button"));
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Pending changes \u2014 click to sync"); },
                      kOpenTimeout))
      << shownTree(qiv.pid());
  x.requestClose(*window);
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Sync", "push button", kOpenTimeout)) << shownTree(qiv.pid());
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync", "push button"));
  ASSERT_EQ(qiv.waitForExit(kOpenTimeout), 0);
  EXPECT_EQ(requestsTo(relay, "POST", "/api/v2/changes/"), 2) << "the exit synced the new task";
  auto db = QivDatabase::fromPath(file.string(), std::string(kPassword));
  ASSERT_TRUE(db->verifyAccess());
  EXPECT_EQ(db->maxStoredSyncCounterFor(kDevice), 2);
}

}  // namespace
}  // namespace qiv
