// The gtest fixture of the tests that drive the real bundle: the
// accessibility bus for the whole suite, the X server for each test, and
// the ways into and out of the main window they all take. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"

namespace qiv::test {

// Opening a file the first time migrates it, and a keyed one derives its
// key: slow under the sanitisers on a loaded machine.
constexpr std::chrono::milliseconds kOpenTimeout{120000};

class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new AccessibilityBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  // A suite's own SetUp calls this first and returns on a fatal failure.
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    ASSERT_TRUE(bus_->ready()) << "no accessibility bus";
  }

  static inline AccessibilityBus* bus_ = nullptr;
  XServer x_;
};

// The title of the main window open on `file`.
inline std::string mainWindowTitle(const std::filesystem::path& file) {
  return "Qiv \u2014 " + file.filename().string();
}

// The main window of `pid` open on `file`, once it and its File menu show
// (the menu bar is the last the window builds), with the password prompt
// answered first for a keyed file; none when either never came.
inline std::optional<Window> waitForMainWindow(XServer& x, GPid pid, const std::filesystem::path& file,
                                               const std::optional<std::string>& password = std::nullopt) {
  std::optional<Window> window = password
                                     ? unlockWithPassword(x, pid, *password, mainWindowTitle(file), kOpenTimeout)
                                     : x.waitForWindowTitled(pid, mainWindowTitle(file), kOpenTimeout);
  if (!window || !waitForAccessible(pid, "File", "menu", kOpenTimeout)) return std::nullopt;
  return window;
}

// Starts the bundle on `file` into `qiv`, answers the password prompt of a
// keyed file with `password`, and gives its main window the keyboard; 0
// when the window never came.
inline Window startOn(XServer& x, std::optional<Qiv>& qiv, const std::filesystem::path& file,
                      const std::optional<std::string>& password = std::nullopt) {
  qiv.emplace(std::vector<std::string>{file.string()});
  std::optional<Window> window = waitForMainWindow(x, qiv->pid(), file, password);
  EXPECT_TRUE(window) << "no main window titled " << mainWindowTitle(file);
  if (!window) return 0;
  focusWindow(*window);
  return *window;
}

// Quits with Ctrl+Q from `window`, as a user does, and expects a normal end.
inline void quitWithCtrlQ(Qiv& qiv, Window window) {
  focusWindow(window);
  pressKey("ctrl+q");
  EXPECT_EQ(qiv.waitForExit(), 0);
}
inline void quitWithCtrlQ(std::optional<Qiv>& qiv, Window window) {
  quitWithCtrlQ(*qiv, window);
  qiv.reset();
}

// Starts the bundle once on `file` and closes its window, so that the file
// holds the program's tables for the test to write rows into (the store
// locks the file while the program runs); false when the window never
// came or the program did not end normally.
inline bool makeTablesByAFirstStart(XServer& x, const std::filesystem::path& file) {
  Qiv first({file.string()});
  std::optional<Window> shown = x.waitForWindowTitled(first.pid(), mainWindowTitle(file), kOpenTimeout);
  if (!shown) return false;
  x.requestClose(*shown);
  return first.waitForExit() == 0;
}

// Whether `pid` shows a window titled `title`.
inline bool showsWindowTitled(XServer& x, GPid pid, const std::string& title) {
  for (Window window : x.shownWindowsOf(pid)) {
    if (x.titleOf(window) == title) return true;
  }
  return false;
}

// Closes the shown dialog of `pid` titled `title` with Escape, as a user
// does, and waits until it has gone; false when none showed or it stayed.
inline bool closeWithEscape(XServer& x, GPid pid, const std::string& title,
                            std::chrono::milliseconds timeout = kBundleTimeout) {
  std::optional<Window> dialog = x.waitForWindowTitled(pid, title, timeout);
  if (!dialog) return false;
  focusWindow(*dialog);
  pressKey("Escape");
  return waitFor([&] { return !showsWindowTitled(x, pid, title); });
}

// Clicks `at` where it was read, `dx` right of its centre. What the click
// does lands before any key pressed after it: the X server keeps the order.
inline void clickShown(const Accessible& at, int dx = 0) {
  run({"xdotool", "mousemove", std::to_string(at.centreX() + dx), std::to_string(at.centreY()), "click", "1"});
}

// Selects the outline row titled `title` with a click on its text, and
// waits until the status bar shows it selected.
inline void clickRow(GPid pid, const std::string& title) {
  std::optional<Accessible> row;
  ASSERT_TRUE(waitFor([&] { return (row = largestAccessible(pid, "table cell", title)).has_value(); })) << title;
  clickShown(*row, 40);
  ASSERT_TRUE(waitForAccessible(pid, title, "label")) << "the status bar never showed " << title << " selected";
}

// The process whose window has the keyboard focus; 0 when none.
inline GPid focusedProcess() {
  const std::string pid = run({"xdotool", "getwindowfocus", "getwindowpid"});
  return pid.empty() || pid[0] < '0' || pid[0] > '9' ? 0 : static_cast<GPid>(std::stol(pid));
}

// Adds a task titled `title` below the selection with Ctrl+N, typing the
// title at once as a user does (the program holds what is typed until the
// rename field opens), and waits until the outline of process `pid` shows
// its row.
inline void addTaskByKeys(GPid pid, const std::string& title) {
  pressKey("ctrl+n");
  typeText(title);
  pressKey("Return");
  EXPECT_TRUE(waitFor([&] { return largestAccessible(pid, "table cell", title).has_value(); }))
      << "no row " << title << " after Ctrl+N; shown:" << describeShown(pid);
}

// The same in the process whose window has the keyboard focus (a window
// manager's focus; without one, name the process).
inline void addTaskByKeys(const std::string& title) { addTaskByKeys(focusedProcess(), title); }

}  // namespace qiv::test
