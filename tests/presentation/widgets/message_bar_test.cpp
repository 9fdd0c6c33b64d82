/*
 * Checks where the message bar appears, how long it stays and what replaces it. Each message goes
 * through `MessageBar::show` with a context, and the test then fetches the bar with `forWindow`
 * and inspects it. A manual clock, created before the message is shown, is moved by hand, so
 * expiry is tested to the millisecond without real waiting. Positions are read only after the
 * widgets are drawn, since GTK assigns sizes during layout.
 */
#include "presentation/widgets/message_bar.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/json_preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/status_bar.h"
#include "presentation/widgets/view_context.h"
#include "support/async_test.h"
#include "support/manual_clock.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

// Holds a mapped window with one label that takes all spare height, the plain case in which the
// bar joins the window's own box.
class MessageBarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    window_.emplace();
    window_->set_default_size(640, 480);
    window_->move(40, 30);
    box_.pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
    window_->add(box_);
    window_->show_all();
    // Coordinates and real clicks need a window that is on screen, so the main loop runs until it
    // is mapped.
    test::runMainLoopUntil([&] { return window_->get_mapped(); });
  }
  // Ends the window while `box_` and `content_` still exist, before the fixture's members are
  // destroyed.
  void TearDown() override { window_.reset(); }

  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label content_{"content"};
  std::optional<Gtk::Window> window_;
};

TEST_F(MessageBarTest, ShowsAtTheBottomOfTheWindowForItsTimeThenGoes) {
  // Pins the default duration; tests that time a message pass a shorter one of their own.
  EXPECT_EQ(MessageBar::kDisplayDuration, 4s);
  test::ManualClock clock;
  MessageBar::show(ViewContext(content_), "Opened: a.qiv", MessageKind::information, 1s);
  MessageBar* bar = MessageBar::forWindow(*window_);
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return bar->get_mapped(); }));
  ASSERT_TRUE(test::waitUntilDrawn(*bar));  // laid out, not only mapped
  EXPECT_EQ(bar->text(), "Opened: a.qiv");
  EXPECT_EQ(bar->get_toplevel(), &*window_) << "inside the window, not a window of its own";

  // At the bottom of the window's box, below its content, padded from the
  // window's edges.
  int left = 0, bottom = 0, right = 0, contentBottom = 0, unused = 0;
  // Translating the bar's own corner (0, height) gives its left and bottom edges in window
  // coordinates; (width, 0) on the next line gives the right edge. The other value of each pair
  // goes to `unused` where it is not needed.
  bar->translate_coordinates(*window_, 0, bar->get_allocated_height(), left, bottom);
  bar->translate_coordinates(*window_, bar->get_allocated_width(), 0, right, unused);
  content_.translate_coordinates(*window_, 0, content_.get_allocated_height(), unused, contentBottom);
  // Bottom minus height is the bar's top edge; y grows downwards, so the bar starts at or below
  // the content's end.
  EXPECT_GE(bottom - bar->get_allocated_height(), contentBottom);
  EXPECT_GT(left, 0);
  EXPECT_LT(right, window_->get_allocated_width());
  EXPECT_LT(bottom, window_->get_allocated_height());

  clock.advance(999ms);
  EXPECT_TRUE(bar->shown()) << "still within its time";
  EXPECT_EQ(bar->text(), "Opened: a.qiv");
  // 999 ms plus 1 ms is exactly the 1 s asked for: the bar goes at that moment, not after it.
  clock.advance(1ms);
  EXPECT_FALSE(bar->shown());
  EXPECT_EQ(bar->text(), "");
}

// The main window's status bar lies in an overlay: there the bar floats
// over the content's bottom edge, just above the status bar, and nothing
// under it moves when it comes or goes.
TEST(MessageBarOverlayTest, OverTheMainWindowsContentNothingMovesWhenTheBarComesAndGoes) {
  // This test does not use the fixture above, so it has to initialise GTK itself before creating
  // any widget.
  ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
  ProviderContainer container;
  // Chosen before the settings load, so that they are read from the scratch folder.
  test::usePreferencesFile(container, test::testScratchFolder() / "preferences.json");
  ASSERT_TRUE(test::loadSettings(container));
  Gtk::Window window;
  window.set_default_size(640, 480);
  Gtk::Overlay overlay;
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  Gtk::Label content("content");
  StatusBar status(container, StatusBar::Layout::wide);
  column.pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  column.pack_start(status, Gtk::PACK_SHRINK);
  overlay.add(column);
  window.add(overlay);
  window.show_all();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return window.get_mapped() && status.get_mapped(); }));
  ASSERT_TRUE(test::waitUntilDrawn(status));
  // Taken before any message is shown, as the reference for the checks that nothing moved. Read
  // before the first drawing, it would not yet be the real height.
  const int contentHeight = content.get_allocated_height();
  int unused = 0, statusTop = 0;
  status.translate_coordinates(window, 0, 0, unused, statusTop);

  test::ManualClock clock;
  MessageBar::show(ViewContext(content), "Exported 1 task", MessageKind::information, 1500ms);
  MessageBar* bar = MessageBar::forWindow(window);
  ASSERT_NE(bar, nullptr);
  // GTK gives a widget without a layout a height of 1, so anything above that means the bar has
  // been placed.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return bar->get_mapped() && bar->get_allocated_height() > 1; }));
  ASSERT_TRUE(test::waitUntilDrawn(*bar));
  // As a child of the overlay the bar takes no space from `column`, which is why the content keeps
  // its height.
  EXPECT_EQ(bar->get_parent(), &overlay);
  EXPECT_EQ(content.get_allocated_height(), contentHeight) << "the content keeps its place";
  int barTop = 0, barLeft = 0;
  bar->translate_coordinates(window, 0, 0, barLeft, barTop);
  EXPECT_GT(barLeft, 0) << "padded from the window's edge";
  EXPECT_GT(barTop, 0);
  EXPECT_LE(barTop + bar->get_allocated_height(), statusTop) << "above the status bar, not over it";
  int statusTopNow = 0;
  status.translate_coordinates(window, 0, 0, unused, statusTopNow);
  EXPECT_EQ(statusTopNow, statusTop);

  clock.advance(1499ms);
  EXPECT_TRUE(bar->shown());
  clock.advance(1ms);
  EXPECT_FALSE(bar->shown());
  ASSERT_TRUE(test::waitUntilDrawn(content));
  EXPECT_EQ(content.get_allocated_height(), contentHeight);
  // Takes the overlay out first: the locals are destroyed in reverse order, so the contents would
  // otherwise go while still inside the window.
  window.remove();
}

TEST_F(MessageBarTest, ANewMessageReplacesTheShownOneAndRestartsItsTime) {
  ViewContext context(content_);
  test::ManualClock clock;
  MessageBar::show(context, "Export failed: disk full", MessageKind::failure, 1s);
  MessageBar* bar = MessageBar::forWindow(*window_);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->kind(), MessageKind::failure);
  EXPECT_TRUE(bar->get_style_context()->has_class("failure")) << "error colour";

  // The first message would end at 1000 ms. The second comes at 600 ms and the next step leads to
  // 1599 ms, so a timer left over from the first would have hidden the bar by then.
  clock.advance(600ms);
  MessageBar::show(context, "Database compacted", MessageKind::information, 1s);
  EXPECT_EQ(MessageBar::forWindow(*window_), bar) << "one bar per window";
  EXPECT_EQ(bar->text(), "Database compacted");
  EXPECT_EQ(bar->kind(), MessageKind::information);
  // The same bar is reused, so the style class of the earlier failure has to be taken off again.
  EXPECT_FALSE(bar->get_style_context()->has_class("failure"));
  clock.advance(999ms);
  EXPECT_TRUE(bar->shown()) << "the first message's time no longer counts";
  EXPECT_EQ(bar->text(), "Database compacted");
  clock.advance(1ms);
  EXPECT_FALSE(bar->shown());
}

// A failure read too late is a failure not reported: it stays until the
// user dismisses it.
TEST_F(MessageBarTest, AFailureStaysUntilDismissed) {
  test::ManualClock clock;
  MessageBar::show(ViewContext(content_), "Failed to add big30.bin: the disk is full", MessageKind::failure);
  MessageBar* bar = MessageBar::forWindow(*window_);
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return bar->get_mapped(); }));
  // Forty seconds, ten times the default duration; no duration was passed to `show`.
  clock.advance(MessageBar::kDisplayDuration * 10);
  EXPECT_TRUE(bar->shown());
  EXPECT_EQ(bar->text(), "Failed to add big30.bin: the disk is full");
  // Kept for the check further down: the button belongs to the reused bar and is hidden for an
  // information, so the same pointer is asked again there.
  Gtk::Button* dismiss = test::findButton(*bar, "Dismiss");
  ASSERT_NE(dismiss, nullptr);
  ASSERT_TRUE(test::click(*dismiss));
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !bar->shown(); }));

  // An information after it goes by itself, and shows no button.
  MessageBar::show(ViewContext(content_), "Opened: a.qiv", MessageKind::information, 1s);
  EXPECT_FALSE(dismiss->get_visible());
  clock.advance(1s);
  EXPECT_FALSE(bar->shown());
}

// Covers a widget without a window and a context without a widget. Both calls return without
// creating a bar, so `forWindow` still gives null.
TEST_F(MessageBarTest, AContextOutsideAnyWindowShowsNothing) {
  Gtk::Label loose("not in a window");
  MessageBar::show(ViewContext(loose), "lost");
  MessageBar::show(ViewContext(), "lost");
  EXPECT_EQ(MessageBar::forWindow(*window_), nullptr);
}

}  // namespace
}  // namespace qiv
