// Reading what another process's windows show, as a screen reader does:
// through the accessibility bus (AT-SPI), by atspi_tree.py. Used with
// bundle_process.h to find what to click and to read texts. Header-only.
#pragma once

#include <glib.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bundle_process.h"

namespace qiv::test {

// The accessibility bus of the test's session, started for as long as the
// object lives. Programs started after it join it: run-test.sh keeps GTK off
// the bus by default.
class AccessibilityBus {
 public:
  AccessibilityBus() {
    g_unsetenv("NO_AT_BRIDGE");
    launcher_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // The address goes to every program started later through the
    // environment, which GTK and the reader look at first: the X root
    // window's copy is shared by all tests that run on one display.
    ready_ = waitFor(
        [] {
          std::string reply = run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                   "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
          std::size_t start = reply.find("unix:");
          if (start == std::string::npos) return false;
          std::size_t end = reply.find_first_of(" \n", start);
          g_setenv("AT_SPI_BUS_ADDRESS", reply.substr(start, end - start).c_str(), TRUE);
          return true;
        },
        std::chrono::milliseconds(10000));
  }
  // The launcher leaves its bus running when killed; a bus left behind
  // would keep the test runner's output open, and the runner waiting.
  ~AccessibilityBus() {
    if (launcher_->pid() == 0) return;
    const std::string pid = std::to_string(launcher_->pid());
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    std::vector<pid_t> bus;
    for (pid_t child = 0; children >> child;) bus.push_back(child);
    for (pid_t child : bus) kill(child, SIGTERM);
    kill(launcher_->pid(), SIGTERM);
    launcher_->waitForExit(std::chrono::milliseconds(5000));
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<ChildProcess> launcher_;
  bool ready_ = false;
};

// One object a window shows, with its place on the screen.
struct Accessible {
  int depth = 0;
  std::string role;  // AT-SPI role name: "push button", "label", "password text", "menu item", ...
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool enabled = false;
  bool focused = false;  // holds the keyboard focus
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// Every showing object of the showing windows of `pid`, depth first.
inline std::vector<Accessible> accessibleTree(GPid pid) {
  std::vector<Accessible> tree;
  std::istringstream lines(run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/atspi_tree.py", std::to_string(pid)}));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() != 9) continue;
    tree.push_back(Accessible{std::stoi(fields[0]), fields[1], fields[2], std::stoi(fields[3]), std::stoi(fields[4]),
                              std::stoi(fields[5]), std::stoi(fields[6]), fields[7] == "1", fields[8] == "1"});
  }
  return tree;
}

// The first showing object of `pid` named `name` (and of `role`, unless
// empty), once there is one on the screen with a size.
inline std::optional<Accessible> waitForAccessible(GPid pid, const std::string& name, const std::string& role = {},
                                                   std::chrono::milliseconds timeout = kBundleTimeout) {
  std::optional<Accessible> found;
  waitFor(
      [&] {
        for (const Accessible& object : accessibleTree(pid)) {
          if (object.name == name && (role.empty() || object.role == role) && object.width > 0) {
            found = object;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Until `pid` shows no object of `role` (named `name`, unless empty): a menu
// or a dialog has closed. False when one still shows after `timeout`.
inline bool waitUntilNoneShown(GPid pid, const std::string& role, const std::string& name = {},
                               std::chrono::milliseconds timeout = kBundleTimeout) {
  return waitFor(
      [&] {
        for (const Accessible& object : accessibleTree(pid)) {
          if (object.role == role && (name.empty() || object.name == name) && object.width > 0) return false;
        }
        return true;
      },
      timeout);
}

// The largest showing object of `pid` of `role` (and named `name`, unless
// empty), as it is now: the editor among a window's text fields, a row's
// cell rather than its status-bar echo.
// Whether `pid` shows a table cell titled `title` (a row of the outline).
inline bool showsCell(GPid pid, const std::string& title) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.role == "table cell" && object.name == title && object.width > 0) return true;
  }
  return false;
}

inline std::optional<Accessible> largestAccessible(GPid pid, const std::string& role, const std::string& name = {}) {
  std::optional<Accessible> best;
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.role != role || object.width <= 0 || (!name.empty() && object.name != name)) continue;
    if (!best || object.width * object.height > best->width * best->height) best = object;
  }
  return best;
}

// Clicks the middle of what `pid` shows as `name`, once it takes clicks;
// false when it never did.
inline bool clickAccessible(GPid pid, const std::string& name, const std::string& role = {}) {
  std::optional<Accessible> target;
  waitFor([&] {
    target = waitForAccessible(pid, name, role);
    return target && target->enabled;
  });
  if (!target || !target->enabled) return false;
  clickAt(target->centreX(), target->centreY());
  return true;
}

}  // namespace qiv::test
