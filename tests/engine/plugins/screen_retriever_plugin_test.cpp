// Runs on Xvfb's single 1920 x 1080 screen, with no desktop panels.
#include "qiv/plugins/screen_retriever_plugin.h"

#include <gtest/gtest.h>

#include "engine/plugins/plugin_host.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/screen_retriever.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

class ScreenRetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screens_ = host_.registerPlugin<ScreenRetriever>(&qiv_screen_retriever_plugin_register_with_registrar,
                                                     kScreenRetrieverPluginName);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests may use screens_
    // without checking it for null.
    ASSERT_NE(screens_, nullptr);
  }

  // Members are destroyed in reverse order, so the fixture lets go of screens_ before the host
  // tears down its registry and window.
  test::PluginHost host_;
  std::shared_ptr<ScreenRetriever> screens_;
};

TEST_F(ScreenRetrieverTest, ReportsTheOneDisplayWithItsGeometry) {
  std::vector<DisplayInfo> displays = screens_->allDisplays();
  ASSERT_EQ(displays.size(), 1u);
  const DisplayInfo& display = displays[0];
  EXPECT_EQ(display.bounds, (LogicalRect{0, 0, 1920, 1080}));
  EXPECT_EQ(display.visibleBounds, display.bounds);
  EXPECT_EQ(display.scaleFactor, 1);
  EXPECT_FALSE(display.id.empty());

  std::optional<DisplayInfo> primary = screens_->primaryDisplay();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->id, display.id);
  EXPECT_EQ(primary->bounds, display.bounds);
}

TEST_F(ScreenRetrieverTest, CursorPointFollowsThePointer) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // Coordinates count from 0, so (1919, 1079) is the last pixel of the 1920 x 1080 screen and
  // shows that the far corner is reported without being cut short.
  for (LogicalPoint target : {LogicalPoint{300, 200}, LogicalPoint{1919, 1079}}) {
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), int(target.x), int(target.y));
    // The warp is only a request to the X server. The sync waits until the server has handled it,
    // so the query below cannot see the old position.
    gdk_display_sync(display);
    EXPECT_EQ(screens_->cursorScreenPoint(), target);
  }
}

}  // namespace
}  // namespace qiv::engine
