// Runs inside a D-Bus session without any secret service, over the real
// secure-storage plug-in: nothing is remembered and nothing waits.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "data/services/secure_storage_service.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/settings_notifier.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/plugins/secure_storage_plugin.h"
#include "support/async_test.h"

namespace qiv {
namespace {

constexpr std::chrono::milliseconds kPrompt{1000};

TEST(SecureStorageWithoutKeyring, EveryCallAnswersPromptlyWithEmptyReads) {
  engine::PluginRegistry registry(nullptr);
  auto registrar = registry.registrarFor(engine::kSecureStoragePluginName);
  qiv_secure_storage_plugin_register_with_registrar(registrar.get());
  SecureStorageService service(registry.find<engine::SecureStorage>(engine::kSecureStoragePluginName));

  test::runTask(service.savePassword("pw", "/a.qiv"), kPrompt);
  EXPECT_EQ(test::runTask(service.getPassword("/a.qiv"), kPrompt), std::nullopt);
  test::runTask(service.deletePassword("/a.qiv"), kPrompt);
  test::runTask(service.saveMcpToken("t"), kPrompt);
  EXPECT_EQ(test::runTask(service.getMcpToken(), kPrompt), std::nullopt);
  test::runTask(service.deleteMcpToken(), kPrompt);
  test::runTask(service.saveServerPassword("r"), kPrompt);
  EXPECT_EQ(test::runTask(service.getServerPassword(), kPrompt), std::nullopt);
  test::runTask(service.deleteServerPassword(), kPrompt);

  // The settings load without a keyring, keep the legacy relay password
  // where it is (the keyring took no copy) and say the token was not kept.
  const std::string prefs = std::string(std::getenv("QIV_TEST_SCRATCH")) + "/preferences.json";
  std::ofstream(prefs) << R"({"sync_password": "relay-pw", "font_size": 20.0})";
  auto preferences = std::make_shared<JsonPreferencesStore>(prefs);
  SettingsNotifier notifier(preferences, registry.find<engine::SecureStorage>(engine::kSecureStoragePluginName));
  ASSERT_TRUE(test::runMainLoopUntil([&] { return notifier.isLoaded(); }, 4 * kPrompt));
  EXPECT_EQ(notifier.settings()->fontSize, 20.0);
  EXPECT_EQ(notifier.settings()->syncPassword, "relay-pw");
  EXPECT_EQ(JsonPreferencesStore(prefs).getString("sync_password"), "relay-pw");
  EXPECT_FALSE(test::runTask(notifier.setMcpToken("tok"), 2 * kPrompt));
}

}  // namespace
}  // namespace qiv
