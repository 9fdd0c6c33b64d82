// The launcher as a user meets it: a copy of the bundle with the probe
// library as libqiv.so, started as a process on the test's X server, and
// watched from outside through the X server.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
// After gtest: Xlib's macros (None, Bool, Status) break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/probe_record.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kTimeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A started program; killed if the test leaves it running.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& arguments,
          const fs::path& workingDirectory, const std::map<std::string, std::string>& environment) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char** envp = g_get_environ();
    for (const auto& [name, value] : environment) {
      envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    }
    GError* error = nullptr;
    bool started = g_spawn_async(workingDirectory.c_str(), argv.data(), envp,
                                 G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &error);
    g_strfreev(envp);
    if (!started) {
      ADD_FAILURE() << "cannot start " << program << ": " << error->message;
      g_error_free(error);
      pid_ = 0;
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ != 0 && !exitStatus_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  GPid pid() const { return pid_; }

  // The exit status once the process ended within `timeout`; -1 for death by
  // a signal; nullopt while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = kTimeout) {
    waitFor(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        timeout);
    return exitStatus_;
  }

 private:
  GPid pid_ = 0;
  std::optional<int> exitStatus_;
};

// The test's own connection to the X server.
class XServer {
 public:
  // A busy server can refuse a connection for a moment; retry for a few
  // seconds before giving up.
  XServer() {
    waitFor([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, 5s);
  }
  ~XServer() {
    if (display_ == nullptr) return;
    forgetWindowManager();
    XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }

  // The top-level input-output windows whose _NET_WM_PID is `pid`.
  std::vector<Window> toplevelsOf(GPid pid) {
    std::vector<Window> result;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return result;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
      if (attributes.c_class != InputOutput || attributes.override_redirect) continue;
      auto owner = cardinals(children[i], "_NET_WM_PID");
      if (owner.size() == 1 && static_cast<GPid>(owner[0]) == pid) result.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return result;
  }

  // The first of them, once there is one within the timeout.
  std::optional<Window> waitForToplevel(GPid pid) {
    std::optional<Window> window;
    waitFor([&] {
      auto all = toplevelsOf(pid);
      if (!all.empty()) window = all.front();
      return window.has_value();
    });
    return window;
  }

  int mapState(Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return -1;
    return attributes.map_state;
  }

  bool waitForViewable(Window window) {
    return waitFor([&] { return mapState(window) == IsViewable; });
  }

  std::pair<int, int> size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  std::string name(Window window) {
    XTextProperty text{};
    std::string result;
    if (XGetWMName(display_, window, &text) != 0 && text.value != nullptr) {
      result.assign(reinterpret_cast<char*>(text.value), text.nitems);
      XFree(text.value);
    }
    return result;
  }

  // The 32-bit values of property `name` on `window`; empty when unset.
  std::vector<unsigned long> cardinals(Window window, const char* name) {
    std::vector<unsigned long> result;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    Atom atom = XInternAtom(display_, name, False);
    if (XGetWindowProperty(display_, window, atom, 0, 1 << 24, False, XA_CARDINAL, &type, &format,
                           &items, &remaining, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        result.assign(values, values + items);
      }
      XFree(data);
    }
    return result;
  }

  // Makes the X server name a window manager called `name`, as a running
  // one does (EWMH's check window), until forgetWindowManager().
  void pretendWindowManager(const std::string& name) {
    Window root = DefaultRootWindow(display_);
    check_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    Atom supporting = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(display_, root, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(display_, check_, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(display_, check_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
    XSync(display_, False);
  }

  void forgetWindowManager() {
    if (check_ == 0) return;
    XDeleteProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
    XDestroyWindow(display_, check_);
    check_ = 0;
    XSync(display_, False);
  }

  // Asks the window to close, as a window manager's close button does.
  void requestClose(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
  Window check_ = 0;
};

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
  std::unique_ptr<Process> launch(const std::vector<std::string>& arguments,
                                  const std::string& tag, const fs::path& workingDirectory,
                                  std::map<std::string, std::string> environment = {}) {
    environment[kProbeRecordVariable] = recordPath(tag);
    return std::make_unique<Process>(bundle_ / "qiv", arguments, workingDirectory, environment);
  }

  std::string recordPath(const std::string& tag) const { return (root_ / (tag + ".record")).string(); }

  // Closes the window of `process` and expects a clean exit.
  void closeAndExpectCleanExit(Process& process, Window window) {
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
    closeAndExpectCleanExit(*process, *window);
  }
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
    auto icon = x_.cardinals(*window, "_NET_WM_ICON");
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
  Process process(fs::path(QIV_BUNDLE_DIR) / "qiv", {}, g_get_tmp_dir(), {});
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
