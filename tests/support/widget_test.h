// The set-up the widget and provider tests share: a scratch folder of the
// running test's own, a provider container whose preferences file lives in
// it, the settings read from there, and on request a database the database
// manager opens in that folder. Main loop only. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "support/async_test.h"
#include "support/ui_driver.h"

namespace qiv::test {

// A folder named after the running test under the run's scratch folder,
// made empty: a test of the same name in another suite of the program, or
// an earlier set-up of this one, leaves nothing in it.
inline std::filesystem::path testScratchFolder() {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("QIV_TEST_SCRATCH")) /
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Makes the JSON file at `path` the preferences of `container` (created on
// the first write) and returns the store, for a test that reads or seeds
// it. Before anything reads the settings.
inline std::shared_ptr<JsonPreferencesStore> usePreferencesFile(ProviderContainer& container,
                                                               const std::filesystem::path& path) {
  auto store = std::make_shared<JsonPreferencesStore>(path.string());
  container.overrideWith(preferencesStoreProvider, std::shared_ptr<PreferencesStore>(store));
  return store;
}

// Whether the settings of `container` were read within the deadline.
inline bool loadSettings(ProviderContainer& container) {
  return runMainLoopUntil([&] { return container.read(settingsProvider).isLoaded(); });
}

// A fixture with the above: SetUp makes the folder and sets the preferences
// file; a test's own SetUp adds its overrides, then calls loadSettings()
// and, when it needs one, openDatabase(). The container outlives the
// widgets a derived fixture holds.
class WidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initGtkForTests()) << "needs an X display"; }

  void SetUp() override {
    dir_ = testScratchFolder();
    usePreferencesFile(container_, dir_ / "preferences.json");
  }

  // Fails the test when the settings are not read in time.
  void loadSettings() { ASSERT_TRUE(test::loadSettings(container_)); }
  // Opens (or creates) the plain database `name` in the scratch folder, as
  // Open does; fails the test when that fails.
  void openDatabase(const std::string& name) {
    ASSERT_TRUE(runTask(container_.read(databaseManagerProvider).openDatabase((dir_ / name).string())));
  }

  std::filesystem::path dir_;
  ProviderContainer container_;
};

}  // namespace qiv::test
