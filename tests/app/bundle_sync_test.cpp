// The real bundle syncs with the relay stand-in: sync set up through the
// preferences file as the README says, an encrypted file with a local edit,
// then F5 and Tools > Sync Now each run a relay sync; the status bar's
// indicator goes from pending changes to synced, the relay receives this
// device's packet, and the progress dialog shows the run's stages and
// summary; a relay that stalls shows the running stages, then the error,
// and the dialog's Retry works; a new task shows as pending again, resting
// the pointer on the indicator shows it in the pending-changes card, and
// quitting offers the sync, which sends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/database/qiv_database.h"
#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"
#include "support/bundle_sync_fixture.h"
#include "support/relay_stand_in.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kDevice = "5d0c8a4e-0b1e-4c1b-9a57-3f1c2b7e9d10";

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

// How many shown objects of `pid` are named `name`.
int countShown(int pid, const std::string& name) {
  int count = 0;
  for (const Accessible& object : accessibleTree(pid)) count += object.name == name;
  return count;
}

bool showsStartingWith(int pid, const std::string& prefix) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.name.starts_with(prefix)) return true;
  }
  return false;
}

class BundleSyncTest : public test::BundleTest {};

TEST_F(BundleSyncTest, F5AndSyncNowRunRelaySyncsFromTheWindow) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  test::useRelayAccount(relay, kDevice);
  const fs::path file = test::scratchDir() / "synced.qiv";
  ASSERT_NO_FATAL_FAILURE(test::makeKeyedDatabaseWithTask(file, kPassword, "Written before the first sync"));

  Qiv qiv({file.string()});
  std::optional<Window> window = test::waitForMainWindow(x_, qiv.pid(), file, kPassword);
  ASSERT_TRUE(window);
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Pending changes \u2014 click to sync"); }))
      << "the unsent task shows as pending" << test::describeShown(qiv.pid());

  test::focusWindow(*window);
  test::pressKey("F5");
  ASSERT_TRUE(waitFor([&] { return requestsTo(relay, "POST", "/api/v2/changes/") == 1; }, kOpenTimeout))
      << "F5 pushed the local packet";
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Synced \u2014 click to sync"); }, kOpenTimeout))
      << test::describeShown(qiv.pid());
  // The progress dialog F5 opened follows the run: every stage done and
  // the summary counts this device's push.
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Sync complete", kOpenTimeout)) << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return countShown(qiv.pid(), "\u2713") == 4; })) << test::describeShown(qiv.pid());
  for (const char* shown : {"Preparing:", "Validating credentials:", "Pushing changes:", "Applying changes:",
                            "3 changes pushed", "Changes pushed:", "Node \"Written before the first sync\""}) {
    EXPECT_EQ(countShown(qiv.pid(), shown), 1) << shown << test::describeShown(qiv.pid());
  }
  ASSERT_TRUE(test::closeWithEscape(x_, qiv.pid(), "Sync complete"));
  for (const nlohmann::json& request : relay.requests()) {
    if (request["method"] != "POST" || request["path"] != "/api/v2/changes/") continue;
    bool fromThisDevice = false;
    for (const nlohmann::json& header : request["headers"]) {
      fromThisDevice = fromThisDevice || (header[0] == "X-Qiv-Origin-Device" && header[1] == kDevice);
    }
    EXPECT_TRUE(fromThisDevice);
  }

  // A relay that stalls ends the run with an error once the client gives
  // up; the dialog's Retry works.
  relay.fault("/api/v2/changes/vector", {{"action", "stall"}, {"seconds", 45}});
  test::focusWindow(*window);
  test::pressKey("F5");
  // While the relay stalls the dialog shows the run under way: the keys
  // done, the session kept from the last run, applying still to come.
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Synchronizing\u2026", kOpenTimeout)) << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return countShown(qiv.pid(), "\u2713") == 1 && countShown(qiv.pid(), "Pending") == 1 &&
                             countShown(qiv.pid(), "Cancel") == 1; }))
      << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Sync error \u2014 click to retry"); }, kOpenTimeout))
      << test::describeShown(qiv.pid());
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Sync failed", kOpenTimeout)) << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return countShown(qiv.pid(), "\u2715") == 1 &&
                             countShown(qiv.pid(), "The sync server could not be reached: Socket I/O timed out") == 1; }))
      << test::describeShown(qiv.pid());
  int vectorsBefore = requestsTo(relay, "GET", "/api/v2/changes/vector");
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Retry", "push button")) << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Synced \u2014 click to sync"); }, kOpenTimeout))
      << test::describeShown(qiv.pid());
  EXPECT_GT(requestsTo(relay, "GET", "/api/v2/changes/vector"), vectorsBefore);
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Sync complete", kOpenTimeout)) << test::describeShown(qiv.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, qiv.pid(), "Sync complete"));

  vectorsBefore = requestsTo(relay, "GET", "/api/v2/changes/vector");
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Tools", "menu"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync Now", "menu item")) << test::describeShown(qiv.pid());
  EXPECT_TRUE(waitFor([&] { return requestsTo(relay, "GET", "/api/v2/changes/vector") > vectorsBefore; },
                      kOpenTimeout))
      << "Sync Now ran another relay sync";
  EXPECT_EQ(requestsTo(relay, "POST", "/api/v2/changes/"), 1) << "nothing new to push";
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Sync complete", kOpenTimeout)) << test::describeShown(qiv.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, qiv.pid(), "Sync complete"));

  // A new task waits unsent; quitting offers to sync it first.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Add", "push button"));
  EXPECT_TRUE(waitFor([&] { return indicatorShows(qiv.pid(), "Pending changes \u2014 click to sync"); },
                      kOpenTimeout))
      << test::describeShown(qiv.pid());
  // Resting on the indicator shows what waits: the one new task.
  std::optional<Accessible> indicator;
  for (const Accessible& object : accessibleTree(qiv.pid())) {
    if (object.name == "Pending changes \u2014 click to sync" && object.width > 0) indicator = object;
  }
  ASSERT_TRUE(indicator) << test::describeShown(qiv.pid());
  test::run({"xdotool", "mousemove", std::to_string(indicator->centreX()), std::to_string(indicator->centreY())});
  EXPECT_TRUE(waitFor([&] { return showsStartingWith(qiv.pid(), "Waiting to sync: 1 item, "); }))
      << test::describeShown(qiv.pid());
  test::run({"xdotool", "mousemove", "20", "300"});
  EXPECT_TRUE(waitFor([&] { return !showsStartingWith(qiv.pid(), "Waiting to sync: "); })) << test::describeShown(qiv.pid());
  x_.requestClose(*window);
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Sync", "push button", kOpenTimeout)) << test::describeShown(qiv.pid());
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync", "push button"));
  ASSERT_EQ(qiv.waitForExit(kOpenTimeout), 0);
  EXPECT_EQ(requestsTo(relay, "POST", "/api/v2/changes/"), 2) << "the exit synced the new task";
  auto db = QivDatabase::fromPath(file.string(), std::string(kPassword));
  ASSERT_TRUE(db->verifyAccess());
  EXPECT_EQ(db->maxStoredSyncCounterFor(kDevice), 2);
}

}  // namespace
}  // namespace qiv::test
