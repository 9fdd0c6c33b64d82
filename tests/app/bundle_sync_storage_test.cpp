// The Sync page's storage actions in the real bundle, against the relay
// stand-in: Tools > Preferences, the Sync page, "Compact data on server"
// confirmed, which syncs and replaces the relay's packets by a snapshot
// and shows what it freed; then "Reset device identity" confirmed, which
// stores a new device id and shows the reset's message. The sqlcipher tool
// reads the file afterwards: the snapshot kept as the old identity's
// packet, an empty push log, a full copy asked of the next packaging, and
// the journal's record of both actions naming the new id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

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

// The first shown label of `pid` whose text matches `pattern`.
std::optional<std::string> labelMatching(int pid, const std::regex& pattern) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.role == "label" && std::regex_search(object.name, pattern)) return object.name;
  }
  return std::nullopt;
}

// One value read by the sqlcipher tool from the encrypted file.
std::string sqlcipher(const fs::path& file, const std::string& sql) {
  std::string out = test::sqlcipher(file, sql + ";", kPassword);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class BundleSyncStorageTest : public test::BundleTest {};

TEST_F(BundleSyncStorageTest, CompactsTheRelayAndResetsTheDeviceIdentityFromTheSyncPage) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  test::useRelayAccount(relay, kDevice);
  const fs::path file = test::scratchDir() / "storage.qiv";
  ASSERT_NO_FATAL_FAILURE(test::makeKeyedDatabaseWithTask(file, kPassword, "Kept through compaction"));

  Qiv qiv({file.string()});
  std::optional<Window> window = test::waitForMainWindow(x_, qiv.pid(), file, kPassword);
  ASSERT_TRUE(window);

  ASSERT_TRUE(clickAccessible(qiv.pid(), "Tools", "menu"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Preferences...", "menu item")) << describeShown(qiv.pid());
  std::optional<Window> preferences = x_.waitForWindowTitled(qiv.pid(), "Preferences", kOpenTimeout);
  ASSERT_TRUE(preferences);
  // Tall enough that the storage buttons and their messages are in view.
  test::run({"xdotool", "windowsize", "--sync", std::to_string(*preferences), "640", "1000"});
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync", "page tab"));
  // The storage section is the page's last: scroll it into view. Its three
  // buttons share one row of a flow box, which the accessibility bus shows
  // without its children (GTK 3 reports them as not showing), so they are
  // clicked by their place in that row: Refresh at its start, "Compact data
  // on server" in its middle, "Reset device identity" at its end.
  std::optional<Accessible> storage = waitForAccessible(qiv.pid(), "Server storage", "label");
  ASSERT_TRUE(storage) << describeShown(qiv.pid());
  test::run({"xdotool", "mousemove", std::to_string(storage->centreX()), std::to_string(storage->centreY())});
  std::optional<Accessible> row;
  const auto findRow = [&] {
    bool inStorage = false;
    for (const Accessible& object : accessibleTree(qiv.pid())) {
      if (object.role == "panel") inStorage = object.name == "Server storage";
      if (inStorage && object.role == "table" && object.width > 0) row = object;
    }
    return row.has_value();
  };
  ASSERT_TRUE(waitFor([&] {
    test::run({"xdotool", "click", "--repeat", "5", "5"});
    return waitForAccessible(qiv.pid(), "Peer-to-peer", "label", 300ms).has_value();
  })) << describeShown(qiv.pid());
  ASSERT_TRUE(findRow()) << describeShown(qiv.pid());
  const auto clickInRow = [&](double fraction) {
    test::clickAt(row->x + static_cast<int>(row->width * fraction), row->centreY());
  };

  // Compaction: its own sync sends this device's packet 1, the snapshot
  // (packet 2) covers it, and the relay and this device drop it.
  clickInRow(0.5);
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Compact data on server", kOpenTimeout));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Compact", "push button")) << describeShown(qiv.pid());
  const std::regex freed(R"(^Freed \S+ \S+ on the server \(1 packet\)\. This device freed \S+ \S+ \(1 packet\)\. )"
                         R"(The snapshot itself is \S+ \S+\.$)");
  EXPECT_TRUE(waitFor([&] { return labelMatching(qiv.pid(), freed).has_value(); }, kOpenTimeout))
      << describeShown(qiv.pid());

  // The reset, confirmed: a new id in the preferences, the page's message.
  ASSERT_TRUE(findRow()) << describeShown(qiv.pid());  // the section was rebuilt with the result
  clickInRow(0.97);
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Reset device identity", kOpenTimeout));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Reset", "push button")) << describeShown(qiv.pid());
  const std::regex resetDone(
      "^This device now syncs under a new identity\\. Its next sync publishes a full copy of the current database, "
      "which every other device merges normally\\.$");
  EXPECT_TRUE(waitFor([&] { return labelMatching(qiv.pid(), resetDone).has_value(); }, kOpenTimeout))
      << describeShown(qiv.pid());
  const auto storedId = [] { return test::storedPreferences().value("sync_device_id", ""); };
  ASSERT_TRUE(clickAccessible(qiv.pid(), "OK", "push button"));
  ASSERT_TRUE(waitFor([&] { return !x_.viewable(*preferences); }));
  ASSERT_TRUE(waitFor([&] { return storedId() != kDevice && !storedId().empty(); })) << storedId();
  const std::string newId = storedId();
  EXPECT_TRUE(std::regex_match(newId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << newId;

  // Quit without syncing, so the file shows what the reset left.
  x_.requestClose(*window);
  std::optional<int> exit;
  ASSERT_TRUE(waitFor([&] {
    if (waitForAccessible(qiv.pid(), "Don't sync", "push button", 200ms)) {
      clickAccessible(qiv.pid(), "Don't sync", "push button");
    }
    exit = qiv.waitForExit(200ms);
    return exit.has_value();
  }, kOpenTimeout));
  EXPECT_EQ(*exit, 0);

  // What the reset keeps: the snapshot, now the old identity's packet, and
  // the outline. What it clears or asks: the push log, a full copy next.
  EXPECT_EQ(sqlcipher(file, "SELECT origin_device_id || ':' || counter FROM sync_packets"), std::string(kDevice) + ":2");
  EXPECT_EQ(sqlcipher(file, "SELECT count(*) FROM sync_packets WHERE origin_device_id = '" + newId + "'"), "0");
  EXPECT_EQ(sqlcipher(file, "SELECT count(*) FROM sync_push_log"), "0");
  EXPECT_EQ(sqlcipher(file, "SELECT value FROM properties WHERE type = 'sync_v2_repackage_needed'"), "1");
  EXPECT_EQ(sqlcipher(file, "SELECT title FROM tasks WHERE removed = 0"), "Kept through compaction");
  // The journal names both actions, the reset with the old and the new id.
  EXPECT_EQ(sqlcipher(file, "SELECT message FROM sync_log_events WHERE kind = 'compaction'"),
            "Compaction: snapshot #2, relay freed 1 packet, this device freed 1 packet");
  EXPECT_EQ(sqlcipher(file, "SELECT message FROM sync_log_events WHERE kind = 'identity-reset'"),
            "Device identity reset: " + std::string(kDevice) + " \u2192 " + newId);
}

}  // namespace
}  // namespace qiv::test
