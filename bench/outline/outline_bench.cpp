// The outline on a 100k-task file, each figure against a baseline measured
// in the same run:
//   - TaskTreeController::loadTree against a raw select of the same rows;
//   - expanding a node with 10k children, until the next frame is drawn,
//     against a plain redraw of the same window (and as a share of the
//     100 ms a frame may take);
//   - the resident memory of the bundle with the file open and the outline
//     shown, against the same program with an empty file (and the
//     difference as a share of a 100 MB budget);
//   - the longest turn of the main loop during a reload with the outline
//     shown, as a share of the 50 ms a turn may take.
// Runs in a fresh HOME; without an X server it runs itself again under
// xvfb-run, and without a D-Bus session under dbus-run-session.
#include <glib.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/task_tree/task_tree_view.h"
#include "outline/big_outline.h"
#include "support/desktop_session.h"

// Last: Xlib's macros (Status, None, Bool) break the gtkmm headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 5;
using qiv::bench::kWideChildren;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double rawSelect(const fs::path& file, std::size_t expected) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto start = Clock::now();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, parent_id, title, flags, world_id, order_id FROM tasks WHERE removed = 0 "
                     "ORDER BY order_id ASC, id ASC",
                     -1, &select, nullptr);
  std::vector<QivDatabase::TaskOutlineRow> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    QivDatabase::TaskOutlineRow row;
    row.id = sqlite3_column_int64(select, 0);
    if (sqlite3_column_type(select, 1) != SQLITE_NULL) row.parentId = sqlite3_column_int64(select, 1);
    row.title.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                     static_cast<std::size_t>(sqlite3_column_bytes(select, 2)));
    row.flags = sqlite3_column_int64(select, 3);
    row.worldId.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 4)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select, 4)));
    row.orderId = sqlite3_column_int64(select, 5);
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(select);
  const double t = seconds(Clock::now() - start);
  sqlite3_close(db);
  if (rows.size() != expected) {
    std::fprintf(stderr, "outline_bench: raw select read %zu rows, expected %zu\n", rows.size(), expected);
    std::exit(1);
  }
  return t;
}

// Runs `task` to its end on the default main context.
void runToEnd(qiv::Task<void> task) {
  bool done = false;
  auto wrap = [](qiv::Task<void> inner, bool& flag) -> qiv::Task<void> {
    co_await std::move(inner);
    flag = true;
  };
  qiv::Task<void> whole = wrap(std::move(task), done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

double loadTree(qiv::TaskTreeController& controller, std::size_t expectedRoots) {
  const auto start = Clock::now();
  runToEnd(controller.loadTree());
  const double t = seconds(Clock::now() - start);
  if (controller.roots().size() != expectedRoots) {
    std::fprintf(stderr, "outline_bench: the tree has %zu roots, expected %zu\n", controller.roots().size(),
                 expectedRoots);
    std::exit(1);
  }
  return t;
}

// The longest single turn of the main loop while `task` runs to its end and
// until `settled` holds.
double longestTurn(qiv::Task<void> task, const std::function<bool()>& settled) {
  bool done = false;
  auto wrap = [](qiv::Task<void> inner, bool& flag) -> qiv::Task<void> {
    co_await std::move(inner);
    flag = true;
  };
  auto start = Clock::now();
  qiv::Task<void> whole = wrap(std::move(task), done);
  double longest = seconds(Clock::now() - start);
  while (!done || !settled()) {
    start = Clock::now();
    g_main_context_iteration(nullptr, TRUE);
    longest = std::max(longest, seconds(Clock::now() - start));
  }
  // What is left to do: drawing the new rows, freeing the old tree.
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    start = Clock::now();
    if (g_main_context_iteration(nullptr, FALSE)) longest = std::max(longest, seconds(Clock::now() - start));
    else g_usleep(1000);
  }
  return longest;
}

// Seconds from `change` until the window's next frame has been painted.
double timeToNextFrame(Gtk::Window& window, const std::function<void()>& change) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  bool painted = false;
  const gulong handler = g_signal_connect(clock, "after-paint",
                                          G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                                            *static_cast<bool*>(flag) = true;
                                          }),
                                          &painted);
  const auto start = Clock::now();
  change();
  while (!painted) g_main_context_iteration(nullptr, TRUE);
  const double t = seconds(Clock::now() - start);
  g_signal_handler_disconnect(clock, handler);
  return t;
}

void settle(std::chrono::milliseconds pause) {
  const auto end = Clock::now() + pause;
  while (Clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

std::optional<long> windowPid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &items, &remaining, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The resident memory of the bundle showing `file`, once it mapped its
// window and its memory stopped growing; -1 when it did not show.
long bundleResidentKiB(Display* display, const fs::path& file) {
  XSync(display, True);
  const std::string program = std::string(QIV_BUNDLE_DIR) + "/qiv";
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  bool mapped = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!mapped && Clock::now() < deadline) {
    while (!mapped && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect &&
          windowPid(display, event.xmap.window) == static_cast<long>(pid)) {
        mapped = true;
      }
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    if (!mapped) poll(&fd, 1, 50);
  }
  long resident = -1;
  if (mapped) {
    // Loaded and drawn: the size holds still for two seconds.
    long last = residentKiB(pid);
    int steady = 0;
    while (steady < 8 && Clock::now() < deadline) {
      usleep(250000);
      const long now = residentKiB(pid);
      steady = std::abs(now - last) * 200 < last ? steady + 1 : 0;
      last = now;
    }
    resident = last;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return resident;
}

}  // namespace

int main(int argc, char** argv) {
  qiv::bench::ensureDesktopSession(argv);
  setenv("NO_AT_BRIDGE", "1", 0);
  const int count = argc > 1 ? std::max(kWideChildren + 1, std::atoi(argv[1])) : 100000;

  char dirTemplate[] = "/tmp/qiv-bench-outline-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dirTemplate;
  const fs::path home = dir / "home";
  fs::create_directories(home / "Documents");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);

  const fs::path big = dir / "outline.qiv", empty = dir / "empty.qiv";
  std::int64_t wide = 0;
  {
    auto db = QivDatabase::fromPath(empty.string(), std::nullopt);
    if (!db->verifyAccess()) return 1;
  }
  auto db = QivDatabase::fromPath(big.string(), std::nullopt);
  if (!db->verifyAccess()) return 1;
  wide = qiv::bench::makeOutline(*db, count);
  const std::size_t rows = db->getTaskOutline().size();
  const std::size_t roots = db->getTopLevelTasks().size();

  // 1. Loading. The store holds its file exclusively, so the raw reads run
  // while it is closed.
  db.reset();
  std::vector<double> raw, load;
  for (int round = 0; round < kRounds; ++round) raw.push_back(rawSelect(big, rows));
  db = QivDatabase::fromPath(big.string(), std::nullopt);
  if (!db->verifyAccess()) return 1;
  auto controller = std::make_shared<qiv::TaskTreeController>(*db);
  for (int round = 0; round < kRounds; ++round) {
    load.push_back(loadTree(*controller, roots));
    settle(std::chrono::milliseconds(500));  // the replaced tree is freed after the load
  }

  // 2. Expanding the node with 10k children in a shown outline.
  Gtk::Main kit(argc, argv);
  qiv::ProviderContainer container;
  container.overrideWith(qiv::preferencesStoreProvider, std::shared_ptr<qiv::PreferencesStore>(
                                                             std::make_shared<qiv::JsonPreferencesStore>(
                                                                 (dir / "preferences.json").string())));
  while (!container.read(qiv::settingsProvider).isLoaded()) g_main_context_iteration(nullptr, TRUE);
  std::vector<double> redraw, expand, reloadTurn;
  {
    Gtk::Window window;
    window.set_default_size(1280, 720);
    Gtk::ScrolledWindow scroller;
    qiv::TaskTreeView view(container, controller);
    scroller.add(view);
    window.add(scroller);
    window.show_all();
    settle(std::chrono::milliseconds(1000));
    for (int round = 0; round < kRounds; ++round) {
      redraw.push_back(timeToNextFrame(window, [&] { view.queue_draw(); }));
      settle(std::chrono::milliseconds(100));
      expand.push_back(timeToNextFrame(window, [&] { controller->toggleExpanded(wide); }));
      settle(std::chrono::milliseconds(100));
      controller->toggleExpanded(wide);
      settle(std::chrono::milliseconds(200));
      reloadTurn.push_back(
          longestTurn(controller->loadTree(), [&] { return !view.modelForTesting().rebuilding(); }));
      settle(std::chrono::milliseconds(200));
    }
    window.remove();
  }
  controller.reset();
  db.reset();

  // 3. The bundle's memory with the big file shown, against an empty file.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "outline_bench: cannot open the X display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  const long emptyKiB = bundleResidentKiB(display, empty);
  const long bigKiB = bundleResidentKiB(display, big);
  XCloseDisplay(display);
  fs::remove_all(dir);
  if (emptyKiB <= 0 || bigKiB <= 0) {
    std::fprintf(stderr, "outline_bench: the bundle did not show its window\n");
    return 1;
  }

  std::printf("bench_outline: %zu tasks (one node with %d children), medians of %d rounds\n", rows, kWideChildren,
              kRounds);
  std::printf("  loadTree / raw select of the same rows: %.2fx (goal <= 2x)\n", median(load) / median(raw));
  std::printf("  expand 10k children, time to next frame / plain redraw: %.2fx; share of a 100 ms frame: %.2f\n",
              median(expand) / median(redraw), median(expand) / 0.1);
  std::printf("  reload with the outline shown, longest main-loop turn / 50 ms budget: %.2f\n",
              median(reloadTurn) / 0.05);
  std::printf("  bundle resident memory, 100k file / empty file: %.2fx; difference / 100 MB budget: %.2f\n",
              static_cast<double>(bigKiB) / static_cast<double>(emptyKiB),
              static_cast<double>(bigKiB - emptyKiB) / (100.0 * 1024.0));
  return 0;
}
