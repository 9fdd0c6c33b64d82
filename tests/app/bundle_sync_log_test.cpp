// The sync log in the real bundle: the Tools menu opens it over journal
// rows written into the file before the start; Copy as JSON reaches the
// clipboard, Clear empties the journal after its confirmation. Clicks go
// through the X server, what the windows show is read from the
// accessibility bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Follows two seeded runs with three events through the log window, the clipboard and the
// clearing, then checks the database file itself. An earlier start of the program creates the
// tables, so rows can be inserted before the process under test opens the file. The order matters:
// the export needs the rows that the clearing removes, and the final counts are taken once the
// process has ended.
class BundleSyncLogTest : public test::BundleTest {};

TEST_F(BundleSyncLogTest, TheMenusSyncLogShowsCopiesAndClearsTheJournal) {
  test::freshConfigDir();
  const fs::path file = test::freshDatabase("synclog.qiv");
  ASSERT_TRUE(test::makeTablesByAFirstStart(x_, file));
  // The events refer to runs 1 and 2, the ids that the two rows receive in insertion order in an
  // empty table.
  test::sqlite3(
      file,
      "INSERT INTO sync_log_runs (started_at, finished_at, trigger, remote, device_id, outcome, counts_json) VALUES "
      "('2024-03-05T07:08:09.000000Z', '2024-03-05T07:08:10.000000Z', 'relay', 'https://relay', 'dev-a', 'ok', "
      "'{\"packet-stored\":2,\"warnings\":1}'),"
      "('2024-03-06T07:08:09.000000Z', '2024-03-06T07:08:10.000000Z', 'lan', 'Laptop', 'dev-a', 'failed', '{}');"
      "INSERT INTO sync_log_events (run_id, seq, at, level, kind, direction, message) VALUES "
      "(1, 1, '2024-03-05T07:08:09.500000Z', 0, 'packet-stored', 'in', 'stored'),"
      "(1, 2, '2024-03-05T07:08:09.600000Z', 1, 'lww-skip', 'in', 'local is newer'),"
      "(2, 1, '2024-03-06T07:08:09.500000Z', 2, 'exchange-failed', 'out', 'peer went away');");
  ASSERT_EQ(test::sqlite3(file, "SELECT count(*) FROM sync_log_events;"), "3\n");

  Qiv qiv({file.string()});
  std::optional<Window> window = x_.waitForWindowTitled(qiv.pid(), "Qiv \u2014 synclog.qiv", kOpenTimeout);
  ASSERT_TRUE(window);
  test::focusWindow(*window);
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Tools", "menu"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Sync Log...", "menu item"));
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Sync Log", kOpenTimeout));
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "2 recorded", "label")) << test::describeShown(qiv.pid());
  // The failed run has an empty counts object, which is what reads as "Nothing exchanged".
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "Laptop \u00b7 failed \u00b7 Nothing exchanged", "label"))
      << test::describeShown(qiv.pid());
  // The 2 comes from the run's counts_json, not from its event rows: just one packet-stored event
  // was inserted.
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "\u2193 2 \u00b7 1 warning", "label")) << test::describeShown(qiv.pid());

  // Selecting all runs makes the export cover both, 2 events from the first and 1 from the second,
  // with the run filter null.
  ASSERT_TRUE(clickAccessible(qiv.pid(), "All runs", "label"));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Copy as JSON", "push button"));
  ASSERT_TRUE(waitForAccessible(qiv.pid(), "Copied 3 events as JSON", "label")) << test::describeShown(qiv.pid());
  // The program must still be running, as an X selection is served by its owner; the timeout
  // bounds the wait for its answer. Runs come newest first, while events within a run keep their
  // seq order, so exchange-failed precedes packet-stored and lww-skip.
  EXPECT_EQ(test::run({"sh", "-c",
                       "timeout 20 xclip -o -selection clipboard | jq -c '[keys_unsorted, .filters, "
                       "[.runs[].trigger], [.events[].kind]]'"}),
            "[[\"exported_at\",\"filters\",\"runs\",\"events\"],"
            "{\"run\":null,\"level\":\"all\",\"direction\":\"all\",\"search\":\"\"},"
            "[\"lan\",\"relay\"],[\"exchange-failed\",\"packet-stored\",\"lww-skip\"]]\n");

  ASSERT_TRUE(clickAccessible(qiv.pid(), "Clear Log", "push button"));
  ASSERT_TRUE(x_.waitForWindowTitled(qiv.pid(), "Clear sync log?", kOpenTimeout));
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Clear", "push button"));
  // Waiting for the empty list ensures the clearing has shown its effect before the window is
  // closed.
  EXPECT_TRUE(waitForAccessible(qiv.pid(), "No events match.", "label")) << test::describeShown(qiv.pid());
  ASSERT_TRUE(clickAccessible(qiv.pid(), "Close", "push button"));
  ASSERT_TRUE(test::waitFor([&] { return !test::showsWindowTitled(x_, qiv.pid(), "Sync Log"); }));

  x_.requestClose(*window);
  EXPECT_EQ(qiv.waitForExit(), 0);
  EXPECT_EQ(test::sqlite3(file, "SELECT count(*) FROM sync_log_runs; SELECT count(*) FROM sync_log_events;"), "0\n0\n");
}

}  // namespace
}  // namespace qiv::test
