// Start-up of the bundle's qiv, from process start until its window is
// mapped and until the library's first frame is on it and takes keys, and
// its resident memory once idle with an empty database, each against a
// minimal GTK 3 window with one line of text (to its map) measured in the
// same run. qiv's launcher maps its window with a frame of its own (the stored
// theme's background and the icon, no text) before it loads libqiv, in the
// place and with the title bar the library then keeps; so its time includes
// loading the engine and the plug-ins and reading the preferences, not
// libqiv's load and first layout, which follow on the mapped window. The
// baseline still pays its line of text (the font start-up).
//
// Every launch, of either program, gets a fresh HOME (so qiv's first-run
// work is paid each time, as by a new user) and a session bus of its own
// (dbus-run-session), so that neither profits from what an earlier launch
// left. The library's first frame is seen by the window's icon: the
// launcher hands the icon to the window manager on the idle turn after
// that frame, and the library's content holds the focus by then. Prints
// the ratios of the medians (qiv / baseline). Without an X server it runs
// itself again under xvfb-run.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 21;
constexpr int kMemoryRepetitions = 3;
constexpr auto kLaunchTimeout = std::chrono::seconds(20);

std::optional<long> windowPid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  Atom atom = XInternAtom(display, "_NET_WM_PID", False);
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &remaining, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

struct Launch {
  double seconds = 0;      // spawn to the mapped window
  double usableSeconds = 0;  // spawn to the library's first frame, when asked for
  long residentKiB = 0;    // VmRSS after kIdle, when asked for
};

bool hasProperty(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                                        &items, &remaining, &data) == Success &&
                     type != None;
  if (data != nullptr) XFree(data);
  return found;
}

constexpr auto kIdle = std::chrono::seconds(3);

long residentKiB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Launches `command` under its own session bus with a fresh HOME and waits
// until the X server maps a top-level window of a process it started;
// nullopt if none maps within the timeout. With `measureMemory`, waits
// kIdle more and reads that process's resident size; with `untilUsable`,
// waits for the window's icon too. Ends the whole process group.
std::optional<Launch> launch(Display* display, std::vector<std::string> command, bool measureMemory,
                             bool untilUsable = false) {
  // Drop what earlier launches left in the queue.
  XSync(display, True);
  char home[] = "/tmp/qiv-bench-home.XXXXXX";
  if (mkdtemp(home) == nullptr) return std::nullopt;
  const std::filesystem::path dir(home);
  std::filesystem::create_directories(dir / "Documents");
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
      continue;
    }
    environment.push_back(entry);
  }
  environment.push_back("HOME=" + dir.string());
  environment.push_back("XDG_CONFIG_HOME=" + (dir / ".config").string());
  environment.push_back("XDG_DATA_HOME=" + (dir / ".local/share").string());
  environment.push_back("XDG_CACHE_HOME=" + (dir / ".cache").string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  command.insert(command.begin(), {"dbus-run-session", "--"});
  std::vector<char*> argv;
  for (auto& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The bus and the programs talk on their output; the ratios are the
  // benchmark's only output.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::perror(argv[0]);
    return std::nullopt;
  }
  std::optional<Launch> result;
  std::optional<long> windowOwner;
  Window shown = 0;
  auto deadline = start + kLaunchTimeout;
  while (!result && Clock::now() < deadline) {
    while (!result && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.override_redirect) continue;
      // Only the launched programs make windows on this server.
      if ((windowOwner = windowPid(display, event.xmap.window))) {
        result = Launch{std::chrono::duration<double>(Clock::now() - start).count()};
        shown = event.xmap.window;
      }
    }
    if (!result) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 50);
    }
  }
  if (result && untilUsable) {
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    XSelectInput(display, shown, PropertyChangeMask);
    bool usable = hasProperty(display, shown, icon);
    while (!usable && Clock::now() < deadline) {
      while (!usable && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        usable = event.type == PropertyNotify && event.xproperty.window == shown && event.xproperty.atom == icon &&
                 event.xproperty.state == PropertyNewValue;
      }
      if (!usable) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 50);
      }
    }
    if (!usable) result.reset();
    else result->usableSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (result && measureMemory) {
    std::this_thread::sleep_for(kIdle);
    result->residentKiB = residentKiB(*windowOwner);
  }
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  kill(-pid, SIGKILL);  // whatever the bus left behind
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  qiv::bench::ensureDisplay(argv);

  // Both programs alike, without the accessibility bus's start-up.
  setenv("NO_AT_BRIDGE", "1", 0);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "startup_bench: cannot open the X display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  const std::string qiv = std::string(QIV_BUNDLE_DIR) + "/qiv";
  const std::string baseline = QIV_BASELINE_PROGRAM;
  // An empty plain database, made by the sqlite3 tool, opens without a
  // password: qiv idles on its main screen.
  char scratch[] = "/tmp/qiv-bench-db.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  const std::string database = std::string(scratch) + "/empty.qiv";
  if (std::system(("sqlite3 '" + database + "' 'CREATE TABLE scratch(a); DROP TABLE scratch;'").c_str()) != 0) {
    std::fprintf(stderr, "startup_bench: the sqlite3 tool is missing\n");
    return 1;
  }
  auto failed = [] {
    std::fprintf(stderr, "startup_bench: a program did not map its window\n");
    return 1;
  };
  // One launch of each first, so that both read their libraries from a warm
  // page cache; then alternate so drift hits both alike.
  if (!launch(display, {qiv}, false) || !launch(display, {baseline}, false)) return failed();
  std::vector<double> qivTimes, qivUsableTimes, baselineTimes;
  for (int i = 0; i < kRepetitions; ++i) {
    auto q = launch(display, {qiv}, false, true);
    auto b = launch(display, {baseline}, false);
    if (!q || !b) return failed();
    qivTimes.push_back(q->seconds);
    qivUsableTimes.push_back(q->usableSeconds);
    baselineTimes.push_back(b->seconds);
  }
  std::vector<double> qivMemory, baselineMemory;
  for (int i = 0; i < kMemoryRepetitions; ++i) {
    auto q = launch(display, {qiv, database}, true);
    auto b = launch(display, {baseline}, true);
    if (!q || !b) return failed();
    qivMemory.push_back(static_cast<double>(q->residentKiB));
    baselineMemory.push_back(static_cast<double>(b->residentKiB));
  }
  XCloseDisplay(display);
  std::filesystem::remove_all(scratch);

  std::printf("start-up to mapped window: qiv / minimal GTK 3 window with text = %.2f (medians of %d launches each,"
              " fresh HOME and session bus per launch)\n",
              median(qivTimes) / median(baselineTimes), kRepetitions);
  std::printf("start-up to the library's first frame taking keys (welcome screen): qiv / minimal GTK 3 window with"
              " text to its map = %.2f (goal <= 1.5)\n",
              median(qivUsableTimes) / median(baselineTimes));
  std::printf("idle resident memory, empty database: qiv / minimal GTK 3 window with text = %.2f (medians of %d)\n",
              median(qivMemory) / median(baselineMemory), kMemoryRepetitions);
  return 0;
}
