// The shell as a user meets it: the real bundle started as processes on
// the test's X server (no window manager), watched and driven from outside
// through Xlib, xdotool and xprop.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
// After gtest: Xlib's macros break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kTimeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The standard output of a helper program such as xdotool.
std::string run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status, nullptr);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

struct Finished {
  int status = -1;
  std::string errors;
};

// Runs `command` to its end (at most 30 s) and keeps its standard error.
Finished runToEnd(const std::vector<std::string>& command) {
  std::vector<std::string> bounded{"timeout", "30"};
  bounded.insert(bounded.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const auto& part : bounded) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  char* err = nullptr;
  int status = 0;
  Finished finished;
  if (g_spawn_sync(std::getenv("HOME"), argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err,
                   &status, nullptr)) {
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.errors = err != nullptr ? err : "";
  }
  g_free(err);
  return finished;
}

class Qiv {
 public:
  explicit Qiv(const std::vector<std::string>& arguments) {
    std::string program = std::string(QIV_BUNDLE_DIR) + "/qiv";
    std::vector<char*> argv{program.data()};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(std::getenv("HOME"), argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                       &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  Qiv(const Qiv&) = delete;
  Qiv& operator=(const Qiv&) = delete;
  ~Qiv() {
    if (pid_ != 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  GPid pid() const { return pid_; }
  // The exit status once ended; nullopt while it runs.
  std::optional<int> status() {
    if (!status_ && pid_ != 0) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return status_;
  }
  std::optional<int> waitForExit() {
    waitFor([&] { return status().has_value(); });
    return status_;
  }

 private:
  GPid pid_ = 0;
  std::optional<int> status_;
};

class XServer {
 public:
  XServer() {
    // Windows of other processes come and go between two requests.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    waitFor([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, 5s);
  }
  ~XServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* display() { return display_; }

  std::vector<Window> toplevelsOf(GPid pid) {
    std::vector<Window> result;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return result;
    Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
      if (attributes.c_class != InputOutput || attributes.override_redirect) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &remaining, &data) == Success &&
          data != nullptr) {
        if (items == 1 && static_cast<GPid>(*reinterpret_cast<unsigned long*>(data)) == pid)
          result.push_back(children[i]);
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
    return result;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // The process's window once it is shown.
  std::optional<Window> waitForShownWindow(GPid pid) {
    std::optional<Window> shown;
    waitFor([&] {
      for (Window window : toplevelsOf(pid)) {
        if (viewable(window)) shown = window;
      }
      return shown.has_value();
    });
    return shown;
  }

  // Asks the window to close as a window manager's close button does.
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

  Window focus() {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
  }

 private:
  Display* display_ = nullptr;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

Geometry geometryOf(Window window) {
  std::string text = run({"xdotool", "getwindowgeometry", std::to_string(window)});
  std::smatch m;
  Geometry g;
  if (std::regex_search(text, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) {
    g.x = std::stoi(m[1]);
    g.y = std::stoi(m[2]);
  }
  if (std::regex_search(text, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
    g.width = std::stoi(m[1]);
    g.height = std::stoi(m[2]);
  }
  return g;
}

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class BundleShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    home_ = std::getenv("HOME");
    config_ = fs::path(std::getenv("XDG_CONFIG_HOME")) / "io.zelvar.qiv";
    support_ = fs::path(std::getenv("XDG_DATA_HOME")) / "io.zelvar.qiv";
    fs::remove_all(config_);
    fs::remove_all(support_);
    fs::create_directories(config_);
  }
  void writePreferences(const std::string& json) { std::ofstream(config_ / "preferences.json") << json; }
  std::string preferences() {
    std::ifstream in(config_ / "preferences.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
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
  EXPECT_TRUE(waitFor([&] { return run({"xprop", "-id", std::to_string(*window), "_NET_WM_NAME"}).find("\"Qiv\"") !=
                                    std::string::npos; }, 5s))
      << run({"xprop", "-id", std::to_string(*window), "_NET_WM_NAME"});
  EXPECT_NE(run({"xprop", "-id", std::to_string(*window), "_MOTIF_WM_HINTS"}).find("0x2, 0x0, 0x0"), std::string::npos)
      << "undecorated: the application draws its own title bar";
  EXPECT_EQ(geometryOf(*window).width, 1280) << "the launcher's size without saved bounds";
  closeAndExpectExit(qiv, *window);
  EXPECT_FALSE(fs::exists(support_ / "socket")) << "single instance is off by default";
}

TEST_F(BundleShellTest, WithSingleInstanceASecondLaunchHandsOverAndRaisesTheFirst) {
  writePreferences(R"({"single_instance": true})");
  Qiv first({});
  auto window = x_.waitForShownWindow(first.pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(fs::exists(support_ / "socket"));
  EXPECT_EQ(fs::status(support_).permissions() & fs::perms::all, fs::perms::owner_all);

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {home_.string() + "/other.qiv"}}) {
    XSetInputFocus(x_.display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x_.display(), False);
    Qiv second(arguments);
    bool everShown = false;
    waitFor([&] {
      for (Window w : x_.toplevelsOf(second.pid())) everShown = everShown || x_.viewable(w);
      return second.status().has_value();
    });
    EXPECT_EQ(second.status(), 0);
    EXPECT_FALSE(everShown) << "the second launch never maps a window";
    EXPECT_TRUE(waitFor([&] { return x_.focus() == *window; }, 5s)) << "the running window comes to the front";
  }
  EXPECT_FALSE(first.status()) << "the first instance keeps running";
  EXPECT_FALSE(fs::exists(home_ / "other.qiv")) << "the running instance opens nothing";
  closeAndExpectExit(first, *window);
}

TEST_F(BundleShellTest, AStaleSocketIsRemovedAtTheNextStart) {
  writePreferences(R"({"single_instance": true})");
  fs::create_directories(support_);
  std::ofstream(support_ / "socket") << "left by a crashed instance";
  Qiv qiv({});
  auto window = x_.waitForShownWindow(qiv.pid());
  ASSERT_TRUE(window);
  EXPECT_EQ(fs::status(support_ / "socket").type(), fs::file_type::socket);
  closeAndExpectExit(qiv, *window);
}

TEST_F(BundleShellTest, ASocketThatCannotBeCreatedEndsTheStartWithStatus255) {
  writePreferences(R"({"single_instance": true})");
  fs::create_directories(support_ / "socket" / "in the way");
  Finished finished = runToEnd({std::string(QIV_BUNDLE_DIR) + "/qiv"});
  EXPECT_EQ(finished.status, 255);
  EXPECT_NE(finished.errors.find("Socket create error\n"), std::string::npos) << finished.errors;
}

TEST_F(BundleShellTest, WithSingleInstanceOffTwoStartsRunSideBySide) {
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
  writePreferences(R"({"window_x": 50, "window_y": 60, "window_width": 800, "window_height": 600,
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

}  // namespace
}  // namespace qiv
