// Start-up of the bundle's qiv, from process start until its window is
// mapped, against a minimal GTK 3 window program measured in the same run.
// qiv maps its window only once the library's first frame has been drawn,
// so its time includes loading the engine, the plug-ins and libqiv.
//
// Prints the ratio of the medians (qiv / baseline). Without an X server it
// runs itself again under xvfb-run, and without a D-Bus session under
// dbus-run-session, so that GIO does not start one per launch.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
constexpr auto kLaunchTimeout = std::chrono::seconds(20);

[[noreturn]] void reexecUnder(std::vector<std::string> wrapper, char** argv) {
  std::vector<char*> args;
  for (auto& part : wrapper) args.push_back(part.data());
  for (char** it = argv; *it != nullptr; ++it) args.push_back(*it);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::perror(args[0]);
  std::exit(2);
}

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

// Seconds from spawning `program` until the X server maps a top-level window
// of that process; nullopt if it does not within the timeout.
std::optional<double> timeToMappedWindow(Display* display, const std::string& program) {
  // Drop what earlier launches left in the queue.
  XSync(display, True);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::perror(program.c_str());
    return std::nullopt;
  }
  std::optional<double> result;
  auto deadline = start + kLaunchTimeout;
  while (!result && Clock::now() < deadline) {
    while (!result && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.override_redirect) continue;
      if (windowPid(display, event.xmap.window) == static_cast<long>(pid)) {
        result = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    if (!result) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 50);
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    reexecUnder({"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp"}, argv);
  }
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    reexecUnder({"dbus-run-session", "--"}, argv);
  }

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
  // One launch of each first, so that both read their libraries from a warm
  // page cache; then alternate so drift hits both alike.
  if (!timeToMappedWindow(display, qiv) || !timeToMappedWindow(display, baseline)) {
    std::fprintf(stderr, "startup_bench: a program did not map its window\n");
    return 1;
  }
  std::vector<double> qivTimes, baselineTimes;
  for (int i = 0; i < kRepetitions; ++i) {
    auto q = timeToMappedWindow(display, qiv);
    auto b = timeToMappedWindow(display, baseline);
    if (!q || !b) {
      std::fprintf(stderr, "startup_bench: a program did not map its window\n");
      return 1;
    }
    qivTimes.push_back(*q);
    baselineTimes.push_back(*b);
  }
  XCloseDisplay(display);

  std::printf("start-up to mapped window: qiv / minimal GTK 3 window = %.2f (medians of %d launches each)\n",
              median(qivTimes) / median(baselineTimes), kRepetitions);
  return 0;
}
