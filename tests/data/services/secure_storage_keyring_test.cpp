// Runs inside a private D-Bus session with an unlocked gnome-keyring, over
// the real secure-storage plug-in; secret-tool reads what was stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "data/services/secure_storage_service.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/settings_notifier.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/plugins/secure_storage_plugin.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using test::runTask;

// What `secret-tool lookup key <key>` prints; empty when nothing is stored.
std::string lookup(const std::string& key) {
  // The output of secret-tool is read until end of file and returned as it is. A missing entry, a
  // failed command and a pipe that cannot be opened look the same to the caller: an empty string.
  std::string out;
  // The single quotes keep the shell from splitting or expanding the key, so a key passed in here
  // must not hold a single quote itself.
  std::string command = "secret-tool lookup key '" + key + "' 2>/dev/null";
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Puts the real plug-in into a registry made anew for the test and keeps the storage interface
// found there, which the tests hand to the service or the notifier.
class SecureStorageKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registrar = registry_.registrarFor(engine::kSecureStoragePluginName);
    qiv_secure_storage_plugin_register_with_registrar(registrar.get());
    // The lookup by name has to follow the registration; before it the registry has nothing to
    // find under this name.
    plugin_ = registry_.find<engine::SecureStorage>(engine::kSecureStoragePluginName);
    ASSERT_NE(plugin_, nullptr);
  }
  // The keyring's change signals for the last requests arrive after their answers.
  void TearDown() override { test::runMainLoopFor(std::chrono::milliseconds(100)); }

  // Declared before plugin_, so the fixture's pointer to the plug-in is released before the
  // registry goes.
  engine::PluginRegistry registry_{nullptr};
  std::shared_ptr<engine::SecureStorage> plugin_;
};

TEST_F(SecureStorageKeyringTest, ASavedPasswordIsFoundUnderThePerFileKey) {
  SecureStorageService service(plugin_);
  const std::string path = "/home/someone/Documents/qiv/database.qiv";
  runTask(service.savePassword("s3cret", path), std::chrono::seconds(10));
  // The service writes through the plug-in while secret-tool reads from a process of its own, so a
  // match shows that the value reached the keyring under exactly this key.
  EXPECT_EQ(lookup(SecureStorageService::passwordKey(path)), "s3cret");
  EXPECT_EQ(lookup("database_password"), "");
  EXPECT_EQ(runTask(service.getPassword(path), std::chrono::seconds(10)), "s3cret");
  runTask(service.deletePassword(path), std::chrono::seconds(10));
  EXPECT_EQ(lookup(SecureStorageService::passwordKey(path)), "");
}

TEST_F(SecureStorageKeyringTest, TheLegacyKeyMovesOnFirstRead) {
  // Older versions wrote the bare key through the same plug-in.
  std::optional<bool> stored;
  // The answer comes through the main loop and the callback writes to a local by reference, so the
  // loop must run until the value is there.
  plugin_->write("database_password", "legacy-pw", [&](bool done) { stored = done; });
  ASSERT_TRUE(test::runMainLoopUntil([&] { return stored.has_value(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(*stored);
  ASSERT_EQ(lookup("database_password"), "legacy-pw");
  SecureStorageService service(plugin_);
  EXPECT_EQ(runTask(service.getPassword("/data/work.qiv"), std::chrono::seconds(10)), "legacy-pw");
  EXPECT_EQ(lookup(SecureStorageService::passwordKey("/data/work.qiv")), "legacy-pw");
  // The move is complete once the bare entry is gone; otherwise the next file asked for would be
  // given the same password.
  EXPECT_EQ(lookup("database_password"), "");
}

TEST_F(SecureStorageKeyringTest, TheRelayPasswordMovesOutOfThePreferencesFile) {
  const std::string prefs = std::string(std::getenv("QIV_TEST_SCRATCH")) + "/preferences.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store opens the file.
  std::ofstream(prefs) << R"({"sync_password": "relay-pw", "sync_username": "me"})";
  auto preferences = std::make_shared<JsonPreferencesStore>(prefs);
  SettingsNotifier notifier(preferences, plugin_);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return notifier.isLoaded(); }, std::chrono::seconds(10)));
  EXPECT_EQ(notifier.settings()->syncPassword, "relay-pw");
  EXPECT_EQ(lookup("sync_server_password"), "relay-pw");
  std::ifstream in(prefs);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("sync_password"), std::string::npos) << text;
  EXPECT_EQ(text.find("relay-pw"), std::string::npos);
  // The other setting must survive, which tells a removal of one key from a file that was emptied.
  EXPECT_NE(text.find("sync_username"), std::string::npos);
}

TEST_F(SecureStorageKeyringTest, TheAgentTokenIsConfirmedByReadingItBack) {
  auto preferences = std::make_shared<JsonPreferencesStore>(std::string(std::getenv("QIV_TEST_SCRATCH")) + "/p.json");
  SettingsNotifier notifier(preferences, plugin_);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return notifier.isLoaded(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(runTask(notifier.setMcpToken("tok-123"), std::chrono::seconds(10)));
  EXPECT_EQ(lookup("mcp_token"), "tok-123");
  // An empty token means removal: the call reports success and the entry is gone afterwards.
  EXPECT_TRUE(runTask(notifier.setMcpToken(""), std::chrono::seconds(10)));
  EXPECT_EQ(lookup("mcp_token"), "");
}

}  // namespace
}  // namespace qiv
