// The real bundle as a user meets it: started as a process on the test's X
// server (no window manager), its windows found through Xlib and driven with
// xdotool, their titles read with xprop. Header-only; no GTK in the test.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
// After gtest: Xlib's macros break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

// Generous: the sanitised bundle starts in seconds, but a loaded machine can
// stretch that many times over.
constexpr std::chrono::milliseconds kBundleTimeout{60000};

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kBundleTimeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The standard output of a helper program such as xdotool, which is ended
// after two minutes: a helper that hangs (a bus reader with no bus to
// answer it) fails the step that ran it, not the whole test by its time-out.
inline std::string run(const std::vector<std::string>& command) {
  std::vector<std::string> bounded{"timeout", "--kill-after=10", "120"};
  bounded.insert(bounded.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const auto& part : bounded) argv.push_back(const_cast<char*>(part.c_str()));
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

// Runs `command` to its end (at most 30 s) in HOME and keeps its standard
// error.
inline Finished runToEnd(const std::vector<std::string>& command) {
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

// A background program the test started; killed when it still runs at the
// end, so that a failed test leaves nothing behind.
class ChildProcess {
 public:
  // `program` is looked up in PATH unless it holds a slash; runs in
  // `workingDirectory` (HOME when empty) with `environment` added to the
  // test's own.
  explicit ChildProcess(const std::vector<std::string>& command, const std::filesystem::path& workingDirectory = {},
                        const std::map<std::string, std::string>& environment = {}) {
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    char** envp = g_get_environ();
    for (const auto& [name, value] : environment) envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    const std::string directory = workingDirectory.empty() ? std::string(std::getenv("HOME")) : workingDirectory.string();
    GError* error = nullptr;
    const bool started = g_spawn_async(directory.c_str(), argv.data(), envp,
                                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                       nullptr, nullptr, &pid_, &error);
    g_strfreev(envp);
    if (!started) {
      ADD_FAILURE() << command.front() << ": " << error->message;
      g_error_free(error);
      pid_ = 0;
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ != 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  GPid pid() const { return pid_; }
  // The exit status once ended (-1 when killed by a signal); nullopt while
  // it runs.
  std::optional<int> status() {
    if (!status_ && pid_ != 0) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return status_;
  }
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = kBundleTimeout) {
    waitFor([&] { return status().has_value(); }, timeout);
    return status_;
  }

 private:
  GPid pid_ = 0;
  std::optional<int> status_;
};

// A home of its own for a bundle that runs beside the test's: HOME and
// the XDG folders under `root` (made here), so that its preferences,
// application-support folder (and with it the single-instance lock) and
// runtime folder are apart from every other bundle's. The session bus and
// the accessibility bus stay the test's.
class BundleHome {
 public:
  explicit BundleHome(const std::filesystem::path& root)
      : home_(root / "home"), config_(home_ / ".config"), data_(home_ / ".local" / "share"), runtime_(root / "run") {
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(home_ / "Documents");
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  const std::filesystem::path& home() const { return home_; }
  // XDG_CONFIG_HOME: the bundle's preferences are in its "io.zelvar.qiv".
  const std::filesystem::path& config() const { return config_; }
  // The variables that point a process at this home.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", config_.string()},
            {"XDG_DATA_HOME", data_.string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_RUNTIME_DIR", runtime_.string()}};
  }

 private:
  std::filesystem::path home_, config_, data_, runtime_;
};

// The bundle's program, started with `arguments`; in the test's own home,
// or with `environment` (a BundleHome's) added.
class Qiv : public ChildProcess {
 public:
  explicit Qiv(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {})
      : ChildProcess(commandFor(arguments), workingDirectoryOf(environment), environment) {}
  explicit Qiv(const std::vector<std::string>& arguments, const BundleHome& home)
      : Qiv(arguments, home.environment()) {}

 private:
  static std::vector<std::string> commandFor(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{std::string(QIV_BUNDLE_DIR) + "/qiv"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }
  static std::filesystem::path workingDirectoryOf(const std::map<std::string, std::string>& environment) {
    const auto home = environment.find("HOME");
    return home == environment.end() ? std::filesystem::path() : std::filesystem::path(home->second);
  }
};

class XServer {
 public:
  XServer() {
    // Windows of other processes come and go between two requests.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    waitFor([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::milliseconds(5000));
  }
  ~XServer() {
    if (display_ == nullptr) return;
    forgetWindowManager();
    XCloseDisplay(display_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  Display* display() { return display_; }
  bool connected() const { return display_ != nullptr; }

  // The managed top-level windows (menus and tooltips left out) of `pid`.
  std::vector<Window> toplevelsOf(GPid pid) {
    std::vector<Window> result;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return result;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
      if (attributes.c_class != InputOutput || attributes.override_redirect) continue;
      std::vector<unsigned long> owner = cardinals(children[i], "_NET_WM_PID");
      if (owner.size() == 1 && static_cast<GPid>(owner[0]) == pid) result.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return result;
  }

  // Whether `upper` lies above `lower` in the stacking order of the
  // screen's top-level windows (XQueryTree lists them bottom first); false
  // when either is not one of them.
  bool stacksAbove(Window upper, Window lower) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return false;
    std::optional<unsigned> upperAt, lowerAt;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == upper) upperAt = i;
      if (children[i] == lower) lowerAt = i;
    }
    if (children != nullptr) XFree(children);
    return upperAt && lowerAt && *upperAt > *lowerAt;
  }

  // The first of them, once there is one.
  std::optional<Window> waitForToplevel(GPid pid) {
    std::optional<Window> window;
    waitFor([&] {
      std::vector<Window> all = toplevelsOf(pid);
      if (!all.empty()) window = all.front();
      return window.has_value();
    });
    return window;
  }

  // IsUnmapped, IsUnviewable or IsViewable; -1 for a window that is gone.
  int mapState(Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return -1;
    return attributes.map_state;
  }
  bool viewable(Window window) { return mapState(window) == IsViewable; }
  bool waitForViewable(Window window) {
    return waitFor([&] { return viewable(window); });
  }

  std::pair<int, int> size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  // WM_NAME, the title as an older window manager reads it.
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
    if (XGetWindowProperty(display_, window, atom, 0, 1 << 24, False, XA_CARDINAL, &type, &format, &items,
                           &remaining, &data) == Success &&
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
  // one does (its check window), until forgetWindowManager().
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
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    XSync(display_, False);
  }

  void forgetWindowManager() {
    if (check_ == 0) return;
    XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
    XDestroyWindow(display_, check_);
    check_ = 0;
    XSync(display_, False);
  }

  // The shown top-level windows of `pid`.
  std::vector<Window> shownWindowsOf(GPid pid) {
    std::vector<Window> shown;
    for (Window window : toplevelsOf(pid)) {
      if (viewable(window)) shown.push_back(window);
    }
    return shown;
  }

  // The process's window once it is shown with the library's first frame.
  // The launcher shows the window earlier, with a frame of its own, while
  // the library loads; it sets the window's icon once the library's first
  // frame has been drawn.
  std::optional<Window> waitForShownWindow(GPid pid) {
    std::optional<Window> shown;
    waitFor([&] {
      for (Window window : shownWindowsOf(pid)) {
        if (!cardinals(window, "_NET_WM_ICON").empty()) shown = window;
      }
      return shown.has_value();
    });
    return shown;
  }

  // The shown window of `pid` titled `title`, once there is one.
  std::optional<Window> waitForWindowTitled(GPid pid, const std::string& title,
                                            std::chrono::milliseconds timeout = kBundleTimeout) {
    std::optional<Window> found;
    waitFor(
        [&] {
          for (Window window : shownWindowsOf(pid)) {
            if (titleOf(window) == title) found = window;
          }
          return found.has_value();
        },
        timeout);
    return found;
  }

  // The window's title as a window manager shows it (_NET_WM_NAME, UTF-8);
  // empty when it has none. Read over the test's own connection: the waits
  // ask it of every shown window many times a second.
  std::string titleOf(Window window) {
    std::string title;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1 << 16, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &items, &remaining,
                           &data) == Success &&
        data != nullptr) {
      if (format == 8) title.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
    return title;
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
  Window check_ = 0;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

inline Geometry geometryOf(Window window) {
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

inline std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// Gives `window` the keyboard focus, as a window manager does when the user
// clicks it (Xvfb runs none).
inline void focusWindow(Window window) { run({"xdotool", "windowfocus", "--sync", std::to_string(window)}); }
// Raises `window` above the others, as a window manager does when the user
// clicks it.
inline void raiseWindow(Window window) { run({"xdotool", "windowraise", std::to_string(window)}); }

// A pointer click at a screen position; the pointer first leaves, so that a
// second click on the same spot is not taken for a double click's half.
inline void clickAt(int x, int y) {
  run({"xdotool", "mousemove", "1919", "1079", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

// Types `text` into whatever has the keyboard focus.
inline void typeText(const std::string& text) { run({"xdotool", "type", "--delay", "20", "--", text}); }

// Presses one key or chord (an X keysym name such as "Return" or "ctrl+q").
inline void pressKey(const std::string& key) { run({"xdotool", "key", "--clearmodifiers", key}); }

// Offers the bytes of `file` on the CLIPBOARD selection as `type`, as
// another program would: xclip serves `loops` requests, then ends (or ends
// with the display). True once xclip holds the selection, which it takes
// only after it went to the background.
inline bool offerOnClipboard(XServer& x, const std::string& type, const std::filesystem::path& file, int loops) {
  const Atom clipboard = XInternAtom(x.display(), "CLIPBOARD", False);
  const Window former = XGetSelectionOwner(x.display(), clipboard);
  const std::string command = "xclip -selection clipboard -loops " + std::to_string(loops) + " -t '" + type + "' -i '" +
                              file.string() + "'";
  if (std::system(command.c_str()) != 0) return false;
  return waitFor([&] {
    const Window owner = XGetSelectionOwner(x.display(), clipboard);
    return owner != None && owner != former;
  });
}

// Saves what the screen shows of `window` as a PNG at `file`.
inline bool saveScreenshot(Window window, const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  run({"import", "-window", std::to_string(window), file.string()});
  return std::filesystem::exists(file);
}

}  // namespace qiv::test
