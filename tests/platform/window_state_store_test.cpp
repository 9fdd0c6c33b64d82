/*
 * Checks how a saved window size and position are corrected before use, and how a store carries
 * them between a window and the preferences. The two correcting functions are tested on their own
 * with tables of values. The store tests put a fake window and a fake screen beside a real
 * preferences file, all shared with the store: a test sets keys or window fields, runs restore()
 * or save(), and looks at the other side. Delayed saves run on a manual clock.
 */
#include "platform/window_state_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_preferences_store.h"
#include "support/async_test.h"
#include "support/fake_window_manager.h"
#include "support/manual_clock.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

using engine::LogicalRect;

const std::vector<LogicalRect> kOneFullHd = {{0, 0, 1920, 1040}};
// The second display starts where the first ends and is narrower but taller, so the largest width
// (1920) and the largest height (1400) come from different displays.
const std::vector<LogicalRect> kTwoDisplays = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1400}};

TEST(WindowStateStoreClampTest, HoldsTheSizeWithinTheMinimumAndTheLargestDisplay) {
  struct Case {
    WindowSize saved;
    std::vector<LogicalRect> displays;
    WindowSize expected;
  };
  const Case cases[] = {
      {{300, 200}, kOneFullHd, {480, 360}},
      {{5000, 3000}, kOneFullHd, {1920, 1040}},
      {{1000, 700}, kOneFullHd, {1000, 700}},
      // Widest and tallest are taken separately over all displays.
      {{5000, 3000}, kTwoDisplays, {1920, 1400}},
      // No display known: no upper bound, the minimum still holds.
      {{5000, 3000}, {}, {5000, 3000}},
      {{100, 100}, {}, {480, 360}},
      // A display smaller than the minimum never lowers it.
      {{300, 200}, {{0, 0, 400, 300}}, {480, 360}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clampWindowSize(c.saved, c.displays), c.expected)
        << c.saved.width << "x" << c.saved.height;
  }
}

TEST(WindowStateStoreSanitizeTest, KeepsAPositionOnlyWhenEnoughOfTheWindowIsOnADisplay) {
  struct Case {
    const char* what;
    LogicalRect saved;
    std::vector<LogicalRect> displays;
    // Empty means that the position is unusable, which restore() answers by centring the window.
    std::optional<LogicalRect> expected;
  };
  // A position needs at least 160 x 32 px of the window on a display. The corner at (1760, 1008)
  // leaves 1920 - 1760 = 160 and 1040 - 1008 = 32, just enough; one pixel lower leaves 31 and is
  // refused. Raising the size to the minimum does not move the corner.
  const Case cases[] = {
      {"visible, size clamped, corner kept", {100, 50, 300, 200}, kOneFullHd, LogicalRect{100, 50, 480, 360}},
      {"only 100 px of width left on screen", {1820, 100, 800, 600}, kOneFullHd, std::nullopt},
      {"exactly 160 x 32 on screen", {1760, 1008, 800, 600}, kOneFullHd, LogicalRect{1760, 1008, 800, 600}},
      {"31 px of height on screen", {100, 1009, 800, 600}, kOneFullHd, std::nullopt},
      {"on a display no longer connected", {3500, 200, 800, 600}, kOneFullHd, std::nullopt},
      {"on the second display", {2000, 300, 800, 600}, kTwoDisplays, LogicalRect{2000, 300, 800, 600}},
      {"no display known: always accepted", {-9000, -9000, 300, 200}, {}, LogicalRect{-9000, -9000, 480, 360}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeWindowBounds(c.saved, c.displays), c.expected) << c.what;
  }
}

class WindowStateStoreTest : public ::testing::Test {
 protected:
  // The file name is the same for each test, so an earlier file has to go before the store loads
  // it.
  void SetUp() override {
    path_ = std::string(std::getenv("HOME")) + "/window-state-test.json";
    std::remove(path_.c_str());
    preferences_ = std::make_shared<JsonPreferencesStore>(path_);
    // The two rectangles differ in height, 1080 and 1040. The restore test expects 1040, so the
    // second one is what limits a window.
    screens_->displays.push_back({"0", "", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1});
  }
  // Takes the members as they are at the call, so a test can swap the window and build a store for
  // the new one. Used as a temporary, the store lives until the statement ends, after runTask() is
  // done with it.
  std::unique_ptr<WindowStateStore> makeStore() {
    return std::make_unique<WindowStateStore>(window_, screens_, preferences_);
  }
  void saveBounds(double x, double y, double width, double height) {
    preferences_->setDouble("window_x", x);
    preferences_->setDouble("window_y", y);
    preferences_->setDouble("window_width", width);
    preferences_->setDouble("window_height", height);
  }

  std::string path_;
  std::shared_ptr<test::FakeWindowManager> window_ = std::make_shared<test::FakeWindowManager>();
  std::shared_ptr<test::FakeScreenRetriever> screens_ = std::make_shared<test::FakeScreenRetriever>();
  std::shared_ptr<JsonPreferencesStore> preferences_;
};

// A width without a height is no saved size, so the window keeps the bounds that the fake starts
// with.
TEST_F(WindowStateStoreTest, RestoreWithoutSavedSizeOnlyMaximisesAWindowSavedMaximised) {
  preferences_->setDouble("window_x", 10);
  preferences_->setDouble("window_width", 900);
  test::runTask(makeStore()->restore());
  EXPECT_EQ(window_->windowBounds, (LogicalRect{0, 0, 1280, 720}));
  EXPECT_EQ(window_->centerCalls, 0);
  EXPECT_FALSE(window_->maximized);

  // Maximised before any normal size was saved: maximised again.
  preferences_->setBool("window_maximized", true);
  test::runTask(makeStore()->restore());
  EXPECT_EQ(window_->windowBounds, (LogicalRect{0, 0, 1280, 720}));
  EXPECT_TRUE(window_->maximized);
}

TEST_F(WindowStateStoreTest, RestoreSetsVisibleBoundsOrCentresTheClampedSize) {
  // The corner is on the display, so it is kept while 300 x 200 grows to the minimum of 480 x 360.
  saveBounds(100, 50, 300, 200);
  test::runTask(makeStore()->restore());
  EXPECT_EQ(window_->windowBounds, (LogicalRect{100, 50, 480, 360}));
  EXPECT_EQ(window_->centerCalls, 0);

  // The position is dropped but the size is still used: 5000 x 3000 is cut to 1920 x 1040 before
  // centring.
  saveBounds(5000, 50, 5000, 3000);  // off every display
  test::runTask(makeStore()->restore());
  EXPECT_EQ(window_->windowBounds.width, 1920);
  EXPECT_EQ(window_->windowBounds.height, 1040);
  EXPECT_EQ(window_->centerCalls, 1);

  preferences_->remove("window_y");  // a coordinate missing: centred too
  // The window is the same one throughout, so the count goes on from 1.
  test::runTask(makeStore()->restore());
  EXPECT_EQ(window_->centerCalls, 2);
}

TEST_F(WindowStateStoreTest, RestoreLeavesAWindowTheLauncherShowedAlreadyWhereItIs) {
  saveBounds(5000, 50, 900, 600);  // off every display: would be centred
  preferences_->setBool("window_maximized", true);
  // Being visible already is what holds restore() back, from the maximised state as well as from
  // the bounds.
  window_->visible = true;
  window_->windowBounds = {300, 200, 900, 600};
  test::runTask(makeStore()->restore());
  EXPECT_EQ(window_->windowBounds, (LogicalRect{300, 200, 900, 600}));
  EXPECT_EQ(window_->centerCalls, 0);
  EXPECT_FALSE(window_->maximized);
}

TEST_F(WindowStateStoreTest, SavedMaximisedKeepsTheNormalBoundsAndMaximisesAfterThem) {
  window_->windowBounds = {40, 30, 1000, 700};
  auto store = makeStore();
  test::runTask(store->save());
  window_->maximized = true;
  window_->windowBounds = {0, 0, 1920, 1040};
  // While maximised, only the flag is written. Storing 1920 x 1040 here would lose the size to
  // return to.
  test::runTask(store->save());
  EXPECT_EQ(preferences_->getBool("window_maximized"), true);
  EXPECT_EQ(preferences_->getDouble("window_width"), 1000) << "the normal bounds stay saved";

  // A new window starts with other bounds, so those found after the restore can only come from the
  // preferences.
  auto next = std::make_shared<test::FakeWindowManager>();
  window_ = next;
  test::runTask(makeStore()->restore());
  EXPECT_EQ(next->windowBounds, (LogicalRect{40, 30, 1000, 700}));
  EXPECT_TRUE(next->maximized);
}

TEST_F(WindowStateStoreTest, SaveStoresNothingWhileMinimisedOrWithoutASize) {
  window_->minimized = true;
  test::runTask(makeStore()->save());
  EXPECT_FALSE(preferences_->contains("window_maximized"));
  window_->minimized = false;
  // A width of 0 keeps the bounds from being stored, but the maximised flag is still written.
  // While minimised not even the flag is.
  window_->windowBounds = {5, 5, 0, 600};
  test::runTask(makeStore()->save());
  EXPECT_EQ(preferences_->getBool("window_maximized"), false);
  EXPECT_FALSE(preferences_->contains("window_width"));
  window_->fullScreen = true;
  test::runTask(makeStore()->save());
  EXPECT_EQ(preferences_->getBool("window_maximized"), true) << "full screen counts as maximised";
}

TEST_F(WindowStateStoreTest, ScheduledSavesCoalesceIntoOneAfterTheLastEvent) {
  test::ManualClock clock;
  auto store = makeStore();
  window_->windowBounds = {1, 2, 800, 600};
  // With a delay of D, the events come at 0 and D - 1 ms. The first save would be due at D, but
  // the check at 2D - 2 ms finds nothing stored; the save runs at 2D - 1 ms.
  store->scheduleSave();
  clock.advance(WindowStateStore::kSaveDelay - 1ms);
  window_->windowBounds = {3, 4, 900, 650};
  store->scheduleSave();
  clock.advance(WindowStateStore::kSaveDelay - 1ms);
  EXPECT_FALSE(preferences_->contains("window_x")) << "restarted: only the delay after the last event counts";
  clock.advance(1ms);
  EXPECT_EQ(preferences_->getDouble("window_x"), 3);
  EXPECT_EQ(preferences_->getDouble("window_height"), 650);

  // A direct save cancels the pending one.
  window_->windowBounds = {7, 8, 900, 650};
  store->scheduleSave();
  window_->windowBounds = {9, 9, 900, 650};
  test::runTask(store->save());
  // A bait: had the pending save survived, it would run during the long advance below and replace
  // 9 with 11.
  window_->windowBounds = {11, 11, 900, 650};
  clock.advance(WindowStateStore::kSaveDelay * 10);
  EXPECT_EQ(preferences_->getDouble("window_x"), 9);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace qiv
