/*
 * Drives the window manager plug-in against a real GTK window on an X display that has no window
 * manager. The host supplies the window, the plug-in acts on it, and a listener added in SetUp
 * collects the resulting events in events_. Most effects arrive through the main loop, so tests
 * make a request, pump until the state or event shows, and only then compare. Tests clear events_
 * where an earlier step could have left the event they wait for.
 */
#include "qiv/plugins/window_manager_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/plugins/plugin_host.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/window_manager.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

using test::pumpUntil;

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = host_.registerPlugin<WindowManager>(&qiv_window_manager_plugin_register_with_registrar,
                                                   kWindowManagerPluginName);
    ASSERT_NE(manager_, nullptr);
    manager_->addListener([this](WindowEvent event) { events_.push_back(event); });
  }

  // Looks through everything since the last clear, so neither the order nor the number of events
  // matters.
  bool saw(WindowEvent event) const { return std::find(events_.begin(), events_.end(), event) != events_.end(); }

  test::PluginHost host_;
  std::shared_ptr<WindowManager> manager_;
  std::vector<WindowEvent> events_;
};

TEST_F(WindowManagerTest, FindsTheWindowOnceTheViewIsAddedAfterRegistration) {
  gtk_init_check(nullptr, nullptr);
  GtkWidget* view = gtk_drawing_area_new();
  // A new widget has only a floating reference, which the container would take over. Holding one
  // of its own lets the test keep the view after the window is destroyed, until the unref at the
  // end.
  g_object_ref_sink(view);
  PluginRegistry registry(view);
  auto registrar = registry.registrarFor(kWindowManagerPluginName);
  qiv_window_manager_plugin_register_with_registrar(registrar.get());
  auto late = registry.find<WindowManager>(kWindowManagerPluginName);
  ASSERT_NE(late, nullptr);
  // The view has no toplevel yet, so there is no window to find. Setters are then dropped and the
  // title reads as empty; the plug-in does not keep "ignored" for later.
  EXPECT_FALSE(late->ensureInitialized());
  late->setTitle("ignored");
  EXPECT_EQ(late->title(), "");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view);
  EXPECT_TRUE(late->ensureInitialized());
  late->setTitle("Qiv — notes.qiv");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Qiv — notes.qiv");
  EXPECT_EQ(late->title(), "Qiv — notes.qiv");

  gtk_widget_destroy(window);
  // Losing the window puts the plug-in back to its uninitialised state, although the view still
  // exists.
  EXPECT_FALSE(late->ensureInitialized());
  g_object_unref(view);
}

TEST_F(WindowManagerTest, BoundsRoundTripBeforeAndAfterTheWindowIsShown) {
  manager_->setBounds({40, 50, 700, 500});
  // Before the window is shown the new bounds must read back at once, without running the main
  // loop.
  EXPECT_EQ(manager_->bounds(), (LogicalRect{40, 50, 700, 500}));

  manager_->show();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(host_.window())); }));
  EXPECT_TRUE(manager_->isVisible());
  events_.clear();
  // Fractions are rounded to whole pixels: 100.4 becomes 100 and 800.6 becomes 801. The window is
  // mapped now, so the change has to be waited for.
  manager_->setBounds({100.4, 120, 800.6, 600});
  ASSERT_TRUE(pumpUntil([&] { return manager_->bounds() == LogicalRect{100, 120, 801, 600}; }))
      << manager_->bounds().x << "," << manager_->bounds().y << " " << manager_->bounds().width << "x"
      << manager_->bounds().height;
  // The move and resize events may trail the bounds, so the closing ones, resized and moved, are
  // awaited before the running ones are checked.
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::resized) && saw(WindowEvent::moved); }));
  EXPECT_TRUE(saw(WindowEvent::resize));
  EXPECT_TRUE(saw(WindowEvent::move));

  manager_->setSize(500, 400);
  ASSERT_TRUE(pumpUntil([&] { return manager_->bounds().width == 500 && manager_->bounds().height == 400; }));
}

TEST_F(WindowManagerTest, CentresWithinTheDisplay) {
  manager_->setSize(920, 480);
  // Half of the space left over goes to each side: (1920 - 920) / 2 = 500 and (1080 - 480) / 2 =
  // 300.
  manager_->center();
  // Xvfb's one 1920 x 1080 screen; no panels, so the visible area is all of it.
  EXPECT_EQ(manager_->bounds(), (LogicalRect{500, 300, 920, 480}));
}

// Without a window manager only the requests made before the window is
// mapped take effect; GDK then reports them as its own state changes.
TEST_F(WindowManagerTest, ReportsMinimisedMaximisedAndFullScreenStates) {
  // Realizing creates the GDK window without mapping it, which is the condition that the state
  // requests below depend on.
  gtk_widget_realize(GTK_WIDGET(host_.window()));
  const struct {
    const char* name;
    void (*enter)(WindowManager&);
    void (*leave)(WindowManager&);
    bool (*query)(WindowManager&);
    WindowEvent entered, left;
  } cases[] = {
      {"minimised", [](WindowManager& m) { m.minimize(); }, [](WindowManager& m) { m.restore(); },
       [](WindowManager& m) { return m.isMinimized(); }, WindowEvent::minimize, WindowEvent::restore},
      {"maximised", [](WindowManager& m) { m.maximize(); }, [](WindowManager& m) { m.unmaximize(); },
       [](WindowManager& m) { return m.isMaximized(); }, WindowEvent::maximize, WindowEvent::unmaximize},
      {"full screen", [](WindowManager& m) { m.setFullScreen(true); }, [](WindowManager& m) { m.setFullScreen(false); },
       [](WindowManager& m) { return m.isFullScreen(); }, WindowEvent::enterFullScreen, WindowEvent::leaveFullScreen},
  };
  // Each round leaves its state again before the next begins, so the opening check that the state
  // is off holds for all three on the one shared window.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    EXPECT_FALSE(c.query(*manager_));
    c.enter(*manager_);
    ASSERT_TRUE(pumpUntil([&] { return saw(c.entered); }));
    EXPECT_TRUE(c.query(*manager_));
    c.leave(*manager_);
    ASSERT_TRUE(pumpUntil([&] { return saw(c.left); }));
    EXPECT_FALSE(c.query(*manager_));
  }
}

TEST_F(WindowManagerTest, ReportsFocusAndBlur) {
  manager_->show();
  manager_->focus();
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::focus) && manager_->isFocused(); }));

  // With no window manager to move the focus, a second toplevel has to take it away from the
  // first.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(pumpUntil([&] { return saw(WindowEvent::blur) && !manager_->isFocused(); }));
  gtk_widget_destroy(other);
}

TEST_F(WindowManagerTest, PreventCloseTurnsACloseRequestIntoAnEvent) {
  manager_->show();
  manager_->setPreventClose(true);
  EXPECT_TRUE(manager_->isPreventClose());
  manager_->close();
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::close); }));
  // Gives a wrongly continued close the time to destroy the window, so that the checks below would
  // notice it.
  test::pumpFor(std::chrono::milliseconds(50));
  ASSERT_NE(host_.window(), nullptr);
  EXPECT_TRUE(manager_->isVisible());

  events_.clear();
  manager_->setPreventClose(false);
  manager_->close();
  // The host holds the window by a weak pointer, which turns null when the window is destroyed.
  ASSERT_TRUE(pumpUntil([&] { return host_.window() == nullptr; }));
  EXPECT_TRUE(saw(WindowEvent::close));
}

// A close request as the window manager's reaches GDK: queued, then
// dispatched from the main loop.
void requestCloseFromWindowManager(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // The event owns a reference to its window and drops it when freed, so it needs one of its own.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  // gdk_event_put queues a copy, which is why the event is freed right here.
  gdk_event_put(event);
  gdk_event_free(event);
}

TEST_F(WindowManagerTest, ACloseRequestUnderAModalDialogBringsTheDialogForward) {
  manager_->setPreventClose(true);
  manager_->show();
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(dialog), host_.window());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
  // Moves the focus back to the main window, so that the dialog becoming active later can only be
  // the result of the close request.
  manager_->focus();
  ASSERT_TRUE(pumpUntil([&] { return manager_->isFocused(); }));

  requestCloseFromWindowManager(host_.window());
  EXPECT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(dialog)); }))
      << "the dialog holding the window was not brought forward";
  EXPECT_FALSE(saw(WindowEvent::close)) << "the window cannot act on it while the dialog holds it";

  // Without the dialog, the request reaches the window again.
  gtk_widget_destroy(dialog);
  requestCloseFromWindowManager(host_.window());
  EXPECT_TRUE(pumpUntil([&] { return saw(WindowEvent::close); }));
  // The close is still prevented, so the request ends as an event and the window stays.
  EXPECT_NE(host_.window(), nullptr);
}

TEST_F(WindowManagerTest, DestroyEndsTheWindowEvenWithPreventClose) {
  manager_->setPreventClose(true);
  manager_->show();
  manager_->destroy();
  // Checked without pumping: destroy must have taken effect by the time it returns.
  EXPECT_EQ(host_.window(), nullptr);
  EXPECT_FALSE(manager_->isVisible());
  EXPECT_FALSE(manager_->ensureInitialized());
  manager_->setBounds({1, 2, 3, 4});  // no window: nothing happens
  EXPECT_EQ(manager_->bounds(), LogicalRect{});
}

// Switches the style both ways, before and after the window is shown, to make sure that hiding the
// title bar can be undone. The second argument decides on the close button of the header bar.
TEST_F(WindowManagerTest, HiddenTitleBarStyleDropsDecorationsAndHeaderBar) {
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_widget_show(header);
  gtk_window_set_titlebar(host_.window(), header);
  gtk_widget_realize(GTK_WIDGET(host_.window()));

  manager_->setTitleBarStyle(TitleBarStyle::hidden, false);
  EXPECT_FALSE(gtk_window_get_decorated(host_.window()));
  EXPECT_FALSE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(header)));
  manager_->show();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(host_.window())); }));
  // The header stays a child of the window but is not drawn, which lets the normal style bring it
  // back.
  EXPECT_FALSE(gtk_widget_get_child_visible(header));

  manager_->setTitleBarStyle(TitleBarStyle::normal, true);
  EXPECT_TRUE(gtk_window_get_decorated(host_.window()));
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(header)));
}

// A press on the view starts the drag; xdotool plays the user's hand. With
// no window manager GDK moves and resizes the window itself, from the same
// button, place and time that a window manager would be given.
class WindowManagerDragTest : public WindowManagerTest {
 protected:
  void SetUp() override {
    WindowManagerTest::SetUp();
    // A drawing area does not ask for button presses by itself; without this mask onPress would
    // not be called.
    gtk_widget_add_events(host_.view(), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(host_.view(), "button-press-event", G_CALLBACK(&WindowManagerDragTest::onPress), this);
    manager_->setBounds({100, 100, 400, 300});
    manager_->show();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(host_.view()); }));
    test::pumpFor(std::chrono::milliseconds(100));
  }

  // Starts the drag from inside the press handler, while the press is the current event.
  // resizeEdge_ chooses between resizing and moving.
  static gboolean onPress(GtkWidget*, GdkEventButton*, gpointer self) {
    auto* test = static_cast<WindowManagerDragTest*>(self);
    if (test->resizeEdge_) {
      test->manager_->startResizing(*test->resizeEdge_);
    } else {
      test->manager_->startDragging();
    }
    return TRUE;
  }

  // Presses at (x, y) on the desktop, moves by (dx, dy) in steps, releases.
  static void dragWithPointer(int x, int y, int dx, int dy) {
    auto at = [](int px, int py) { return " mousemove " + std::to_string(px) + " " + std::to_string(py); };
    std::string command = "xdotool" + at(x, y) + " sleep 0.2 mousedown 1 sleep 0.3";
    // Goes a quarter of the way per step, multiplying before dividing so that the last step lands
    // exactly on the target. From x = 300 with dx = 120 the pointer passes 330, 360 and 390 and
    // ends at 420.
    for (int step = 1; step <= 4; ++step) command += at(x + dx * step / 4, y + dy * step / 4) + " sleep 0.1";
    command += " mouseup 1";
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
    GPid pid = 0;
    // The tool runs alongside the test because the main loop must handle the press and the motion
    // while the pointer moves. The child watch below needs the child left unreaped.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                              nullptr));
    g_strfreev(argv);
    bool done = false;
    g_child_watch_add(
        pid,
        [](GPid p, gint, gpointer flag) {
          g_spawn_close_pid(p);
          *static_cast<bool*>(flag) = true;
        },
        &done);
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    // The tool's exit does not mean that its last events have been handled here, so the loop runs
    // a little longer.
    test::pumpFor(std::chrono::milliseconds(200));
  }

  std::optional<ResizeEdge> resizeEdge_;
};

TEST_F(WindowManagerDragTest, StartDraggingMovesTheWindowWithThePointer) {
  // The window starts at (100, 100) and moves by the pointer's whole path: 100 + 120 = 220 and 100
  // + 80 = 180, with its size unchanged.
  dragWithPointer(300, 200, 120, 80);
  EXPECT_EQ(manager_->bounds(), (LogicalRect{220, 180, 400, 300}));
}

TEST_F(WindowManagerDragTest, StartResizingFollowsTheEdge) {
  resizeEdge_ = ResizeEdge::bottomRight;
  // The window reaches to (500, 400), so the press lands 10 pixels inside the corner. Only the
  // distance moved counts: 400 + 100 = 500 wide and 300 + 50 = 350 high.
  dragWithPointer(490, 390, 100, 50);
  EXPECT_EQ(manager_->bounds(), (LogicalRect{100, 100, 500, 350}));
}

TEST_F(WindowManagerTest, ListenerRemovedDuringAnEventIsNotCalledAgain) {
  int first = 0, second = 0;
  WindowManager::ListenerId secondId = 0;
  // Captures secondId by reference because the second listener does not exist yet; its id is
  // filled in below, before any event is sent.
  WindowManager::ListenerId firstId = manager_->addListener([&](WindowEvent) {
    ++first;
    manager_->removeListener(secondId);
  });
  secondId = manager_->addListener([&](WindowEvent) { ++second; });
  manager_->show();
  // Keeps the window alive through the first close, so that a second one can produce another
  // event.
  manager_->setPreventClose(true);
  manager_->close();
  ASSERT_TRUE(pumpUntil([&] { return first == 1; }));
  EXPECT_EQ(second, 0);
  manager_->removeListener(firstId);
  manager_->close();
  // The fixture's own listener is still registered and records both events, so reaching 2 shows
  // that another event went out after the first listener was removed.
  ASSERT_TRUE(pumpUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace qiv::engine
