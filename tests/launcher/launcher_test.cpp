// The launcher as a user meets it: a copy of the bundle with the probe
// library as libqiv.so, started as a process on the test's X server, and
// watched from outside through the X server.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/probe_record.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ChildProcess;
using test::waitFor;
using test::XServer;

// The themes' window backgrounds, as the X server shows them.
constexpr const char* kLightSurface = "f5fafd";
constexpr const char* kDarkSurface = "23282b";

// Holds the single-instance lock of the test's home, as a running first
// instance does, while it lives.
class HeldInstanceLock {
 public:
  HeldInstanceLock() {
    const fs::path folder = fs::path(g_getenv("XDG_DATA_HOME")) / "io.zelvar.qiv";
    fs::create_directories(folder);
    fd_ = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.connected()) << "cannot open X display " << g_getenv("DISPLAY");
    test::freshConfigDir();
    const char* scratch = g_getenv("QIV_TEST_SCRATCH");
    ASSERT_NE(scratch, nullptr);
    std::string pattern = std::string(scratch) + "/launcher.XXXXXX";
    ASSERT_NE(g_mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    bundle_ = root_ / "bundle";
    elsewhere_ = root_ / "elsewhere";
    fs::create_directories(elsewhere_);

    const fs::path built = QIV_BUNDLE_DIR;
    fs::create_directories(bundle_);
    fs::copy_file(built / "qiv", bundle_ / "qiv");
    fs::copy(built / "lib", bundle_ / "lib", fs::copy_options::recursive);
    fs::copy(built / "data", bundle_ / "data", fs::copy_options::recursive);
    fs::copy_file(QIV_PROBE_LIBRARY, bundle_ / "libqiv.so");
  }

  // Starts the copied bundle's qiv with `arguments` from `workingDirectory`;
  // its probe writes to record `tag`.
  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& arguments,
                                  const std::string& tag, const fs::path& workingDirectory,
                                  std::map<std::string, std::string> environment = {}) {
    environment[kProbeRecordVariable] = recordPath(tag);
    std::vector<std::string> command{(bundle_ / "qiv").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(command, workingDirectory, environment);
  }

  std::string recordPath(const std::string& tag) const { return (root_ / (tag + ".record")).string(); }

  // Waits until record `tag` has a line `key`. The window shows before the
  // library loads, so a shown window does not mean the entry has run.
  bool waitForLine(const std::string& tag, const std::string& key) {
    ProbeRecord record(recordPath(tag));
    return waitFor([&] { return record.first(key).has_value(); });
  }

  // Closes the window of `process` and expects a clean exit.
  void closeAndExpectCleanExit(ChildProcess& process, Window window) {
    x_.requestClose(window);
    EXPECT_EQ(process.waitForExit(), std::optional<int>(0));
  }

  XServer x_;
  fs::path root_, bundle_, elsewhere_;
};

TEST_F(LauncherTest, HandsTheArgumentsAfterTheProgramNameToTheLibraryUnchanged) {
  // GIO would act on --help and --gapplication-service; the launcher must not.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a", "b", "c"},
      {"--help"},
      {"--gapplication-service", "two words", "", "ünï"},
  };
  int n = 0;
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    std::string tag = "args" + std::to_string(n++);
    auto process = launch(arguments, tag, elsewhere_);
    auto window = x_.waitForToplevel(process->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(x_.waitForViewable(*window));
    ASSERT_TRUE(waitForLine(tag, "content"));

    std::vector<std::string> expected;
    for (const auto& argument : arguments) {
      g_autofree char* escaped = g_strescape(argument.c_str(), nullptr);
      expected.emplace_back(escaped);
    }
    ProbeRecord record(recordPath(tag));
    EXPECT_EQ(record.values("arg"), expected);
    EXPECT_EQ(record.first("bundle"), std::optional<std::string>(bundle_.string()));
    EXPECT_EQ(record.first("focus"), std::optional<std::string>("view"));
    EXPECT_EQ(record.values("plugin"),
              (std::vector<std::string>{"AudioPlayerPlugin", "FileSelectorPlugin", "SecureStoragePlugin",
                                        "PasteboardPlugin", "ScreenRetrieverPlugin", "UrlLauncherPlugin",
                                        "WindowManagerPlugin"}))
        << "all seven plug-ins are registered before the library starts";
    closeAndExpectCleanExit(*process, *window);
  }
}

// libsoup brings plain libsqlite3 into the process; the store must still be
// served by SQLCipher there, which is what the link order of libqiv ensures.
TEST_F(LauncherTest, TheStoreIsEncryptedInTheLaunchedProcessAlongsideLibsoup) {
  fs::create_directories(bundle_ / "lib");
  fs::copy_file(fs::path(QIV_BUNDLE_DIR) / "libqiv.so", bundle_ / "lib" / "libqiv.so");
  fs::copy_file(QIV_STORE_PROBE_LIBRARY, bundle_ / "libqiv.so", fs::copy_options::overwrite_existing);
  auto process = launch({}, "store", elsewhere_);
  auto window = x_.waitForToplevel(process->pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(x_.waitForViewable(*window));
  ASSERT_TRUE(waitForLine("store", "encrypted"));
  ProbeRecord record(recordPath("store"));
  EXPECT_EQ(record.first("soup"), std::optional<std::string>("3"));
  const std::optional<std::string> cipher = record.first("cipher");
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->rfind("3.4.", 0), 0u) << "cipher_version: '" << *cipher << "'";
  EXPECT_EQ(record.first("encrypted"), std::optional<std::string>("yes"));
  closeAndExpectCleanExit(*process, *window);
}

TEST_F(LauncherTest, ShowsItsOwnFrameInTheStoredThemeAndPlaceBeforeTheLibraryLoads) {
  struct Case {
    const char* name;
    std::optional<std::string> preferences;
    std::string background;
    std::optional<std::string> place;  // "x y width height" at the entry
    std::string lock;
  };
  const Case cases[] = {
      {"no preferences: the desktop's light theme, the default size", std::nullopt, kLightSurface, std::nullopt, "none"},
      {"dark, saved bounds",
       R"({"theme_mode": 2, "window_x": 100, "window_y": 80, "window_width": 800, "window_height": 600})",
       kDarkSurface, "100 80 800 600", "none"},
      {"light, single instance with the lock free", R"({"theme_mode": 1, "single_instance": true})", kLightSurface,
       std::nullopt, "held"},
      {"a stored mode out of range counts as dark, as the library reads it", R"({"theme_mode": 7})", kDarkSurface,
       std::nullopt, "none"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::freshConfigDir();
    if (c.preferences) test::writePreferencesText(*c.preferences);
    const std::string tag = "early" + std::to_string(n++);
    auto process = launch({}, tag, elsewhere_);
    ProbeRecord record(recordPath(tag));
    ASSERT_TRUE(waitFor([&] { return record.first("lock").has_value(); }));
    EXPECT_EQ(record.first("entry-map"), std::optional<std::string>("2")) << "shown before the library's entry";
    const std::optional<std::string> pixels = record.first("entry-pixels");
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->substr(0, 6), c.background) << "the background at the corner";
    EXPECT_NE(pixels->substr(7), c.background) << "the icon at the centre";
    if (c.place) EXPECT_EQ(record.first("entry-place"), c.place);
    EXPECT_EQ(record.first("lock"), std::optional<std::string>(c.lock));
    // The library's content then replaces the frame on screen.
    EXPECT_TRUE(waitFor([&] { return record.first("screen-draw").has_value(); }));
    auto window = x_.waitForToplevel(process->pid());
    ASSERT_TRUE(window);
    closeAndExpectCleanExit(*process, *window);
  }
}

TEST_F(LauncherTest, ALaunchThatWillHandOverMapsTheWindowOnlyAfterTheLibrarysContentWasDrawn) {
  // With single instance on and the lock held elsewhere, this launch is to
  // hand its arguments over (the real library then ends it before any
  // frame): nothing shows early. The probe takes its time to put content up;
  // the window must stay unmapped all along, and the content's first draw
  // happens off screen.
  test::writePreferencesText(R"({"single_instance": true, "theme_mode": 2})");
  HeldInstanceLock running;
  ASSERT_TRUE(running.held());
  auto process = launch({}, "late", elsewhere_, {{kProbeContentDelayVariable, "1500"}});
  ProbeRecord record(recordPath("late"));
  ASSERT_TRUE(waitFor([&] { return record.first("lock").has_value(); }));
  EXPECT_EQ(record.first("lock"), std::optional<std::string>("none"));
  auto window = x_.waitForToplevel(process->pid());
  ASSERT_TRUE(window);

  bool mappedEarly = false;
  waitFor([&] {
    // The map state first: the probe writes its first draw before the window
    // can be mapped, so a mapped window without that line was mapped early.
    bool mapped = x_.mapState(*window) != IsUnmapped;
    bool drawn = record.first("first-draw").has_value();
    if (mapped && !drawn) mappedEarly = true;
    return drawn;
  });
  EXPECT_FALSE(mappedEarly);
  ASSERT_TRUE(x_.waitForViewable(*window));

  EXPECT_EQ(record.first("entry-map"), std::optional<std::string>("0"));
  EXPECT_EQ(record.first("first-draw"), std::optional<std::string>("0"));
  // Once shown, the content is drawn on screen, not just the background.
  EXPECT_TRUE(waitFor([&] { return record.first("screen-draw").has_value(); }));
  closeAndExpectCleanExit(*process, *window);
}

TEST_F(LauncherTest, OpensA1280By720WindowTitledQivWithTheIconItFinds) {
  struct Case {
    const char* name;
    bool iconInBundle;
    bool fallbackUnderWorkingDirectory;
    bool expectIcon;
  };
  const Case cases[] = {
      {"bundle icon, started elsewhere", true, false, true},
      {"no bundle icon, source checkout as working directory", false, true, true},
      {"no icon anywhere", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path cwd = root_ / (std::string("cwd-") + (c.fallbackUnderWorkingDirectory ? "src" : "none"));
    fs::create_directories(cwd);
    if (c.fallbackUnderWorkingDirectory) {
      fs::create_directories(cwd / "linux/runner");
      fs::copy_file(fs::path(QIV_SOURCE_DIR) / "linux/runner/app_icon.png",
                    cwd / "linux/runner/app_icon.png", fs::copy_options::overwrite_existing);
    }
    if (!c.iconInBundle) fs::remove(bundle_ / "data/app_icon.png");

    auto process = launch({}, "icon", cwd);
    auto window = x_.waitForToplevel(process->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(x_.waitForViewable(*window));
    EXPECT_EQ(x_.name(*window), "qiv");
    EXPECT_EQ(x_.size(*window), std::make_pair(1280, 720));
    // The icon follows the first frame.
    std::vector<unsigned long> icon;
    waitFor([&] { return !(icon = x_.cardinals(*window, "_NET_WM_ICON")).empty(); },
            std::chrono::milliseconds(c.expectIcon ? 10000 : 1000));
    if (c.expectIcon) {
      ASSERT_GE(icon.size(), 2u);
      EXPECT_EQ(icon[0], 256u);
      EXPECT_EQ(icon[1], 256u);
    } else {
      EXPECT_TRUE(icon.empty());
    }
    closeAndExpectCleanExit(*process, *window);
  }
}

TEST_F(LauncherTest, UsesAHeaderBarUnderGnomeShellAndAPlainTitleElsewhere) {
  struct Case {
    std::optional<std::string> windowManager;
    std::string titlebar;
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {"Openbox", "none"},
      // The header bar stays, without its close button: the early window
      // already has the library's hidden title bar.
      {"GNOME Shell", "header qiv"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowManager.value_or("no window manager"));
    if (c.windowManager) x_.pretendWindowManager(*c.windowManager);
    std::string tag = "wm" + std::to_string(n++);
    auto process = launch({}, tag, elsewhere_);
    auto window = x_.waitForToplevel(process->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(x_.waitForViewable(*window));
    ASSERT_TRUE(waitForLine(tag, "content"));
    EXPECT_EQ(ProbeRecord(recordPath(tag)).first("titlebar"), std::optional<std::string>(c.titlebar));
    EXPECT_EQ(x_.name(*window), "qiv");
    closeAndExpectCleanExit(*process, *window);
    x_.forgetWindowManager();
  }
}

TEST_F(LauncherTest, ASecondLaunchOpensItsOwnWindow) {
  auto first = launch({"one"}, "first", elsewhere_);
  auto firstWindow = x_.waitForToplevel(first->pid());
  ASSERT_TRUE(firstWindow);
  ASSERT_TRUE(x_.waitForViewable(*firstWindow));

  auto second = launch({"two"}, "second", elsewhere_);
  auto secondWindow = x_.waitForToplevel(second->pid());
  ASSERT_TRUE(secondWindow);
  ASSERT_TRUE(x_.waitForViewable(*secondWindow));
  ASSERT_TRUE(waitForLine("second", "content"));
  EXPECT_NE(*firstWindow, *secondWindow);
  EXPECT_EQ(ProbeRecord(recordPath("second")).values("arg"), std::vector<std::string>{"two"});
  EXPECT_EQ(x_.mapState(*firstWindow), IsViewable);

  closeAndExpectCleanExit(*second, *secondWindow);
  closeAndExpectCleanExit(*first, *firstWindow);
}

// What the screen shows at (x, y) of `window`, as "rrggbb".
std::string pixelOf(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return "?";
  char text[8];
  std::snprintf(text, sizeof text, "%06lx", XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return text;
}

TEST(LauncherBundleTest, TheRealLibrarysFirstFrameComesUpOnTheBackgroundOfTheEarlyFrame) {
  const std::pair<const char*, const char*> cases[] = {{R"({"theme_mode": 2})", kDarkSurface},
                                                       {R"({"theme_mode": 1})", kLightSurface}};
  XServer x;
  ASSERT_TRUE(x.connected());
  for (const auto& [preferences, background] : cases) {
    SCOPED_TRACE(preferences);
    test::freshConfigDir();
    test::writePreferencesText(preferences);
    ChildProcess process({(fs::path(QIV_BUNDLE_DIR) / "qiv").string()}, g_get_tmp_dir());
    auto window = x.waitForToplevel(process.pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(x.waitForViewable(*window));
    // The launcher sets the icon once the library's first frame is drawn.
    ASSERT_TRUE(waitFor([&] { return !x.cardinals(*window, "_NET_WM_ICON").empty(); }));
    EXPECT_EQ(x.name(*window), "Qiv") << "the application library titles the window";
    const auto [width, height] = x.size(*window);
    // The welcome screen's corners are plain background.
    EXPECT_EQ(pixelOf(x.display(), *window, 8, 8), background);
    EXPECT_EQ(pixelOf(x.display(), *window, width - 8, height - 8), background);
    x.requestClose(*window);
    EXPECT_EQ(process.waitForExit(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace qiv::testing
