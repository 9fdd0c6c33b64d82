// A relay sync run in the real bundle: with a sync identity and a relay
// server in the settings and "sync on start" on, opening a
// password-protected file runs the sync engine against the relay stand-in,
// which holds a packet written by the independent python writer; the task
// it carries shows in the outline, and the file records the run (a
// successful `syncs` row, an "ok" relay run in the journal), read back by
// the sqlcipher tool. A run that applies packets and then fails (the relay
// refuses the page of new packets after the run applied one it held)
// still refreshes the open note, so typing after it keeps the remote text.
// The start-up run's dialog is made to stay long after success, so the
// steps wait for it (or close it) rather than race its closing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/utils/hashing.h"
#include "data/database/qiv_database.h"
#include "data/sync/sync_api_client.h"
#include "support/accessibility_tree.h"
#include "support/async_test.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_sync_fixture.h"
#include "support/bundle_test.h"
#include "support/relay_stand_in.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kUser = "dana";
constexpr const char* kRelayPassword = "relay login";

std::string sqlcipher(const fs::path& file, const std::string& sql) { return test::sqlcipher(file, sql, kPassword); }

class BundleSyncRunTest : public test::BundleTest {};

TEST_F(BundleSyncRunTest, SyncOnStartAppliesWhatTheRelayHolds) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());

  const fs::path scratch = test::scratchDir();
  const nlohmann::json packet = {
      {"version", 3}, {"device_id", "laptop"}, {"counter", 1}, {"timestamp", "2025-03-01T10:00:00.000Z"},
      {"changes", {{{"entity_type", "task"}, {"world_id", "w-relay"}, {"field", "title"},
                    {"value", "From the relay"}, {"timestamp", "2025-03-01T09:00:00.000Z"}, {"is_creation", true}}}}};
  std::ofstream(scratch / "packet.json") << packet.dump();
  test::run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal", kPassword, kUser,
             "laptop:1", (scratch / "packet.json").string(), (scratch / "payload.bin").string()});
  std::ifstream in(scratch / "payload.bin", std::ios::binary);
  const std::vector<std::uint8_t> payload{std::istreambuf_iterator<char>(in), {}};
  SyncApiClient laptop(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = kUser,
                                  .password = kRelayPassword, .deviceId = "laptop"});
  test::runTask(laptop.registerAccount());
  test::runTask(laptop.login());
  test::runTask(laptop.uploadPacket({}, 1, "laptop", payload));

  // The relay password as an older version left it in the preferences;
  // the settings move it to the keyring where there is one.
  test::writePreferences({{"sync_enabled", true},          {"sync_server_url", relay.url()},
                          {"sync_username", kUser},         {"sync_password", kRelayPassword},
                          {"sync_device_id", "bundle-desk"}, {"sync_device_name", "Desk"},
                          {"sync_on_start", true}});
  const fs::path file = test::freshDatabase("synced.qiv", kPassword);

  Qiv qiv({file.string()}, kLingeringSyncDialog);
  // Opening a keyed file derives its key twice, slow under the sanitiser
  // on a loaded machine: the same allowance as the relay's task.
  ASSERT_TRUE(test::unlockWithPassword(x_, qiv.pid(), kPassword, "Qiv \u2014 synced.qiv", 120s));
  EXPECT_TRUE(test::waitForAccessible(qiv.pid(), "From the relay", "table cell", 120s)) << "the relay's task";
  // Closed once the run has ended, so what the file records is the
  // finished run's; the run's dialog holds the window until it goes, and
  // the window is looked up again because the one found while the file was
  // opening need not be the one shown now.
  EXPECT_TRUE(test::waitForAccessible(qiv.pid(), "Synced \u2014 click to sync", "push button", 120s));
  ASSERT_TRUE(test::closeWithEscape(x_, qiv.pid(), "Sync complete")) << test::describeShown(qiv.pid());
  std::optional<Window> window = x_.waitForWindowTitled(qiv.pid(), "Qiv \u2014 synced.qiv");
  ASSERT_TRUE(window);
  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);

  EXPECT_EQ(sqlcipher(file, "SELECT group_concat(status) FROM syncs;"), "1\n");
  EXPECT_EQ(sqlcipher(file, "SELECT trigger || ' ' || outcome || ' ' || device_id FROM sync_log_runs;"),
            "relay ok bundle-desk\n");
  EXPECT_EQ(sqlcipher(file, "SELECT title FROM tasks WHERE world_id = 'w-relay';"), "From the relay\n");
}

// While the start-up run's dialog shows, the main window gives nothing
// away silently: a window-manager close request of it brings the dialog
// forward, and Ctrl+Q in the dialog leaves as from the window, through the
// exit sequence (which asks about changes a held run has not sent yet).
TEST_F(BundleSyncRunTest, CloseAndCtrlQWhileTheStartUpDialogShowsAreNotLost) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", kUser}, {"password", kRelayPassword}});
  nlohmann::json preferences = test::relayPreferences(relay.url(), "bundle-desk");
  preferences["sync_on_start"] = true;
  preferences["sync_on_exit"] = true;
  const fs::path file = test::scratchDir() / "held.qiv";

  {
    SCOPED_TRACE("the run has ended");
    test::writePreferences(preferences);
    ASSERT_NO_FATAL_FAILURE(test::makeKeyedDatabaseWithTask(file, kPassword, "Sent at the start"));
    Qiv qiv({file.string()}, kLingeringSyncDialog);
    std::optional<Window> window = test::waitForMainWindow(x_, qiv.pid(), file, kPassword);
    ASSERT_TRUE(window);
    std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Sync complete", kOpenTimeout);
    ASSERT_TRUE(dialog) << test::describeShown(qiv.pid());
    window = x_.waitForWindowTitled(qiv.pid(), test::mainWindowTitle(file));
    ASSERT_TRUE(window);
    // The user has raised the main window over the dialog and closes it
    // from its frame.
    test::raiseWindow(*window);
    ASSERT_TRUE(test::waitFor([&] { return x_.stacksAbove(*window, *dialog); }));
    x_.requestClose(*window);
    EXPECT_TRUE(test::waitFor([&] { return x_.stacksAbove(*dialog, *window); }))
        << "the dialog holding the window stayed behind it";
    EXPECT_FALSE(qiv.status().has_value()) << "a close request while the dialog shows ended the program";
    EXPECT_TRUE(test::showsWindowTitled(x_, qiv.pid(), "Sync complete"));

    test::focusWindow(*dialog);
    test::pressKey("ctrl+q");
    EXPECT_EQ(qiv.waitForExit(), 0) << test::describeShown(qiv.pid());
  }

  {
    SCOPED_TRACE("the run is held at its sign-in");
    ASSERT_NO_FATAL_FAILURE(test::makeKeyedDatabaseWithTask(file, kPassword, "Not sent yet"));
    relay.fault("/api/v2/auth/login/", {{"action", "hold"}, {"seconds", 600}, {"method", "POST"}});
    Qiv qiv({file.string()}, kLingeringSyncDialog);
    ASSERT_TRUE(test::waitForMainWindow(x_, qiv.pid(), file, kPassword));
    ASSERT_TRUE(test::waitFor([&] { return relay.held() == 1; }, kOpenTimeout)) << test::describeShown(qiv.pid());
    std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Synchronizing\u2026", kOpenTimeout);
    ASSERT_TRUE(dialog) << test::describeShown(qiv.pid());
    test::focusWindow(*dialog);
    test::pressKey("ctrl+q");
    ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Unsynced changes", kOpenTimeout)) << test::describeShown(qiv.pid());
    ASSERT_TRUE(test::clickAccessible(qiv.pid(), "Don't sync", "push button")) << test::describeShown(qiv.pid());
    EXPECT_EQ(qiv.waitForExit(), 0) << test::describeShown(qiv.pid());
    relay.release();
  }
}

TEST_F(BundleSyncRunTest, ARunThatFailsAfterApplyingStillShowsTheRemoteNoteAndTypingKeepsIt) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", kUser}, {"password", kRelayPassword}});
  // No offer to sync at the exit: the typed note waits as a local change.
  nlohmann::json preferences = test::relayPreferences(relay.url(), "bundle-desk");
  preferences["sync_on_exit"] = false;
  test::writePreferences(preferences);
  const fs::path scratch = test::scratchDir();
  const fs::path file = scratch / "stale.qiv";

  // The laptop's packet rewrites the note, later than this device's edit,
  // so it wins. It is already in the file, received by an earlier run that
  // stopped before applying it: this run applies it first, then the relay
  // refuses the page of new packets and the run fails.
  const nlohmann::json packet = {
      {"version", 3}, {"device_id", "laptop"}, {"counter", 1}, {"timestamp", "2030-01-01T00:00:00.000Z"},
      {"changes", {{{"entity_type", "task"}, {"world_id", "w-shared"}, {"field", "content"},
                    {"value", noteDelta("remote text")}, {"timestamp", "2030-01-01T00:00:00.000Z"},
                    {"is_creation", false}}}}};
  std::ofstream(scratch / "packet.json") << packet.dump();
  test::run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal", kPassword, kUser,
             "laptop:1", (scratch / "packet.json").string(), (scratch / "payload.bin").string()});
  std::ifstream in(scratch / "payload.bin", std::ios::binary);
  const std::vector<std::uint8_t> payload{std::istreambuf_iterator<char>(in), {}};
  {
    fs::remove(file);
    auto db = QivDatabase::fromPath(file.string(), kPassword);
    ASSERT_TRUE(db->verifyAccess());
    db->createTask({.title = "Shared", .worldId = "w-shared", .content = noteDelta("old text")});
    ASSERT_EQ(db->storeSyncPacket("laptop", 1, payload), SyncPacketStoreResult::stored);
    db->close();
  }
  relay.fault("/api/v2/changes/", {{"action", "status"}, {"status", 500}, {"method", "GET"}, {"exact", true}});

  Qiv qiv({file.string()});
  std::optional<Window> window = test::waitForMainWindow(x_, qiv.pid(), file, kPassword);
  ASSERT_TRUE(window);
  test::clickRow(qiv.pid(), "Shared");
  auto noteShows = [&](const std::string& text) {
    return test::waitFor([&] {
      const std::optional<Accessible> editor = largestAccessible(qiv.pid(), "text");
      return editor && editor->name == text;
    }, kOpenTimeout);
  };
  ASSERT_TRUE(noteShows("old text")) << test::describeShown(qiv.pid());

  test::focusWindow(*window);
  test::pressKey("F5");
  EXPECT_TRUE(test::waitForAccessible(qiv.pid(), "Sync error \u2014 click to retry", "push button", kOpenTimeout))
      << test::describeShown(qiv.pid());
  std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Sync failed", kOpenTimeout);
  ASSERT_TRUE(dialog) << test::describeShown(qiv.pid());
  test::focusWindow(*dialog);
  test::pressKey("Escape");
  ASSERT_TRUE(test::waitFor([&] { return !test::showsWindowTitled(x_, qiv.pid(), "Sync failed"); }));
  EXPECT_TRUE(noteShows("remote text")) << "the open note kept its old text" << test::describeShown(qiv.pid());

  std::optional<Accessible> editor = largestAccessible(qiv.pid(), "text");
  ASSERT_TRUE(editor);
  test::clickShown(*editor);
  test::pressKey("ctrl+End");
  test::typeText(" and mine");
  EXPECT_TRUE(noteShows("remote text and mine"));
  EXPECT_TRUE(test::waitFor([&] { return !largestAccessible(qiv.pid(), "label", "Modified"); }, 30s))
      << "the auto-save did not write the note";
  window = x_.waitForWindowTitled(qiv.pid(), test::mainWindowTitle(file));
  ASSERT_TRUE(window);
  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);

  EXPECT_EQ(sqlcipher(file, "SELECT content FROM tasks WHERE world_id = 'w-shared';"),
            noteDelta("remote text and mine") + "\n");
  EXPECT_EQ(sqlcipher(file, "SELECT outcome FROM sync_log_runs;"), "failed\n");
}

// JSON nested 100,000 levels deep from the relay, once inside a packet
// (sealed by the independent python writer) and once as the relay's answer
// to a request: each is refused with its error in the journal, the second
// run fails, and the task the packet carries is never applied.
TEST_F(BundleSyncRunTest, JsonNestedPastTheBoundFromTheRelayIsRefusedAndNothingApplied) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const fs::path scratch = test::scratchDir();
  std::ofstream(scratch / "packet.json")
      << R"({"version":3,"device_id":"laptop","counter":1,"timestamp":"2025-03-01T10:00:00.000Z","changes":[)"
      << R"({"entity_type":"task","world_id":"w-deep","field":"title","value":"Too deep",)"
      << R"("timestamp":"2025-03-01T09:00:00.000Z","is_creation":true}],"extra":)" << deep << "}";
  test::run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/sync_payload_oracle.py", "seal", kPassword, kUser,
             "laptop:1", (scratch / "packet.json").string(), (scratch / "payload.bin").string()});
  std::ifstream in(scratch / "payload.bin", std::ios::binary);
  const std::vector<std::uint8_t> payload{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(payload.empty());
  SyncApiClient laptop(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = kUser,
                                  .password = kRelayPassword, .deviceId = "laptop"});
  test::runTask(laptop.registerAccount());
  test::runTask(laptop.login());
  test::runTask(laptop.uploadPacket({}, 1, "laptop", payload));
  test::writePreferences({{"sync_enabled", true},          {"sync_server_url", relay.url()},
                          {"sync_username", kUser},         {"sync_password", kRelayPassword},
                          {"sync_device_id", "bundle-desk"}, {"sync_device_name", "Desk"},
                          {"sync_on_start", true}});
  const fs::path file = test::freshDatabase("synced.qiv", kPassword);

  Qiv qiv({file.string()}, kLingeringSyncDialog);
  ASSERT_TRUE(test::unlockWithPassword(x_, qiv.pid(), kPassword, "Qiv \u2014 synced.qiv", 120s));
  // The run passes over the packet it cannot read, as over any damaged one,
  // and says so.
  EXPECT_TRUE(test::waitForAccessible(
      qiv.pid(), "Synced with warnings: some packets could not be read \u2014 click to sync", "push button", 120s))
      << "the packet's run" << test::describeShown(qiv.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, qiv.pid(), "Sync finished with warnings")) << test::describeShown(qiv.pid());

  // The relay's answer to the next request for changes nests as deep.
  relay.fault("/api/v2/changes/",
              {{"action", "status"}, {"method", "GET"}, {"status", 200}, {"body", "{\"x\":" + deep + "}"}});
  std::optional<Window> window = x_.waitForWindowTitled(qiv.pid(), "Qiv \u2014 synced.qiv");
  ASSERT_TRUE(window);
  test::focusWindow(*window);
  test::pressKey("F5");
  std::optional<Window> failed = x_.waitForWindowTitled(qiv.pid(), "Sync failed", 120s);
  ASSERT_TRUE(failed) << "the answer's run" << test::describeShown(qiv.pid());
  ASSERT_FALSE(qiv.status().has_value()) << "the program went down";
  test::focusWindow(*failed);
  test::pressKey("Escape");
  ASSERT_TRUE(waitFor([&] { return !test::showsWindowTitled(x_, qiv.pid(), "Sync failed"); }));
  window = x_.waitForWindowTitled(qiv.pid(), "Qiv \u2014 synced.qiv");
  ASSERT_TRUE(window);
  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);

  EXPECT_EQ(sqlcipher(file, "SELECT count(*) FROM tasks WHERE world_id = 'w-deep';"), "0\n");
  const std::string messages = sqlcipher(file, "SELECT group_concat(message, ' | ') FROM sync_log_events;");
  EXPECT_NE(messages.find("nested deeper than 256 levels"), std::string::npos) << messages;
  EXPECT_NE(messages.find("is not JSON"), std::string::npos) << messages;
}

}  // namespace
}  // namespace qiv::test
