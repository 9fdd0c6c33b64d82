// Typing into a note while a relay run applies another device's edit of
// it, in the real bundle: the relay stand-in holds the run before its last
// page until the typing shows unsaved, then lets it apply the other text
// under the editor. Both texts end in the file (merged, or the other as a
// conflict copy beside the note), the journal names the note, and a device
// that syncs afterwards receives the same notes. Files are read back by
// the sqlcipher tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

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

// The other device's clock: true, or hours ahead. Its edit wins the store
// either way, and the typing made after seeing it must still be kept
// beside it. One case a program (see CMakeLists.txt), so each stays short.
struct OtherClock {
  const char* name;
  std::chrono::hours ahead;
};

class BundleSyncTypingTest : public test::BundleTest, public ::testing::WithParamInterface<OtherClock> {};

// Another device rewrote the open note while this one types into it: the
// run that brings the other text in is held before its last page until the
// typing is on screen, unsaved, and then applies it under the editor. The
// auto-save afterwards keeps both texts (merged, or the other as a conflict
// copy) and the journal names the note; typing after the run, not yet
// saved, is saved and sent by the next run.
TEST_P(BundleSyncTypingTest, TypingWhileARunAppliesAnotherDevicesEditOfTheNoteKeepsBoth) {
  const std::chrono::hours ahead = GetParam().ahead;
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  relay.control("seed-user", {{"username", kUser}, {"password", kRelayPassword}});
  nlohmann::json preferences = test::relayPreferences(relay.url(), "bundle-desk");
  preferences["sync_on_start"] = true;
  preferences["sync_on_exit"] = false;
  // Long enough that the typing is still unsaved when the run applies the
  // other device's text.
  preferences["auto_save_interval"] = 20;
  test::writePreferences(preferences);
  const fs::path scratch = test::scratchDir();
  const fs::path file = scratch / "typed.qiv";
  {
    fs::remove(file);
    auto db = QivDatabase::fromPath(file.string(), kPassword);
    ASSERT_TRUE(db->verifyAccess());
    db->createTask({.title = "Shared", .worldId = "w-shared", .content = test::noteDelta("X original")});
    db->close();
  }

  // The laptop's packets: many tasks first, then its edit of the note, made
  // after this device wrote the note and dated by its clock.
  SyncApiClient laptop(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = kUser,
                                  .password = kRelayPassword, .deviceId = "laptop"});
  test::runTask(laptop.login());
  const std::string now = QivDatabase::formatIsoMillis(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + ahead));
  for (int counter = 1; counter <= 2; ++counter) {
    nlohmann::json changes = nlohmann::json::array();
    if (counter == 1) {
      for (int i = 0; i < 100; ++i) {
        changes.push_back({{"entity_type", "task"}, {"world_id", "w-filler-" + std::to_string(i)}, {"field", "title"},
                           {"value", "Filler " + std::to_string(i)}, {"timestamp", now}, {"is_creation", true}});
      }
    } else {
      changes.push_back({{"entity_type", "task"}, {"world_id", "w-shared"}, {"field", "content"},
                         {"value", test::noteDelta("X note by A")}, {"timestamp", now}, {"is_creation", false}});
    }
    const nlohmann::json packet = {{"version", 3}, {"device_id", "laptop"}, {"counter", counter},
                                   {"timestamp", now}, {"changes", changes}};
    const std::vector<std::uint8_t> payload = test::sealedByThePythonWriter(packet, kPassword, kUser, scratch);
    ASSERT_FALSE(payload.empty());
    test::runTask(laptop.uploadPacket({}, counter, "laptop", payload));
  }
  relay.control("options", {{"page_size", 1}});
  relay.fault("/api/v2/changes/",
              {{"action", "hold"}, {"seconds", 600}, {"method", "GET"}, {"exact", true}, {"after", 1}});

  Qiv qiv({file.string()}, test::kLingeringSyncDialog);
  std::optional<Window> window = test::waitForMainWindow(x_, qiv.pid(), file, kPassword);
  ASSERT_TRUE(window);
  ASSERT_TRUE(test::waitFor([&] { return relay.held() == 1; }, kOpenTimeout))
      << "the run never asked for its last page" << test::describeShown(qiv.pid());
  ASSERT_TRUE(test::clickAccessible(qiv.pid(), "Hide", "push button")) << test::describeShown(qiv.pid());
  test::focusWindow(*window);
  test::clickRow(qiv.pid(), "Shared");
  auto noteShows = [&](const std::string& text) {
    return test::waitFor([&] {
      const std::optional<Accessible> editor = largestAccessible(qiv.pid(), "text");
      return editor && editor->name == text;
    }, kOpenTimeout);
  };
  ASSERT_TRUE(noteShows("X original")) << test::describeShown(qiv.pid());
  std::optional<Accessible> editor = largestAccessible(qiv.pid(), "text");
  ASSERT_TRUE(editor);
  test::clickShown(*editor);
  test::pressKey("ctrl+End");
  test::typeText(" typed by B");
  ASSERT_TRUE(noteShows("X original typed by B")) << test::describeShown(qiv.pid());
  ASSERT_TRUE(test::waitForAccessible(qiv.pid(), "Modified", "label"));
  ASSERT_EQ(relay.release(), 1) << "the relay stopped holding the run before the typing was on screen";
  // Ended, with this device's typing still to send or already saved.
  EXPECT_TRUE(test::waitFor([&] {
    for (const Accessible& object : accessibleTree(qiv.pid())) {
      if (object.role == "push button" && object.name.ends_with(" \u2014 click to sync")) return true;
    }
    return false;
  }, kOpenTimeout)) << "the run never ended" << test::describeShown(qiv.pid());
  EXPECT_TRUE(test::waitFor([&] { return !largestAccessible(qiv.pid(), "label", "Modified"); }, 60s))
      << "the auto-save did not write the note" << test::describeShown(qiv.pid());

  // Later typing, after the run, sent unsaved: the next run saves it first.
  editor = largestAccessible(qiv.pid(), "text");
  ASSERT_TRUE(editor);
  test::clickShown(*editor);
  test::pressKey("ctrl+End");
  test::typeText(" later");
  ASSERT_TRUE(test::waitForAccessible(qiv.pid(), "Modified", "label"));
  window = x_.waitForWindowTitled(qiv.pid(), test::mainWindowTitle(file));
  ASSERT_TRUE(window);
  test::focusWindow(*window);
  test::pressKey("F5");
  EXPECT_TRUE(test::waitForAccessible(qiv.pid(), "Synced \u2014 click to sync", "push button", kOpenTimeout))
      << "the run sending the note" << test::describeShown(qiv.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, qiv.pid(), "Sync complete")) << test::describeShown(qiv.pid());
  window = x_.waitForWindowTitled(qiv.pid(), test::mainWindowTitle(file));
  ASSERT_TRUE(window);
  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);
  EXPECT_EQ(sqlcipher(file, "SELECT count(*) FROM tasks WHERE world_id LIKE 'w-filler-%';"), "100\n");

  // Every note's text but the fillers', merged or beside a copy.
  auto notesOf = [&](const fs::path& of) { return test::liveNoteTexts(of, kPassword, "w-filler-%"); };
  auto expectBothTexts = [](const std::string& texts) {
    for (const char* words : {"by A", "typed by B", "later"}) {
      EXPECT_NE(texts.find(words), std::string::npos) << texts;
    }
  };
  {
    SCOPED_TRACE("the typing device's file");
    expectBothTexts(notesOf(file));
  }
  EXPECT_NE(sqlcipher(file, "SELECT r.trigger || ' ' || e.world_id FROM sync_log_events e "
                            "JOIN sync_log_runs r ON r.id = e.run_id;")
                .find("note-save w-shared"),
            std::string::npos)
      << sqlcipher(file, "SELECT * FROM sync_log_runs; SELECT * FROM sync_log_events;");

  // A new device on the same account receives what both devices sent.
  SCOPED_TRACE("another device's file");
  nlohmann::json other = test::relayPreferences(relay.url(), "bundle-other");
  other["sync_on_start"] = true;
  other["sync_on_exit"] = false;
  test::writePreferences(other);
  const fs::path otherFile = test::freshDatabase("other.qiv", kPassword);
  Qiv second({otherFile.string()}, test::kLingeringSyncDialog);
  ASSERT_TRUE(test::waitForMainWindow(x_, second.pid(), otherFile, kPassword));
  EXPECT_TRUE(test::waitForAccessible(second.pid(), "Synced \u2014 click to sync", "push button", kOpenTimeout))
      << test::describeShown(second.pid());
  ASSERT_TRUE(test::closeWithEscape(x_, second.pid(), "Sync complete")) << test::describeShown(second.pid());
  window = x_.waitForWindowTitled(second.pid(), test::mainWindowTitle(otherFile));
  ASSERT_TRUE(window);
  x_.requestClose(*window);
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(notesOf(otherFile), notesOf(file));
  expectBothTexts(notesOf(otherFile));
}

INSTANTIATE_TEST_SUITE_P(OtherClocks, BundleSyncTypingTest,
                         ::testing::Values(OtherClock{"True", std::chrono::hours(0)},
                                           OtherClock{"HoursAhead", std::chrono::hours(3)}),
                         [](const ::testing::TestParamInfo<OtherClock>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiv::test
