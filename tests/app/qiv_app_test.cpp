/*
 * Runs the app view in a real GTK window over a fake window manager, so close, move and resize
 * events are raised by hand and the calls they lead to are read back from the fake. The fixture
 * puts its window manager, window state store and exit sequence into the provider container before
 * it builds the view, then waits until the window is mapped. The exit sequence stays suspended
 * until its event is set, which lets a test look at the app halfway through closing. Saved bounds
 * are read through the preferences object the store was given. The compact width rule is tested
 * without a window.
 */
#include "app/qiv_app.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/app_providers.h"
#include "presentation/widgets/compact_layout.h"
#include "app/edge_resize_band.h"
#include "presentation/widgets/root_window.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "platform/window_state_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "support/async_test.h"
#include "support/fake_window_manager.h"
#include "support/manual_clock.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::WindowEvent;

// The exit sequence as the test decides it: it waits for `answer` to be
// given, counting its runs.
struct FakeExitSequence {
  // Counts runs started, not finished: it goes up before the sequence waits for the release.
  int runs = 0;
  // Stays set once set, so later runs pass straight through: the cancelled exit test sets it once
  // for two runs.
  test::ManualEvent release;
  // Read only after the wait, so a test may still change it while a run is held.
  bool answer = true;
  // Takes precedence over the answer, since the throw comes first.
  bool fail = false;
};

class QivAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    home_ = fs::path(std::getenv("HOME"));
    preferences_ = test::usePreferencesFile(container_, home_ / "app-test-preferences.json");
    // Shares the fake window and the preferences with the tests: bounds set on the one turn up in
    // the other once the store saves.
    windowState_ = std::make_shared<WindowStateStore>(window_, nullptr, preferences_);
    container_.overrideWith(windowManagerProvider, std::shared_ptr<engine::WindowManager>(window_));
    container_.overrideWith(windowStateStoreProvider, windowState_);
    // A lambda's captures live in the closure, not in the coroutine frame, so the closure in the
    // container must outlive a suspended run, which still reaches the fixture through it after the
    // wait.
    container_.overrideWith(exitSequenceProvider, ExitSequence([this](ProviderContainer&) -> Task<bool> {
                              ++exit_.runs;
                              co_await exit_.release;
                              if (exit_.fail) throw std::runtime_error("exit failed");
                              co_return exit_.answer;
                            }));
    // The view is built only after this wait, so that it starts from loaded settings.
    test::runMainLoopUntil([&] { return container_.read(settingsProvider).isLoaded(); }, 5s);
    app_ = Gtk::make_managed<QivApp>(container_);
    gtkWindow_.add(*app_);
    gtkWindow_.set_default_size(1000, 700);
    gtkWindow_.move(0, 0);
    gtkWindow_.show_all();
    test::runMainLoopUntil([&] { return gtkWindow_.get_mapped(); }, 5s);
  }
  // Lets go of a run that is still waiting, before the members it uses are destroyed.
  void TearDown() override { exit_.release.set(); }

  // A resize is only a request, so the main loop runs until the view has the new width and is
  // drawn; sizes read earlier could be the old ones.
  void resizeTo(int width, int height) {
    gtkWindow_.resize(width, height);
    test::runMainLoopUntil([&] { return app_->get_allocated_width() == width; }, 5s);
    EXPECT_TRUE(test::waitUntilDrawn(*app_)) << "laid out at the new size";
  }

  fs::path home_;
  std::shared_ptr<test::FakeWindowManager> window_ = std::make_shared<test::FakeWindowManager>();
  std::shared_ptr<JsonPreferencesStore> preferences_;
  std::shared_ptr<WindowStateStore> windowState_;
  // Members are destroyed from the last to the first: the window goes with its view, then the
  // container the view was built on, then this state, which the container's exit sequence uses.
  FakeExitSequence exit_;
  ProviderContainer container_;
  Gtk::Window gtkWindow_;
  QivApp* app_ = nullptr;  // owned by the window
};

TEST_F(QivAppTest, TwoCloseRequestsRunTheExitSequenceOnceThenDestroyTheWindow) {
  window_->windowBounds = {30, 40, 900, 650};
  // Both requests come while the release is unset, so the second meets an exit that has not
  // finished.
  window_->raise(WindowEvent::close);
  window_->raise(WindowEvent::close);
  test::runWhatIsDue();
  EXPECT_EQ(exit_.runs, 1);
  EXPECT_TRUE(app_->isClosing());
  EXPECT_EQ(preferences_->getDouble("window_x"), 30) << "bounds saved before the exit sequence";
  EXPECT_EQ(window_->destroyCalls, 0);

  exit_.release.set();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return window_->destroyCalls == 1; }, 5s));
  window_->raise(WindowEvent::close);
  test::runWhatIsDue();
  EXPECT_EQ(exit_.runs, 1) << "still closing: the window is going";
}

// An answer of false must also reset the closing state, or the next close request would be ignored
// as a repeat.
TEST_F(QivAppTest, ACancelledExitKeepsTheWindowAndTheNextRequestAsksAgain) {
  exit_.answer = false;
  window_->raise(WindowEvent::close);
  exit_.release.set();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !app_->isClosing(); }, 5s));
  EXPECT_EQ(window_->destroyCalls, 0);

  exit_.answer = true;
  window_->raise(WindowEvent::close);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return window_->destroyCalls == 1; }, 5s));
  EXPECT_EQ(exit_.runs, 2);
}

TEST_F(QivAppTest, AFailingExitSequenceStillDestroysTheWindow) {
  exit_.fail = true;
  // Released in advance, so the run goes straight on to its throw without waiting.
  exit_.release.set();
  window_->raise(WindowEvent::close);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return window_->destroyCalls == 1; }, 5s));
}

TEST_F(QivAppTest, TheTitleFollowsTheOpenDatabase) {
  EXPECT_EQ(window_->windowTitle, "Qiv");
  DatabaseManager& manager = container_.read(databaseManagerProvider);
  std::string path = (home_ / "notes.qiv").string();
  ASSERT_TRUE(test::runTask(manager.openDatabase(path, std::nullopt, false)));
  EXPECT_EQ(window_->windowTitle, "Qiv \u2014 notes.qiv");
  // A regular file stands where the path needs a folder, so the database below it cannot be opened
  // or created. The earlier database is no longer open by then, and the title loses its name.
  std::ofstream(home_ / "plain-file") << "not a folder";
  EXPECT_FALSE(test::runTask(manager.openDatabase((home_ / "plain-file" / "x.qiv").string(), std::nullopt, false)));
  EXPECT_EQ(window_->windowTitle, "Qiv") << "no database open after a failed switch";
}

TEST_F(QivAppTest, WindowChangesScheduleOneSave) {
  // Time moves only by the advances below, so the delay is checked to the millisecond without real
  // waiting.
  test::ManualClock clock;
  window_->windowBounds = {11, 12, 800, 600};
  for (WindowEvent event : {WindowEvent::moved, WindowEvent::resized, WindowEvent::maximize, WindowEvent::unmaximize,
                            WindowEvent::enterFullScreen, WindowEvent::leaveFullScreen}) {
    SCOPED_TRACE(static_cast<int>(event));
    // Removed for each event, so a value found later can only come from the save this event
    // scheduled.
    preferences_->remove("window_x");
    window_->raise(event);
    clock.advance(WindowStateStore::kSaveDelay - 1ms);
    EXPECT_FALSE(preferences_->contains("window_x")) << "not before the delay";
    clock.advance(1ms);
    EXPECT_EQ(preferences_->getDouble("window_x"), 11);
  }
  preferences_->remove("window_x");
  window_->raise(WindowEvent::focus);
  window_->raise(WindowEvent::minimize);
  // Ten times the delay leaves room for a save that focus or minimize might have scheduled;
  // neither may cause one.
  clock.advance(WindowStateStore::kSaveDelay * 10);
  EXPECT_FALSE(preferences_->contains("window_x"));
}

TEST_F(QivAppTest, TheEdgeBandLiesAlongEveryEdgeAndStartsResizing) {
  // The band must be the view's first child; with another child in front the cast gives null and
  // the test stops here.
  auto* band = dynamic_cast<EdgeResizeBand*>(app_->get_children().front());
  ASSERT_NE(band, nullptr);
  const int w = app_->get_allocated_width(), h = app_->get_allocated_height();
  struct Case {
    engine::ResizeEdge edge;
    Gdk::Rectangle expected;
  };
  // The sides run the full length and the corners overlap their ends. In a view of 1000 by 700 the
  // bottom handle is at 0, 692 with size 1000 by 8, and the bottom right corner at 992, 692 with
  // size 8 by 8.
  const Case cases[] = {
      {engine::ResizeEdge::top, {0, 0, w, 8}},
      {engine::ResizeEdge::bottom, {0, h - 8, w, 8}},
      {engine::ResizeEdge::left, {0, 0, 8, h}},
      {engine::ResizeEdge::right, {w - 8, 0, 8, h}},
      {engine::ResizeEdge::topLeft, {0, 0, 8, 8}},
      {engine::ResizeEdge::topRight, {w - 8, 0, 8, 8}},
      {engine::ResizeEdge::bottomLeft, {0, h - 8, 8, 8}},
      {engine::ResizeEdge::bottomRight, {w - 8, h - 8, 8, 8}},
  };
  for (const Case& c : cases) {
    Gtk::EventBox& handle = band->handleForTesting(c.edge);
    int x = -1, y = -1;
    ASSERT_TRUE(handle.translate_coordinates(*app_, 0, 0, x, y));
    EXPECT_EQ((std::array{x, y, handle.get_allocated_width(), handle.get_allocated_height()}),
              (std::array{c.expected.get_x(), c.expected.get_y(), c.expected.get_width(), c.expected.get_height()}))
        << static_cast<int>(c.edge);
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // Freeing the event drops a reference to its window, so the event needs one of its own;
    // without it the handle would lose its window's reference.
    press->button.window = GDK_WINDOW(g_object_ref(handle.get_window()->gobj()));
    press->button.button = 1;
    // A newly made event has no device, while a real press carries the pointer's.
    gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // Delivered straight to the handle, so the overlap of corners and sides plays no part in which
    // one answers.
    gtk_widget_event(GTK_WIDGET(handle.gobj()), press);
    gdk_event_free(press);
    ASSERT_FALSE(window_->resizes.empty());
    EXPECT_EQ(window_->resizes.back(), c.edge);
  }
  // One entry for each of the eight cases: a press starts exactly one resize.
  EXPECT_EQ(window_->resizes.size(), 8u);
}

TEST_F(QivAppTest, TheViewIsTheRootWindowsContentAndGoesWithIt) {
  EXPECT_EQ(rootWindow(), &gtkWindow_);
  // Held across the removal, then destroyed, so that no screen of it
  // outlives the container into the next test.
  GtkWidget* view = GTK_WIDGET(g_object_ref(app_->gobj()));
  gtkWindow_.remove();
  EXPECT_EQ(rootWindow(), nullptr);
  // The pointer must not be used once the view is destroyed below.
  app_ = nullptr;
  gtk_widget_destroy(view);
  g_object_unref(view);
}

TEST(CompactLayoutTest, BelowSixHundredPixelsIsCompact) {
  struct Case {
    double width;
    bool compact;
  };
  // 599.5 shows that the width is not rounded up to 600 first. NaN compares false with everything,
  // so it counts as wide.
  for (Case c : {Case{599, true}, Case{599.5, true}, Case{600, false}, Case{1280, false}, Case{0, true},
                 Case{std::numeric_limits<double>::quiet_NaN(), false}}) {
    EXPECT_EQ(isCompactWidth(c.width), c.compact) << c.width;
  }
}

// The theme in both brightnesses and both layouts, as pictures in the
// build tree, and what a user would see of it: the window's background.
TEST_F(QivAppTest, ThemesApplyToTheWindowWideAndCompact) {
  fs::create_directories(QIV_SCREENSHOT_DIR);
  SettingsNotifier& settings = container_.read(settingsProvider);
  struct Shot {
    ThemeMode mode;
    int width;
    const char* name;
  };
  std::optional<int> lightLevel, darkLevel;
  for (Shot shot : {Shot{ThemeMode::light, 1000, "root-light-wide"}, Shot{ThemeMode::light, 560, "root-light-compact"},
                    Shot{ThemeMode::dark, 1000, "root-dark-wide"}, Shot{ThemeMode::dark, 560, "root-dark-compact"}}) {
    test::runTask(settings.setThemeMode(shot.mode));
    resizeTo(shot.width, 700);
    EXPECT_EQ(app_->theme()->brightness, shot.mode == ThemeMode::dark ? Brightness::dark : Brightness::light);
    EXPECT_EQ(isCompactLayout(*app_), shot.width < 600);
    // The grey level at the middle of the window, once the new theme is drawn.
    const bool dark = shot.mode == ThemeMode::dark;
    GdkPixbuf* picture = nullptr;
    int level = 0;
    // Setting the theme does not mean it is on screen yet, so the window is captured again on each
    // pass until its middle pixel fits the brightness. After a timeout the last picture and level
    // remain, and the picture is still saved for a look at what went wrong.
    test::runMainLoopUntil(
        [&] {
          // Each pass makes a new picture, so the one before is released here; the last is
          // released after it is saved.
          if (picture) g_object_unref(picture);
          GdkWindow* gdkWindow = gtkWindow_.get_window()->gobj();
          picture = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                               gdk_window_get_height(gdkWindow));
          if (!picture) return false;
          // Rows may be padded, so the row offset uses the rowstride rather than width times
          // channels. In a picture of 1000 by 700 this is row 350, column 500.
          const guchar* centre = gdk_pixbuf_get_pixels(picture) +
                                 (gdk_pixbuf_get_height(picture) / 2) * gdk_pixbuf_get_rowstride(picture) +
                                 (gdk_pixbuf_get_width(picture) / 2) * gdk_pixbuf_get_n_channels(picture);
          level = (centre[0] + centre[1] + centre[2]) / 3;
          // The gap between 96 and 160 keeps a middle grey from passing as either theme.
          return dark ? level < 96 : level > 160;
        },
        5s);
    ASSERT_NE(picture, nullptr);
    std::string file = std::string(QIV_SCREENSHOT_DIR) + "/" + shot.name + ".png";
    EXPECT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr)) << file;
    (dark ? darkLevel : lightLevel) = level;
    g_object_unref(picture);
  }
  ASSERT_TRUE(lightLevel && darkLevel);
  EXPECT_GT(*lightLevel, 160) << "a light background";
  EXPECT_LT(*darkLevel, 96) << "a dark background";
}

}  // namespace
}  // namespace qiv
