// The engine view inside this test process, with the probe library as the
// application library, on the test's X server.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/probe_record.h"
#include "qiv/engine/engine.h"
#include "qiv/engine/plugin_names.h"

namespace qiv::testing {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `condition` holds or `timeout` passes.
bool iterateUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration must not block: with no event pending, a blocking one would never come back to
    // test the condition or the deadline. The short sleep keeps the loop from using a whole
    // processor meanwhile.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the main loop for `duration`, whatever happens.
void iterateFor(std::chrono::milliseconds duration) {
  iterateUntil([] { return false; }, duration);
}

// Has no behaviour of its own; its type is what the registry is later asked to find.
class TestPlugin : public engine::Plugin {};

// What held at the moment of the first "first-frame" signal. The count goes on rising with later
// signals, so a test can tell that the signal came exactly once.
struct FirstFrames {
  int count = 0;
  bool windowMappedAtFirst = false;
  std::vector<std::string> recordAtFirst;  // record keys written by then
};

// Each test builds one window through realiseView and then drives the main loop by hand. The probe
// library reports what it saw as key and value lines in a record file, while the view's signal and
// its critical log messages are collected in the fixture. Tests wait for a record key or a signal
// and then compare what has been gathered.
class EngineViewTest : public ::testing::Test {
 protected:
  // The check variant returns false when no display can be opened, where gtk_init would end the
  // whole process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // Environment variables outlive a test, so the content delay set by an earlier one is removed
  // here. The record file is named after the test, which keeps the tests' records apart.
  void SetUp() override {
    const char* scratch = g_getenv("QIV_TEST_SCRATCH");
    ASSERT_NE(scratch, nullptr);
    record_ = std::make_unique<ProbeRecord>(
        std::string(scratch) + "/" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".record");
    g_setenv(kProbeRecordVariable, record_->path().c_str(), TRUE);
    g_unsetenv(kProbeContentDelayVariable);
    handler_ = g_log_set_handler("qiv-engine", G_LOG_LEVEL_CRITICAL, collectCritical, &criticals_);
  }

  // The window goes first, then the loop runs briefly so that work still queued is done while the
  // fixture exists. The log handler comes off last because it writes into a member of the fixture.
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    iterateFor(50ms);
    g_log_remove_handler("qiv-engine", handler_);
  }

  // A window holding a view for a project with `library` and `arguments`,
  // built and realised as the launcher does; the window is not shown.
  // `beforeRealise` runs on the view just before it is realised.
  QivEngineView* realiseView(const std::string& library, std::vector<const char*> arguments = {},
                             const std::function<void(QivEngineView*)>& beforeRealise = {}) {
    QivEngineProject* project = qiv_engine_project_new();
    qiv_engine_project_set_library_path(project, library.c_str());
    // The project reads the arguments as a null-terminated array. The vector was taken by value,
    // so the caller's list stays as it was.
    arguments.push_back(nullptr);
    qiv_engine_project_set_entrypoint_arguments(project, const_cast<char**>(arguments.data()));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    QivEngineView* view = qiv_engine_view_new(project);
    // The view is the project's only remaining owner after this.
    g_object_unref(project);
    // Showing a window does not show its children, so without this call the view would stay hidden
    // when a test later shows the window.
    gtk_widget_show(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    // Connected before realising, so that no early signal can be missed.
    g_signal_connect(view, "first-frame", G_CALLBACK(onFirstFrame), this);
    if (beforeRealise) beforeRealise(view);
    // Realising a child realises its parents as well, so the toplevel gets its GDK window here
    // while remaining unmapped.
    gtk_widget_realize(GTK_WIDGET(view));
    return view;
  }

  static void onFirstFrame(QivEngineView* view, gpointer data) {
    auto* self = static_cast<EngineViewTest*>(data);
    // The record is read at once, on the first signal only, because the probe may go on writing
    // afterwards and the order of events would be lost.
    if (self->frames_.count++ == 0) {
      self->frames_.windowMappedAtFirst = gtk_widget_get_mapped(self->window_);
      for (auto& [key, value] : self->record_->lines()) self->frames_.recordAtFirst.push_back(key);
    }
  }

  static void collectCritical(const char*, GLogLevelFlags, const char* message, gpointer data) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(message);
  }

  bool recorded(const std::string& key) const { return record_->first(key).has_value(); }

  std::unique_ptr<ProbeRecord> record_;
  std::vector<std::string> criticals_;
  FirstFrames frames_;
  // Owned by the fixture; a test that destroys the window itself must set this to null.
  GtkWidget* window_ = nullptr;
  guint handler_ = 0;
};

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Realising may load the library but must not enter it yet: the plug-in is published after
// realiseView returns, and the probe still has to list it. This holds because the main loop first
// runs after the registrar is released.
TEST_F(EngineViewTest, StartsTheLibraryWithItsArgumentsOnceThePluginsRegisteredAfterRealising) {
  QivEngineView* view = realiseView(QIV_PROBE_LIBRARY, {"x", "--y"});
  // The launcher registers its plug-ins right after realising the view.
  engine::PluginRegistrar* registrar = qiv_engine_plugin_registry_get_registrar_for_plugin(
      qiv_engine_view_get_plugin_registry(view), engine::kWindowManagerPluginName);
  EXPECT_EQ(registrar->pluginName(), engine::kWindowManagerPluginName);
  EXPECT_EQ(registrar->view(), GTK_WIDGET(view));
  registrar->publish(std::make_shared<TestPlugin>());
  qiv_engine_plugin_registrar_release(registrar);

  ASSERT_TRUE(iterateUntil([&] { return recorded("entry-map"); }));
  EXPECT_EQ(record_->values("arg"), (std::vector<std::string>{"x", "--y"}));
  EXPECT_EQ(record_->values("plugin"), std::vector<std::string>{engine::kWindowManagerPluginName});
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* dir = g_path_get_dirname(exe);
  // The bundle directory is that of the running executable, here the test program.
  EXPECT_EQ(record_->first("bundle"), std::optional<std::string>(dir));
  EXPECT_NE(qiv_engine_view_get_plugin_registry(view)->find<TestPlugin>(
                engine::kWindowManagerPluginName),
            nullptr);
  EXPECT_TRUE(criticals_.empty());
}

// The window is never shown before the signal, so the content can only have been drawn off screen.
// Both the content and its first drawing must already be recorded when the signal arrives.
TEST_F(EngineViewTest, RendersLateContentOffScreenBeforeTheFirstFrameOfAnUnmappedWindow) {
  g_setenv(kProbeContentDelayVariable, "1000", TRUE);
  realiseView(QIV_PROBE_LIBRARY);
  ASSERT_TRUE(iterateUntil([&] { return frames_.count > 0; }));
  EXPECT_FALSE(frames_.windowMappedAtFirst);
  EXPECT_TRUE(contains(frames_.recordAtFirst, "content"));
  EXPECT_TRUE(contains(frames_.recordAtFirst, "first-draw"));
  EXPECT_EQ(record_->first("first-draw"), std::optional<std::string>("0"));

  // Showing the window and drawing it again never repeats the signal.
  gtk_widget_show(window_);
  // Waits for a real drawing on screen; checking the count earlier would prove nothing about a
  // repeated signal.
  ASSERT_TRUE(iterateUntil([&] { return recorded("screen-draw"); }));
  gtk_widget_queue_draw(window_);
  iterateFor(200ms);
  EXPECT_EQ(frames_.count, 1);
}

TEST_F(EngineViewTest, EmitsTheFirstFrameAfterThePaintWhenTheWindowIsAlreadyShown) {
  g_setenv(kProbeContentDelayVariable, "1000", TRUE);
  realiseView(QIV_PROBE_LIBRARY);
  gtk_widget_show(window_);
  ASSERT_TRUE(iterateUntil([&] { return recorded("entry-map"); }));
  // A signal that should not come can't be waited for, so the loop runs a little longer to give a
  // wrong one time to appear.
  iterateFor(100ms);
  EXPECT_EQ(frames_.count, 0);  // only the background so far

  ASSERT_TRUE(iterateUntil([&] { return frames_.count > 0; }));
  EXPECT_TRUE(frames_.windowMappedAtFirst);
  EXPECT_TRUE(contains(frames_.recordAtFirst, "screen-draw"));
  gtk_widget_queue_draw(window_);
  iterateFor(200ms);
  EXPECT_EQ(frames_.count, 1);
}

TEST_F(EngineViewTest, AfterShownLoadsTheLibraryOnlyOnceTheWindowShowsTheBackgroundAndIcon) {
  g_setenv(kProbeContentDelayVariable, "300", TRUE);
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 32);
  // The fill value is read as red, green, blue, alpha: opaque red, which the probe reports as
  // ff0000.
  gdk_pixbuf_fill(icon, 0xff0000ff);
  // Both settings go in before realising, since realising would otherwise start loading the
  // library at once. The colour parts 0.2, 0.4 and 0.6 of 255 are 51, 102 and 153, or 336699 in
  // hexadecimal.
  realiseView(QIV_PROBE_LIBRARY, {}, [&](QivEngineView* view) {
    GdkRGBA colour{0.2, 0.4, 0.6, 1.0};
    qiv_engine_view_set_background_color(view, &colour);
    qiv_engine_view_load_after_shown(view, icon);
  });
  // The icon is drawn only later, so the view has to hold its own reference.
  g_object_unref(icon);
  iterateFor(300ms);
  EXPECT_FALSE(recorded("entry-map")) << "nothing is loaded while the window is not shown";

  gtk_widget_show(window_);
  ASSERT_TRUE(iterateUntil([&] { return recorded("entry-map"); }));
  EXPECT_EQ(record_->first("entry-map"), std::optional<std::string>("2"));
  EXPECT_EQ(record_->first("entry-pixels"), std::optional<std::string>("336699 ff0000"))
      << "the background, and the icon at the centre";
  EXPECT_EQ(frames_.count, 0) << "the view's own frame is not the library's";

  ASSERT_TRUE(iterateUntil([&] { return frames_.count > 0; }));
  EXPECT_TRUE(frames_.windowMappedAtFirst);
  EXPECT_TRUE(contains(frames_.recordAtFirst, "screen-draw"));
  EXPECT_TRUE(criticals_.empty());
}

TEST_F(EngineViewTest, AfterShownLoadsTheLibraryOfAWindowThatIsNeverPainted) {
  realiseView(QIV_PROBE_LIBRARY, {}, [](QivEngineView* view) { qiv_engine_view_load_after_shown(view, nullptr); });
  // As for a window started iconified: shown, but no frame is painted.
  gdk_window_freeze_updates(gtk_widget_get_window(window_));
  // Taken before the window is shown, so the measured span includes the whole wait of the view.
  // Loading must come after at least 400 ms without a paint, but within the ten seconds allowed
  // below.
  const auto shown = std::chrono::steady_clock::now();
  gtk_widget_show(window_);
  ASSERT_TRUE(iterateUntil([&] { return recorded("entry-map"); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 400ms) << "a painted frame is waited for first";
  // Painting is possible again, so the library's first frame can now follow.
  gdk_window_thaw_updates(gtk_widget_get_window(window_));
  ASSERT_TRUE(iterateUntil([&] { return frames_.count > 0; }));
}

TEST_F(EngineViewTest, ReportsALibraryItCannotStartAndKeepsShowingTheBackground) {
  struct Case {
    std::string library;
    std::string reason;  // part of the loader's message
  };
  const std::string missing =
      std::string(g_getenv("QIV_TEST_SCRATCH")) + "/no-such-dir/libqiv.so";
  const Case cases[] = {
      {missing, "No such file"},
      {QIV_LIBRARY_WITHOUT_ENTRY, "qiv_library_entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // Both cases run in one fixture, so what the previous one collected has to be cleared.
    criticals_.clear();
    frames_ = {};
    QivEngineView* view = realiseView(c.library);
    // The main loop has not run since realising, so the failure must be reported from within the
    // realise call, and once only.
    ASSERT_EQ(criticals_.size(), 1u);
    EXPECT_NE(criticals_[0].find(c.library), std::string::npos) << criticals_[0];
    EXPECT_NE(criticals_[0].find(c.reason), std::string::npos) << criticals_[0];

    GdkRGBA colour{0.2, 0.4, 0.6, 1.0};
    qiv_engine_view_set_background_color(view, &colour);
    gtk_widget_show(window_);
    // Reads one pixel back from the window itself. An unmapped window has no contents to read, and
    // a failed read counts as not yet painted, so the loop simply tries again.
    auto pixelIsBackground = [&] {
      GdkWindow* gdkWindow = gtk_widget_get_window(window_);
      if (!gtk_widget_get_mapped(window_)) return false;
      GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdkWindow, 20, 20, 1, 1);
      if (pixel == nullptr) return false;
      const guchar* rgb = gdk_pixbuf_read_pixels(pixel);
      bool match = rgb[0] == 0x33 && rgb[1] == 0x66 && rgb[2] == 0x99;
      g_object_unref(pixel);
      return match;
    };
    EXPECT_TRUE(iterateUntil(pixelIsBackground, 5s));
    iterateFor(100ms);
    // Painting the background is not a first frame; without a running library the signal must stay
    // away.
    EXPECT_EQ(frames_.count, 0);
    gtk_widget_destroy(window_);
    // Keeps TearDown from destroying the same window again.
    window_ = nullptr;
  }
}

}  // namespace
}  // namespace qiv::testing
