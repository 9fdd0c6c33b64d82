// The shell as a user meets it: the real bundle started as processes on
// the test's X server (no window manager), watched and driven from outside
// through Xlib, xdotool and xprop.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/bundle_process.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program as separate processes and judges them by what they leave outside: windows
// and their properties, exit status, entries under /proc, and files in the configuration and data
// directories. SetUp resets both directories, so a test writes its preferences or obstacles first
// and starts a process afterwards. Within one test the directories persist, which is how a second
// start meets the socket or the saved bounds of an earlier one. Saved files are checked after
// closeAndExpectExit, when the process has finished writing.
class BundleShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    home_ = std::getenv("HOME");
    config_ = test::freshConfigDir();
    support_ = fs::path(std::getenv("XDG_DATA_HOME")) / "io.zelvar.qiv";
    // A socket or directory left here by an earlier test would change how the next start behaves.
    // Removing a path that does not exist is no error.
    fs::remove_all(support_);
  }
  std::string preferences() const { return test::fileText(config_ / "preferences.json"); }
  // Closes through the window's close request and expects a normal end.
  void closeAndExpectExit(Qiv& qiv, Window window) {
    x_.requestClose(window);
    EXPECT_EQ(qiv.waitForExit(), 0);
  }

  XServer x_;
  fs::path home_, config_, support_;
};

TEST_F(BundleShellTest, TheFirstStartShowsTheRootViewTitledQivWithoutSystemDecorations) {
  Qiv qiv({});
  auto window = x_.waitForShownWindow(qiv.pid());
  ASSERT_TRUE(window);
  // Polled because the title property may be set after the window is mapped. On failure xprop runs
  // again, so the message shows the last state.
  EXPECT_TRUE(waitFor([&] { return run({"xprop", "-id", std::to_string(*window), "_NET_WM_NAME"}).find("\"Qiv\"") !=
                                    std::string::npos; }, 5s))
      << run({"xprop", "-id", std::to_string(*window), "_NET_WM_NAME"});
  // The Motif hints begin with flags, functions and decorations: flag 0x2 marks the decorations
  // field as set, and its value 0 asks for no frame.
  EXPECT_NE(run({"xprop", "-id", std::to_string(*window), "_MOTIF_WM_HINTS"}).find("0x2, 0x0, 0x0"), std::string::npos)
      << "undecorated: the application draws its own title bar";
  EXPECT_EQ(geometryOf(*window).width, 1280) << "the launcher's size without saved bounds";
  std::ifstream limits("/proc/" + std::to_string(qiv.pid()) + "/limits");
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    // The label is 18 characters long, so the rest of the line holds the soft and hard limits, and
    // the stream skips the padding. If the line were missing, both strings would stay empty and
    // the comparison would fail.
    if (line.rfind("Max core file size", 0) == 0) std::istringstream(line.substr(18)) >> soft >> hard;
  }
  EXPECT_EQ(soft + " " + hard, "0 0") << "no core file may hold its secrets";
  closeAndExpectExit(qiv, *window);
  EXPECT_FALSE(fs::exists(support_ / "socket")) << "single instance is off by default";
}

TEST_F(BundleShellTest, WithSingleInstanceASecondLaunchHandsOverAndRaisesTheFirst) {
  test::writePreferencesText(R"({"single_instance": true})");
  Qiv first({});
  auto window = x_.waitForShownWindow(first.pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(fs::exists(support_ / "socket"));
  // The mask drops the set-id and sticky bits. What remains must equal 0700 exactly, so a single
  // group or other bit fails the test.
  EXPECT_EQ(fs::status(support_).permissions() & fs::perms::all, fs::perms::owner_all);

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {home_.string() + "/other.qiv"}}) {
    // Focus is taken off the first window before each launch, otherwise the second round would
    // find it still focused from the first. XSync makes the server process this before the new
    // process starts.
    XSetInputFocus(x_.display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x_.display(), False);
    Qiv second(arguments);
    bool everShown = false;
    // The flag stays set once a poll has seen a visible window, even if that window is gone when
    // the process ends.
    waitFor([&] {
      for (Window w : x_.toplevelsOf(second.pid())) everShown = everShown || x_.viewable(w);
      return second.status().has_value();
    });
    // An empty status does not equal 0, so a launch still running when the wait gave up fails here
    // too.
    EXPECT_EQ(second.status(), 0);
    EXPECT_FALSE(everShown) << "the second launch never maps a window";
    EXPECT_TRUE(waitFor([&] { return x_.focus() == *window; }, 5s)) << "the running window comes to the front";
  }
  EXPECT_FALSE(first.status()) << "the first instance keeps running";
  EXPECT_FALSE(fs::exists(home_ / "other.qiv")) << "the running instance opens nothing";
  closeAndExpectExit(first, *window);
}

TEST_F(BundleShellTest, ALaunchMeetingAPausedFirstInstanceLeavesItTheOnlyListener) {
  test::writePreferencesText(R"({"single_instance": true})");
  Qiv first({});
  auto window = x_.waitForShownWindow(first.pid());
  ASSERT_TRUE(window);
  const std::string socket = (support_ / "socket").string();
  // Counts how often the socket path occurs in the listing of listening Unix sockets. Checking the
  // file would not do: a listener whose file was unlinked and replaced keeps its path in the
  // listing, giving a count of 2.
  auto listeners = [&] {
    const std::string listing = run({"ss", "-xl"});
    int count = 0;
    for (std::size_t at = listing.find(socket); at != std::string::npos; at = listing.find(socket, at + 1)) ++count;
    return count;
  };
  ASSERT_EQ(listeners(), 1);
  // A stopped process keeps its listening socket, and the kernel can still queue connections to
  // it, but nothing answers them. The second launch therefore meets a live socket that stays
  // silent.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  {
    Qiv second({});
    EXPECT_TRUE(waitFor([&] { return second.status().has_value(); }, 30s)) << "the second launch never ended";
    EXPECT_EQ(listeners(), 1) << run({"ss", "-xl"});
  }
  // It has to run again before closeAndExpectExit, because a stopped process cannot act on a close
  // request.
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_FALSE(first.status()) << "the first instance keeps running";
  EXPECT_EQ(listeners(), 1);
  closeAndExpectExit(first, *window);
}

TEST_F(BundleShellTest, APreferencesFileTooLargeOrTooDeepStartsWithDefaultsAndIsKeptAside) {
  // Takes the resident size from the VmRSS line, whose label is 6 characters; stol skips the
  // padding and stops at the unit, so "VmRSS:   51200 kB" gives 51200. Without such a line the
  // result is 0.
  auto residentKiB = [](GPid pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  auto startAndMeasure = [&] {
    Qiv qiv({});
    auto window = x_.waitForShownWindow(qiv.pid());
    // A fatal assertion cannot be used in a lambda that returns a value, hence the separate check
    // of the window below.
    EXPECT_TRUE(window);
    // The preferences are read before the window shows.
    const long resident = residentKiB(qiv.pid());
    if (window) closeAndExpectExit(qiv, *window);
    return resident;
  };
  test::writePreferencesText(R"({"theme_mode": 1})");
  const long baseline = startAndMeasure();
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  // The nested case is only about 20 kB, so it exercises depth alone, while the second exercises
  // size alone.
  const Case cases[] = {
      {"nested 10,000 deep",
       [&] { test::writePreferencesText("{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}"); }},
      {"100 MB",
       [&] {
         // resize_file needs an existing file, so an empty one is written first; growing it fills
         // the new space with zero bytes.
         test::writePreferencesText("");
         fs::resize_file(config_ / "preferences.json", 100u * 1024 * 1024);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy kept aside in the previous case would otherwise satisfy the existence check of this
    // one.
    fs::remove(config_ / "preferences.json.broken");
    c.write();
    // Taken before the start replaces the file, to show later that the copy kept aside is
    // complete.
    const auto size = fs::file_size(config_ / "preferences.json");
    const long resident = startAndMeasure();
    // The allowance is 64 MiB above the baseline, less than holding the 100 MB file in memory
    // would take.
    EXPECT_LT(resident, baseline + 64 * 1024) << "KiB resident; with a sound file " << baseline;
    ASSERT_TRUE(fs::exists(config_ / "preferences.json.broken"));
    EXPECT_EQ(fs::file_size(config_ / "preferences.json.broken"), size);
    // Both oversized inputs exceed 4096 bytes, so neither could pass as the newly written file.
    EXPECT_LT(fs::file_size(config_ / "preferences.json"), 4096u) << preferences();
  }
}

TEST_F(BundleShellTest, AStaleSocketIsRemovedAtTheNextStart) {
  test::writePreferencesText(R"({"single_instance": true})");
  fs::create_directories(support_);
  // A regular file takes the socket's place. The path thus exists before the start, and only its
  // type afterwards shows that it was replaced.
  std::ofstream(support_ / "socket") << "left by a crashed instance";
  Qiv qiv({});
  auto window = x_.waitForShownWindow(qiv.pid());
  ASSERT_TRUE(window);
  EXPECT_EQ(fs::status(support_ / "socket").type(), fs::file_type::socket);
  closeAndExpectExit(qiv, *window);
}

TEST_F(BundleShellTest, ASocketThatCannotBeCreatedEndsTheStartWithStatus255) {
  test::writePreferencesText(R"({"single_instance": true})");
  // A directory with an entry in it cannot be removed by a plain unlink or rmdir, so the path
  // stays occupied.
  fs::create_directories(support_ / "socket" / "in the way");
  Finished finished = runToEnd({std::string(QIV_BUNDLE_DIR) + "/qiv"});
  EXPECT_EQ(finished.status, 255);
  EXPECT_NE(finished.errors.find("Socket create error\n"), std::string::npos) << finished.errors;
}

TEST_F(BundleShellTest, WithSingleInstanceOffTwoStartsRunSideBySide) {
  // Both are started before either window is awaited, so their start-ups can overlap.
  Qiv first({}), second({});
  auto one = x_.waitForShownWindow(first.pid());
  auto two = x_.waitForShownWindow(second.pid());
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_FALSE(fs::exists(support_ / "socket"));
  closeAndExpectExit(first, *one);
  closeAndExpectExit(second, *two);
}

TEST_F(BundleShellTest, WindowBoundsSurviveARestart) {
  Geometry wanted{130, 90, 900, 640};
  {
    Qiv qiv({});
    auto window = x_.waitForShownWindow(qiv.pid());
    ASSERT_TRUE(window);
    run({"xdotool", "windowsize", std::to_string(*window), "900", "640"});
    run({"xdotool", "windowmove", std::to_string(*window), "130", "90"});
    // The new bounds must have arrived before the close, or the program could save the earlier
    // ones.
    ASSERT_TRUE(waitFor([&] { return geometryOf(*window) == wanted; }, 5s)) << geometryOf(*window);
    closeAndExpectExit(qiv, *window);
  }
  EXPECT_NE(preferences().find("\"window_width\""), std::string::npos) << preferences();
  Qiv again({});
  auto window = x_.waitForShownWindow(again.pid());
  ASSERT_TRUE(window);
  EXPECT_TRUE(waitFor([&] { return geometryOf(*window) == wanted; }, 5s)) << geometryOf(*window);
  closeAndExpectExit(again, *window);
}

// Without a window manager nobody resizes a maximised window; what can be
// seen is the state GTK asks for at mapping, and what the next save keeps.
TEST_F(BundleShellTest, ASavedMaximisedStateComesBackMaximised) {
  test::writePreferencesText(R"({"window_x": 50, "window_y": 60, "window_width": 800, "window_height": 600,
                       "window_maximized": true})");
  Qiv qiv({});
  auto window = x_.waitForShownWindow(qiv.pid());
  ASSERT_TRUE(window);
  std::string state = run({"xprop", "-id", std::to_string(*window), "_NET_WM_STATE"});
  EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << state;
  EXPECT_EQ(geometryOf(*window), (Geometry{50, 60, 800, 600})) << "the last normal bounds under it";
  closeAndExpectExit(qiv, *window);
  std::string saved = preferences();
  EXPECT_NE(saved.find("\"window_maximized\": true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"window_width\": 800"), std::string::npos) << "normal bounds kept: " << saved;
}

// What an idle main screen keeps mapped: GStreamer waits for the first
// player, and no SVG is drawn (a spinner, even a hidden or stopped one,
// loads the SVG loader and librsvg for the rest of the process).
TEST_F(BundleShellTest, AnIdleMainScreenMapsNoSvgLoaderGStreamerOrKeyringLibrary) {
  const fs::path database = home_ / "empty.qiv";
  test::makeEmptyDatabase(database);
  // Mapped libraries appear in this listing by file path, so searching the text for a name tells
  // whether one is loaded.
  auto mapsOf = [](GPid pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto mapsSvg = [](const std::string& maps) {
    return maps.find("librsvg") != std::string::npos || maps.find("libpixbufloader-svg") != std::string::npos;
  };
  // A start that outlasts the loading spinner's delay rightly draws it, and
  // with it loads the SVG loader before the main screen shows: such a start
  // tells nothing about the main screen, so the test starts again.
  std::optional<Qiv> qiv;
  std::optional<Window> window;
  int slowStarts = 0;
  // Leaving by break keeps the process for the checks below; a slow start is closed and reset.
  // After five slow starts qiv is empty, which leads to the skip.
  for (; slowStarts < 5; ++slowStarts) {
    qiv.emplace(std::vector<std::string>{database.string()});
    window = x_.waitForShownWindow(qiv->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitFor([&] { return x_.name(*window).find("empty.qiv") != std::string::npos; }))
        << "the main screen shows: " << x_.name(*window);
    if (!mapsSvg(mapsOf(qiv->pid()))) break;
    closeAndExpectExit(*qiv, *window);
    qiv.reset();
  }
  if (!qiv) GTEST_SKIP() << "every start outlasted the loading spinner's delay; the main screen was never seen alone";
  // Not a wait before an action: the window in which nothing may be loaded,
  // several times the spinners' reveal delay.
  std::this_thread::sleep_for(1500ms);
  // Read afresh, since the listing taken in the loop predates the idle period.
  const std::string maps = mapsOf(qiv->pid());
  EXPECT_FALSE(mapsSvg(maps)) << "after " << slowStarts << " slow starts";
  EXPECT_EQ(maps.find("libgstreamer"), std::string::npos);
  // Neither sync nor the agent server is on: nothing reads the keyring.
  EXPECT_EQ(maps.find("libsecret"), std::string::npos);
  closeAndExpectExit(*qiv, *window);
}

}  // namespace
}  // namespace qiv::test
