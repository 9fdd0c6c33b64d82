// The launcher as a user meets it: a copy of the bundle with the probe
// library as libqiv.so, started as a process on the test's X server, and
// watched from outside through the X server.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/probe_record.h"
#include "support/bundle_process.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ChildProcess;
using test::waitFor;
using test::XServer;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.connected()) << "cannot open X display " << g_getenv("DISPLAY");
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
  ProbeRecord record(recordPath("store"));
  EXPECT_EQ(record.first("soup"), std::optional<std::string>("3"));
  const std::optional<std::string> cipher = record.first("cipher");
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->rfind("3.4.", 0), 0u) << "cipher_version: '" << *cipher << "'";
  EXPECT_EQ(record.first("encrypted"), std::optional<std::string>("yes"));
  closeAndExpectCleanExit(*process, *window);
}

TEST_F(LauncherTest, MapsTheWindowOnlyAfterTheLibrarysContentWasDrawn) {
  // The library takes its time to put content up; the window must stay
  // unmapped all along, and the content's first draw happens off screen.
  auto process = launch({}, "late", elsewhere_, {{kProbeContentDelayVariable, "1500"}});
  ProbeRecord record(recordPath("late"));
  ASSERT_TRUE(waitFor([&] { return record.first("entry-map").has_value(); }));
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
      {"GNOME Shell", "header qiv close"},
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
  EXPECT_NE(*firstWindow, *secondWindow);
  EXPECT_EQ(ProbeRecord(recordPath("second")).values("arg"), std::vector<std::string>{"two"});
  EXPECT_EQ(x_.mapState(*firstWindow), IsViewable);

  closeAndExpectCleanExit(*second, *secondWindow);
  closeAndExpectCleanExit(*first, *firstWindow);
}

TEST(LauncherBundleTest, TheRealBundleStartsAndMapsItsWindow) {
  XServer x;
  ASSERT_TRUE(x.connected());
  ChildProcess process({(fs::path(QIV_BUNDLE_DIR) / "qiv").string()}, g_get_tmp_dir());
  auto window = x.waitForToplevel(process.pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(x.waitForViewable(*window));
  // The application library titles the window before its first frame.
  EXPECT_EQ(x.name(*window), "Qiv");
  x.requestClose(*window);
  EXPECT_EQ(process.waitForExit(), std::optional<int>(0));
}

}  // namespace
}  // namespace qiv::testing
