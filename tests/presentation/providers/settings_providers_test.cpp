// The coroutine side of the shared-provider tests, and the settings providers.
#include <gtest/gtest.h>

#include <filesystem>

#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_providers_test_support.h"
#include "presentation/providers/task_tree_controller.h"
#include "support/async_test.h"

namespace qiv::test {

namespace {

// Counts calls instead of doing the outline's work. The counts go into a FakeTreeStats held by
// reference, so they can still be read after the controller is gone, and that object must outlive
// every controller made with it.
class FakeTreeController final : public TaskTreeController {
 public:
  FakeTreeController(QivDatabase& database, FakeTreeStats& stats) : TaskTreeController(database), stats_(stats) {}
  Task<void> loadTree() override {
    ++stats_.loads;
    co_return;
  }
  void scheduleUiStateSave() override { ++stats_.saves; }
  void dispose() override { ++stats_.disposed; }
  void announce() { changed_.emit(); }

 private:
  FakeTreeStats& stats_;
};

}  // namespace

TaskTreeControllerFactory fakeTreeControllerFactory(FakeTreeStats& stats) {
  return [&stats](QivDatabase& database) {
    auto controller = std::make_shared<FakeTreeController>(database, stats);
    ++stats.made;
    // The hooks are stored in the stats and can outlast the controller. A shared pointer here
    // would keep a replaced controller alive. The result of lock() is used unchecked, so call a
    // hook only while the newest controller lives.
    std::weak_ptr<FakeTreeController> weak = controller;
    stats.selectedId = [weak] { return weak.lock()->selectedIdGetter(); };
    stats.restoreSelection = [weak](std::optional<std::int64_t> id) { weak.lock()->onRestoreSelection(id); };
    stats.announceChange = [weak] { weak.lock()->announce(); };
    return controller;
  };
}

bool openInContainer(ProviderContainer& container, const std::string& path) {
  // Runs the coroutine to its end, so callers on the side without coroutines get a plain bool.
  return runTask(container.read(databaseManagerProvider).openDatabase(path));
}

namespace {

TEST(SettingsProvidersTest, ThemeModeTellsItsWatchersOnlyWhenTheModeChanges) {
  ProviderContainer container;
  const std::string prefs = std::string(std::getenv("QIV_TEST_SCRATCH")) + "/theme.json";
  container.overrideWith(preferencesStoreProvider,
                         std::shared_ptr<PreferencesStore>(std::make_shared<JsonPreferencesStore>(prefs)));
  SettingsNotifier& settings = container.read(settingsProvider);
  // Waiting for the load before listening keeps its own notifications out of the two counts.
  ASSERT_TRUE(runMainLoopUntil([&] { return settings.isLoaded(); }));
  int settingsTold = 0, themeTold = 0;
  sigc::connection a = container.listen(settingsProvider, [&] { ++settingsTold; });
  sigc::connection b = container.listen(themeModeProvider, [&] { ++themeTold; });
  runTask(settings.setShowSeconds(true));
  // The mode is already system, so the settings are replaced but the derived theme value stays
  // equal: two tells for the settings, none for the theme.
  runTask(settings.setThemeMode(ThemeMode::system));
  EXPECT_EQ(settingsTold, 2);  // every replacement reaches the settings' watchers
  EXPECT_EQ(themeTold, 0);
  runTask(settings.setThemeMode(ThemeMode::dark));
  EXPECT_EQ(themeTold, 1);
  EXPECT_EQ(container.read(themeModeProvider), ThemeMode::dark);
  a.disconnect();
  b.disconnect();
}

}  // namespace
}  // namespace qiv::test
