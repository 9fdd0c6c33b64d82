/*
 * Checks the title text, the bar height and the caption buttons without a real window manager. The
 * fixture puts a fake one into the provider container before a bar is built, and keeps a pointer
 * to it. Clicks on the bar can thus be read off the fake, and changes made on the fake read off
 * the bar.
 */
#include "presentation/widgets/window_title_bar.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <memory>

#include "presentation/providers/engine_providers.h"
#include "presentation/providers/provider_container.h"
#include "support/async_test.h"
#include "support/fake_window_manager.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

TEST(WindowTitleTextTest, NamesTheOpenFileAfterAnEmDash) {
  EXPECT_EQ(windowTitleText(std::nullopt), "Qiv");
  // The escapes are the UTF-8 bytes of the em dash.
  EXPECT_EQ(windowTitleText("notes.qiv"), "Qiv \xE2\x80\x94 notes.qiv");
}

TEST(TitleBarHeightTest, GrowsWithTheChromeScaleBetween32And48) {
  struct Case {
    double scale;
    double height;
  };
  // The height is 32 times the scale, clamped: 1.25 gives 40, while 0.8 would give 25.6 and is
  // raised to 32, and 2.0 would give 64 and is cut to 48.
  for (Case c : {Case{0.8, 32}, Case{1.0, 32}, Case{1.25, 40}, Case{1.5, 48}, Case{2.0, 48}}) {
    EXPECT_DOUBLE_EQ(titleBarHeightFor(c.scale), c.height) << c.scale;
  }
}

class WindowTitleBarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    container_.overrideWith(windowManagerProvider, std::shared_ptr<engine::WindowManager>(window_));
  }
  std::shared_ptr<test::FakeWindowManager> window_ = std::make_shared<test::FakeWindowManager>();
  ProviderContainer container_;
  Gtk::Label menus_{"File"};
};

TEST_F(WindowTitleBarTest, TheMaximiseButtonFollowsTheWindowByAnyMeans) {
  // Set before the bar exists, so the bar must read the state when constructed.
  window_->maximized = true;  // a window that starts maximised
  WindowTitleBar bar(container_, menus_, "Qiv", 32);
  EXPECT_TRUE(bar.showsMaximized());
  bar.maximizeButtonForTesting().clicked();  // restore
  EXPECT_FALSE(window_->maximized);
  EXPECT_FALSE(bar.showsMaximized());
  window_->maximize();  // by the window manager
  EXPECT_TRUE(bar.showsMaximized());
  window_->unmaximize();
  // The same button now maximises, since its action depends on the window's current state.
  bar.maximizeButtonForTesting().clicked();
  EXPECT_TRUE(window_->maximized);
}

TEST_F(WindowTitleBarTest, CaptionButtonsGoThroughWindowControlAndTheBarLetsGoOfIt) {
  {
    WindowTitleBar bar(container_, menus_, "Qiv", 40);
    EXPECT_EQ(window_->listenerCount(), 1u);
    bar.minimizeButtonForTesting().clicked();
    EXPECT_TRUE(window_->minimized);
    bar.closeButtonForTesting().clicked();
    EXPECT_EQ(window_->closeCalls, 1) << "a request only: the root view decides";
    EXPECT_EQ(window_->destroyCalls, 0);
  }
  // The bar died with the block, and its listener must go with it.
  EXPECT_EQ(window_->listenerCount(), 0u);
}

}  // namespace
}  // namespace qiv
