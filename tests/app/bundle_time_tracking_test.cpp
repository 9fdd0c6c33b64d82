// Time tracking in the real bundle: the menu's Time Report opens the
// report dialog, which lists the store's tasks and reports their time.
// Clicks and keys go through the X server, what the windows show is read
// from the accessibility bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"
#include "support/zone_override.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BundleTimeTrackingTest : public test::BundleTest {};

TEST_F(BundleTimeTrackingTest, TheTimeReportOfTheMenuReportsTheStoresTime) {
  test::freshConfigDir();
  const fs::path file = test::scratchDir() / "time.qiv";
  test::makeEmptyDatabase(file);

  // The first start makes the schema; the task and its hour are written
  // in between, as another program would (the store locks its open file).
  ASSERT_TRUE(test::makeTablesByAFirstStart(x_, file));
  // The hour before last, in this year: the bundle keeps the test's zone,
  // in which it is noon.
  test::ZoneOverride zone(test::zoneWhereItIsNoonNow().c_str());
  test::sqlite3(
      file,
      "INSERT INTO tasks (world_id, title, timestamp) VALUES "
      "('11111111-1111-4111-8111-111111111111', 'Bundle task', '2024-01-01T00:00:00.000000Z');"
      "INSERT INTO timeline (task_id, world_id, start_time, end_time, timestamp) SELECT id, "
      "'22222222-2222-4222-8222-222222222222', strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-2 hours'), "
      "strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-1 hours'), '2024-01-01T00:00:00.000000Z' FROM tasks;");
  ASSERT_EQ(test::sqlite3(file, "SELECT count(*) FROM timeline;"), "1\n");

  Qiv qiv({file.string()});
  std::optional<Window> window = x_.waitForWindowTitled(qiv.pid(), "Qiv \u2014 time.qiv", kOpenTimeout);
  ASSERT_TRUE(window);
  test::focusWindow(*window);
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Tools", "menu"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Time Report...", "menu item"));
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Time Report", kOpenTimeout));
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Select one or more tasks to generate a report.", "label"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "This year", "push button"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Bundle task", "check box"));
  // The accessibility bus folds the summary's runs of blanks into one.
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Total: 1h \u2022 1 record", "label")) << test::describeShown(qiv.pid());
  test::pressKey("Escape");
  ASSERT_TRUE(test::waitFor([&] { return !test::showsWindowTitled(x_, qiv.pid(), "Time Report"); }));

  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);
}

}  // namespace
}  // namespace qiv::test
