// The Sync page of the real bundle, driven through the X server as a user
// does: sync is switched on, the relay account is typed in, Test Connection
// is tried against a plain web server and against the relay stand-in, and
// the account is registered. curl logs in with what the page stored,
// secret-tool finds the password in the keyring, and the preferences file
// holds everything but the password.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"
#include "support/plain_web_server.h"
#include "support/relay_stand_in.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BundleSyncSettingsTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    scratch_ = scratchDir();
    config_ = freshConfigDir();
    database_ = freshDatabase("synced.qiv");
  }
  static nlohmann::json preferences() { return storedPreferences(); }
  // Whether a label of `pid` reads `text`.
  bool labelShows(GPid pid, const std::string& text) {
    const bool shown = waitFor([&] {
      for (const Accessible& object : accessibleTree(pid)) {
        if (object.role == "label" && object.name == text) return true;
      }
      return false;
    }, 30s);
    if (!shown) {
      std::string labels;
      for (const Accessible& object : accessibleTree(pid)) {
        if (object.role == "label") labels += "\n  " + object.name;
      }
      ADD_FAILURE() << "no label \"" << text << "\"; the labels shown:" << labels;
    }
    return shown;
  }
  // Replaces what the focused field holds by `text`.
  static void retype(const std::string& text) {
    pressKey("ctrl+a");
    typeText(text);
  }

  fs::path scratch_, config_, database_;
};

TEST_F(BundleSyncSettingsTest, ConfiguresTestsAndRegistersARelayAccount) {
  RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  std::optional<PlainWebServer> web(std::in_place, scratch_.string());
  ASSERT_TRUE(web->ready());

  Qiv qiv({database_.string()});
  std::optional<Window> main = waitForMainWindow(x_, qiv.pid(), database_);
  ASSERT_TRUE(main);
  focusWindow(*main);
  pressKey("ctrl+comma");
  std::optional<Window> dialog = x_.waitForWindowTitled(qiv.pid(), "Preferences", kBundleTimeout);
  ASSERT_TRUE(dialog);
  // Tall enough that the account buttons and their status line are in view.
  run({"xdotool", "windowsize", "--sync", std::to_string(*dialog), "640", "980"});
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync", "page tab"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Enable sync", "check box"));
  ASSERT_TRUE(waitFor([&] { return !preferences().value("sync_device_id", "").empty(); }));
  const std::string deviceId = preferences().value("sync_device_id", "");
  EXPECT_TRUE(std::regex_match(deviceId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << deviceId;

  // Each Tab moves on to the next field and stores what was typed.
  focusWindow(*dialog);
  ASSERT_TRUE(clickAccessible(qiv.pid(), "User name", "text"));
  typeText("ann");
  pressKey("Tab");
  retype("desk-one");
  pressKey("Tab");
  typeText(web->url());
  pressKey("Tab");
  typeText(" pw 1 ");
  pressKey("Tab");
  ASSERT_TRUE(waitFor([&] { return preferences().value("sync_device_name", "") == "desk-one"; }))
      << preferences().dump();

  // A web server that is no relay, then the relay.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Test Connection", "push button"));
  EXPECT_TRUE(labelShows(qiv.pid(), "Error: Server not reachable"));
  web.reset();
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Server URL", "text"));
  retype(relay.url());
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Test Connection", "push button"));
  EXPECT_TRUE(labelShows(qiv.pid(), "Success: Server is reachable"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Register", "push button"));
  EXPECT_TRUE(labelShows(qiv.pid(), "Success: Account registered"));

  ASSERT_TRUE(clickAccessible(qiv.pid(), "OK", "push button"));
  ASSERT_TRUE(waitFor([&] { return !x_.viewable(*dialog); }));
  const nlohmann::json stored = preferences();
  EXPECT_EQ(stored.value("sync_username", ""), "ann");
  EXPECT_EQ(stored.value("sync_server_url", ""), relay.url());
  EXPECT_EQ(stored.value("sync_device_id", ""), deviceId);
  EXPECT_EQ(fileText(config_ / "preferences.json").find("pw 1"), std::string::npos) << "no password in the file";
  EXPECT_EQ(run({"secret-tool", "lookup", "key", "sync_server_password"}), "pw 1");

  // The account takes the password the page stores, blanks trimmed.
  const std::string login = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                 "Content-Type: application/json", "--data",
                                 R"({"username": "ann", "password": "pw 1"})", relay.url() + "/api/v2/auth/login/"});
  EXPECT_EQ(login, "200");

  quitWithCtrlQ(qiv, *main);
}

}  // namespace
}  // namespace qiv::test
