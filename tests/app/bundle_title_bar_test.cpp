// The application's own title bar in the real bundle, under a real window
// manager (openbox), so that moves, maximising and iconifying are done by
// the manager as on a desktop: the pointer drives the bar, xdotool and
// xprop read back what the manager did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Qiv \u2014 plain.qiv";

std::string windowState(Window window) {
  return run({"xprop", "-id", std::to_string(window), "_NET_WM_STATE", "WM_STATE"});
}
bool maximised(Window window) { return windowState(window).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }
bool iconified(Window window) { return windowState(window).find("Iconic") != std::string::npos; }

class BundleTitleBarTest : public test::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    test::freshConfigDir();
    database_ = test::freshDatabase("plain.qiv");
    windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"});
    ASSERT_TRUE(waitFor([] {
      return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
    })) << "openbox did not start";
  }

  void TearDown() override {
    if (windowManager_) kill(windowManager_->pid(), SIGTERM);
    if (windowManager_) windowManager_->waitForExit(10s);
  }

  // The client window of `qiv` titled kTitle (openbox reparents it, so it
  // is no child of the root window any more).
  Window waitForMainWindow(Qiv& qiv) {
    Window found = 0;
    waitFor(
        [&] {
          std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(qiv.pid())}));
          for (Window id = 0; ids >> id;) {
            if (x_.titleOf(id) == kTitle) found = id;
          }
          return found != 0;
        },
        120s);
    EXPECT_NE(found, 0u) << "no window titled " << kTitle;
    return found;
  }

  fs::path screenshot(const std::string& name) const { return fs::path(QIV_SCREENSHOT_DIR) / (name + ".png"); }

  std::unique_ptr<ChildProcess> windowManager_;
  fs::path database_;
};

TEST_F(BundleTitleBarTest, TheTitleMovesMaximisesAndTheCaptionButtonsIconifyAndClose) {
  test::writePreferencesText(R"({"theme_mode": 1})");
  Qiv qiv({database_.string()});
  Window window = waitForMainWindow(qiv);
  ASSERT_NE(window, 0u);

  // The title sits between the menus and the three caption buttons.
  std::optional<Accessible> title = waitForAccessible(qiv.pid(), kTitle, "label");
  std::optional<Accessible> help = waitForAccessible(qiv.pid(), "Help", "menu");
  std::optional<Accessible> minimise = waitForAccessible(qiv.pid(), "Minimize", "push button");
  ASSERT_TRUE(title && help && minimise);
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Maximize", "push button"));
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Close", "push button"));
  EXPECT_GT(title->x, help->x + help->width);
  EXPECT_LT(title->x + title->width, minimise->x);
  const int areaCentre = (help->x + help->width + minimise->x) / 2;
  EXPECT_NEAR(title->centreX(), areaCentre, 2) << "centred in the space between";
  EXPECT_TRUE(test::saveScreenshot(window, screenshot("title-bar-light")));

  // Dragging the title moves the window by as much.
  const Geometry before = geometryOf(window);
  const int grabX = title->centreX(), grabY = title->centreY();
  run({"xdotool", "mousemove", std::to_string(grabX), std::to_string(grabY), "mousedown", "1"});
  for (int step = 1; step <= 10; ++step) {
    run({"xdotool", "mousemove", std::to_string(grabX - 12 * step), std::to_string(grabY + 8 * step)});
  }
  Geometry after;
  auto carried = [&] {
    after = geometryOf(window);
    return after.x == before.x - 120 && after.y == before.y + 80;
  };
  // Released once the window has followed the pointer, as a user lets go.
  waitFor(carried, 10s);
  run({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(waitFor(carried, 10s)) << before << " became " << after;

  // A double click maximises, the next one restores.
  auto doubleClickTitle = [&] {
    std::optional<Accessible> now = waitForAccessible(qiv.pid(), kTitle, "label");
    ASSERT_TRUE(now);
    run({"xdotool", "mousemove", std::to_string(now->centreX()), std::to_string(now->centreY()), "click",
         "--repeat", "2", "--delay", "80", "1"});
  };
  doubleClickTitle();
  EXPECT_TRUE(waitFor([&] { return maximised(window); }, 10s)) << windowState(window);
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Restore", "push button", 10s)) << "the maximise button turns";
  doubleClickTitle();
  EXPECT_TRUE(waitFor([&] { return !maximised(window); }, 10s)) << windowState(window);
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Maximize", "push button", 10s));

  // The maximise button does what the double click does.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Maximize", "push button"));
  EXPECT_TRUE(waitFor([&] { return maximised(window); }, 10s)) << windowState(window);
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Restore", "push button"));
  EXPECT_TRUE(waitFor([&] { return !maximised(window); }, 10s)) << windowState(window);

  ASSERT_TRUE(clickAccessible(qiv.pid(), "Minimize", "push button"));
  EXPECT_TRUE(waitFor([&] { return iconified(window); }, 10s)) << windowState(window);
  run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
  EXPECT_TRUE(waitFor([&] { return !iconified(window); }, 10s)) << windowState(window);

  // Close runs the exit sequence: the process ends normally with the store
  // closed.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Close", "push button"));
  EXPECT_EQ(qiv.waitForExit(), 0);
  EXPECT_FALSE(fs::exists(database_.string() + "-journal"));
}

// The launcher shows the window before the library loads. Under a window
// manager that early window already has the saved place and no system
// decorations, so nothing moves or is framed anew when the library takes it
// over.
TEST_F(BundleTitleBarTest, TheEarlyWindowHasTheSavedPlaceAndKeepsItWhenTheLibraryTakesOver) {
  test::writePreferencesText(
      R"({"theme_mode": 2, "window_x": 130, "window_y": 90, "window_width": 900, "window_height": 640})");
  const Geometry saved{130, 90, 900, 640};
  Qiv qiv({database_.string()});
  std::optional<Geometry> early;
  std::string earlyTitle;
  ASSERT_TRUE(waitFor(
      [&] {
        std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(qiv.pid())}));
        if (Window id = 0; ids >> id) {
          earlyTitle = x_.titleOf(id);
          early = geometryOf(id);
        }
        return early.has_value();
      },
      120s));
  EXPECT_EQ(earlyTitle, "qiv") << "seen while the launcher's own frame showed";
  EXPECT_EQ(*early, saved);
  const Window window = waitForMainWindow(qiv);
  EXPECT_EQ(geometryOf(window), saved);
  EXPECT_FALSE(maximised(window));
  x_.requestClose(window);
  EXPECT_EQ(qiv.waitForExit(), 0);
}

TEST_F(BundleTitleBarTest, TheDarkThemeDrawsTheBarAndItsButtonsLightOnDark) {
  test::writePreferencesText(R"({"theme_mode": 2})");
  Qiv qiv({database_.string()});
  Window window = waitForMainWindow(qiv);
  ASSERT_NE(window, 0u);
  std::optional<Accessible> close = waitForAccessible(qiv.pid(), "Close", "push button");
  ASSERT_TRUE(close);
  const fs::path shot = screenshot("title-bar-dark");
  ASSERT_TRUE(test::saveScreenshot(window, shot));
  // The brightest pixel of the close button is its glyph, the darkest its
  // background: light on dark.
  const Geometry at = geometryOf(window);
  const std::string crop = std::to_string(close->width) + "x" + std::to_string(close->height) + "+" +
                           std::to_string(close->x - at.x) + "+" + std::to_string(close->y - at.y);
  const std::string range = run({"convert", shot.string(), "-crop", crop, "-colorspace", "Gray", "-format",
                                 "%[fx:minima] %[fx:maxima] %[fx:mean]", "info:"});
  double darkest = 1, brightest = 0, mean = 1;
  std::istringstream(range) >> darkest >> brightest >> mean;
  EXPECT_LT(mean, 0.4) << range;
  EXPECT_GT(brightest, 0.6) << range;
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Close", "push button"));
  EXPECT_EQ(qiv.waitForExit(), 0);
}

}  // namespace
}  // namespace qiv::test
