#include "qiv/plugins/window_manager_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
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

  bool saw(WindowEvent event) const { return std::find(events_.begin(), events_.end(), event) != events_.end(); }

  test::PluginHost host_;
  std::shared_ptr<WindowManager> manager_;
  std::vector<WindowEvent> events_;
};

TEST_F(WindowManagerTest, FindsTheWindowOnceTheViewIsAddedAfterRegistration) {
  gtk_init_check(nullptr, nullptr);
  GtkWidget* view = gtk_drawing_area_new();
  g_object_ref_sink(view);
  PluginRegistry registry(view);
  auto registrar = registry.registrarFor(kWindowManagerPluginName);
  qiv_window_manager_plugin_register_with_registrar(registrar.get());
  auto late = registry.find<WindowManager>(kWindowManagerPluginName);
  ASSERT_NE(late, nullptr);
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
  EXPECT_FALSE(late->ensureInitialized());
  g_object_unref(view);
}

TEST_F(WindowManagerTest, BoundsRoundTripBeforeAndAfterTheWindowIsShown) {
  manager_->setBounds({40, 50, 700, 500});
  EXPECT_EQ(manager_->bounds(), (LogicalRect{40, 50, 700, 500}));

  manager_->show();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(host_.window())); }));
  EXPECT_TRUE(manager_->isVisible());
  events_.clear();
  manager_->setBounds({100.4, 120, 800.6, 600});
  ASSERT_TRUE(pumpUntil([&] { return manager_->bounds() == LogicalRect{100, 120, 801, 600}; }))
      << manager_->bounds().x << "," << manager_->bounds().y << " " << manager_->bounds().width << "x"
      << manager_->bounds().height;
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::resized) && saw(WindowEvent::moved); }));
  EXPECT_TRUE(saw(WindowEvent::resize));
  EXPECT_TRUE(saw(WindowEvent::move));

  manager_->setSize(500, 400);
  ASSERT_TRUE(pumpUntil([&] { return manager_->bounds().width == 500 && manager_->bounds().height == 400; }));
}

TEST_F(WindowManagerTest, CentresWithinTheDisplay) {
  manager_->setSize(920, 480);
  manager_->center();
  // Xvfb's one 1920 x 1080 screen; no panels, so the visible area is all of it.
  EXPECT_EQ(manager_->bounds(), (LogicalRect{500, 300, 920, 480}));
}

// Without a window manager only the requests made before the window is
// mapped take effect; GDK then reports them as its own state changes.
TEST_F(WindowManagerTest, ReportsMaximisedAndFullScreenStates) {
  gtk_widget_realize(GTK_WIDGET(host_.window()));
  EXPECT_FALSE(manager_->isMaximized());
  manager_->maximize();
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::maximize); }));
  EXPECT_TRUE(manager_->isMaximized());
  manager_->unmaximize();
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::unmaximize); }));
  EXPECT_FALSE(manager_->isMaximized());

  manager_->setFullScreen(true);
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::enterFullScreen); }));
  EXPECT_TRUE(manager_->isFullScreen());
  manager_->setFullScreen(false);
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::leaveFullScreen); }));
  EXPECT_FALSE(manager_->isFullScreen());
  EXPECT_FALSE(manager_->isMinimized());
}

TEST_F(WindowManagerTest, PreventCloseTurnsACloseRequestIntoAnEvent) {
  manager_->show();
  manager_->setPreventClose(true);
  EXPECT_TRUE(manager_->isPreventClose());
  manager_->close();
  ASSERT_TRUE(pumpUntil([&] { return saw(WindowEvent::close); }));
  test::pumpFor(std::chrono::milliseconds(50));
  ASSERT_NE(host_.window(), nullptr);
  EXPECT_TRUE(manager_->isVisible());

  events_.clear();
  manager_->setPreventClose(false);
  manager_->close();
  ASSERT_TRUE(pumpUntil([&] { return host_.window() == nullptr; }));
  EXPECT_TRUE(saw(WindowEvent::close));
}

TEST_F(WindowManagerTest, DestroyEndsTheWindowEvenWithPreventClose) {
  manager_->setPreventClose(true);
  manager_->show();
  manager_->destroy();
  EXPECT_EQ(host_.window(), nullptr);
  EXPECT_FALSE(manager_->isVisible());
  EXPECT_FALSE(manager_->ensureInitialized());
  manager_->setBounds({1, 2, 3, 4});  // no window: nothing happens
  EXPECT_EQ(manager_->bounds(), LogicalRect{});
}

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
  EXPECT_FALSE(gtk_widget_get_child_visible(header));

  manager_->setTitleBarStyle(TitleBarStyle::normal, true);
  EXPECT_TRUE(gtk_window_get_decorated(host_.window()));
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(header)));
}

TEST_F(WindowManagerTest, ListenerRemovedDuringAnEventIsNotCalledAgain) {
  int first = 0, second = 0;
  WindowManager::ListenerId secondId = 0;
  WindowManager::ListenerId firstId = manager_->addListener([&](WindowEvent) {
    ++first;
    manager_->removeListener(secondId);
  });
  secondId = manager_->addListener([&](WindowEvent) { ++second; });
  manager_->show();
  manager_->setPreventClose(true);
  manager_->close();
  ASSERT_TRUE(pumpUntil([&] { return first == 1; }));
  EXPECT_EQ(second, 0);
  manager_->removeListener(firstId);
  manager_->close();
  ASSERT_TRUE(pumpUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace qiv::engine
