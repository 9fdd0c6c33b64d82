/*
 * Checks when the LAN sync coordinator exists and when it is replaced, by changing settings one at
 * a time and reading the provider after each change. The provider gives null until sync is on and
 * both a username and a device id are set. A change to the identity gives a new coordinator, and
 * any other change keeps the old one.
 */
#include "presentation/providers/lan_sync_providers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/constants/settings_keys.h"
#include "data/services/database_manager.h"
#include "data/services/peer/lan_sync_coordinator.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/background_service_provider.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "support/async_test.h"
#include "support/fake_sync_service.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

TEST(LanSyncProvidersTest, TheCoordinatorFollowsTheSyncIdentity) {
  const fs::path dir = fs::path(std::getenv("QIV_TEST_SCRATCH")) / "lan-sync-providers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto preferences = std::make_shared<JsonPreferencesStore>((dir / "preferences.json").string());
  // Written before the settings load, so it is in place from the first read. The address is in the
  // loopback range, which keeps probes on this machine.
  preferences->setString(settings_keys::kSyncLanProbeAddress, "127.255.255.255");
  ProviderContainer container;
  container.overrideWith(preferencesStoreProvider, std::shared_ptr<PreferencesStore>(preferences));
  auto service = std::make_shared<test::FakeSyncService>();
  container.overrideWith(syncServiceProvider, std::shared_ptr<SyncService>(service));
  SettingsNotifier& settings = container.read(settingsProvider);
  // The settings must be loaded before they are changed and before the provider is judged by them.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return settings.isLoaded(); }));
  ASSERT_TRUE(test::runTask(container.read(databaseManagerProvider).openDatabase((dir / "a.qiv").string())));

  EXPECT_EQ(container.read(lanSyncCoordinatorProvider), nullptr);  // sync is off
  test::runTask(settings.setSyncEnabled(true));
  test::runTask(settings.setSyncUsername("erin"));
  EXPECT_EQ(container.read(lanSyncCoordinatorProvider), nullptr);  // no device id yet
  test::runTask(settings.setSyncDeviceId("dev-a"));
  // Holding this pointer keeps the first coordinator alive after it is replaced. Its streams can
  // still be looked at, and the second one cannot reuse its address and pass for the same object.
  const std::shared_ptr<LanSyncCoordinator> first = container.read(lanSyncCoordinatorProvider);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->isRunning());  // no socket until a session starts

  test::runTask(settings.setShowSeconds(true));  // not part of the identity
  EXPECT_EQ(container.read(lanSyncCoordinatorProvider), first);
  test::runTask(settings.setSyncDeviceName("Desk"));
  const std::shared_ptr<LanSyncCoordinator> second = container.read(lanSyncCoordinatorProvider);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // Gives the main loop time to dispose of the replaced coordinator.
  test::runMainLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(first->onApplied().size(), 0u);  // the old one was disposed of: its streams are closed

  test::runTask(settings.setSyncEnabled(false));
  EXPECT_EQ(container.read(lanSyncCoordinatorProvider), nullptr);
}

}  // namespace
}  // namespace qiv
