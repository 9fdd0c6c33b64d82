// A device of the same account that answers the real bundle's exchange with
// what no reader should take: a vector nested 100,000 levels deep, a
// changes answer that holds a valid packet beside such nesting, and the
// same changes answer cut off halfway. In a network namespace with only a
// loopback interface, so its discovery datagrams meet no other device. The
// bundle shows each failure in its Sync P2P dialog, applies nothing (read
// with the sqlcipher tool), and Ctrl+N makes a task afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"
#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_sync_fixture.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Accessible;
using test::AccessibilityBus;
using test::BundleHome;
using test::Qiv;
using test::XServer;
using test::accessibleTree;
using test::describeShown;
using test::showsCell;
using test::waitFor;

constexpr const char* kPassword = "correct horse";
constexpr const char* kAccount = "hostile-test";
constexpr auto kOpenTimeout = 120s;

// The status text of the dialog's failed row, if one shows.
std::optional<std::string> failedRow(GPid pid) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.width > 0 && object.name.starts_with("Failed \u2014 ")) return object.name;
  }
  return std::nullopt;
}

TEST(BundlePeerHostileTest, DeepAndCutOffPeerAnswersAreRefusedWithTheirErrorsAndNothingIsApplied) {
  if (const char* netns = std::getenv("QIV_NETNS"); !netns || std::string(netns) != "1") {
    GTEST_SKIP() << "No network namespace could be made here (unshare -n needs root or user namespaces); this test "
                    "takes the discovery port and runs only inside one.";
  }
  AccessibilityBus bus;
  ASSERT_TRUE(bus.ready()) << "no accessibility bus";
  XServer x;
  ASSERT_NE(x.display(), nullptr);
  const fs::path scratch = std::getenv("QIV_TEST_SCRATCH");
  const BundleHome home(scratch / "desk");
  const test::LanDevice desk{"5c2e8a10-3f4b-4d6e-8a9b-1c2d3e4f5a6b", "Desk", "desk.qiv", "Written on the desk"};
  ASSERT_NO_FATAL_FAILURE(desk.prepare(home, kAccount, kPassword));
  const fs::path file = desk.path(home);

  Qiv qiv({file.string()}, home);
  std::optional<Window> window = test::unlockWithPassword(x, qiv.pid(), kPassword, "Qiv \u2014 desk.qiv", kOpenTimeout);
  ASSERT_TRUE(window);
  ASSERT_TRUE(test::waitForAccessible(qiv.pid(), "File", "menu", kOpenTimeout));
  struct Case {
    const char* answer;
    const char* device;
    const char* expectedError;  // a part of the failed row's text
    const char* lastRequest;
  };
  const Case cases[] = {
      {"deep-vector", "0b6f3c1e-2d4a-4e5f-8a7b-9c0d1e2f3a01", "Peer answer to vector is not a JSON object",
       "GET /peer/v2/vector"},
      {"deep-changes", "0b6f3c1e-2d4a-4e5f-8a7b-9c0d1e2f3a02", "Peer answer to changes is not a JSON object",
       "GET /peer/v2/changes"},
      {"cut-changes", "0b6f3c1e-2d4a-4e5f-8a7b-9c0d1e2f3a03", "", "GET /peer/v2/changes"},
  };
  // A dialog of its own for each, so that its one row shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    test::focusWindow(*window);
    test::pressKey("shift+F5");
    std::optional<Window> dialog = x.waitForWindowTitled(qiv.pid(), "Sync P2P", kOpenTimeout);
    ASSERT_TRUE(dialog) << describeShown(qiv.pid());
    ASSERT_TRUE(test::waitForAccessible(qiv.pid(), "Looking for devices on this network...", "label", kOpenTimeout))
        << describeShown(qiv.pid());
    const std::string out = test::run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/hostile_peer.py", kPassword,
                                       kAccount, c.device, c.answer, "127.0.0.1", "46630", "90"});
    const nlohmann::json served = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(served.is_object()) << out;
    EXPECT_TRUE(served["hostile_sent"].get<bool>()) << "the bundle never asked for the answer: " << out;
    ASSERT_FALSE(served["requests"].empty()) << out;
    EXPECT_EQ(served["requests"].back(), c.lastRequest) << out;
    std::optional<std::string> row;
    EXPECT_TRUE(waitFor(
        [&] {
          row = failedRow(qiv.pid());
          return row && row->find(c.expectedError) != std::string::npos;
        },
        kOpenTimeout))
        << describeShown(qiv.pid());
    std::cout << c.answer << ": " << row.value_or("no failed row") << "\n";
    ASSERT_FALSE(qiv.status()) << "the bundle ended";
    x.requestClose(*dialog);
    EXPECT_TRUE(waitFor([&] { return !x.viewable(*dialog); })) << describeShown(qiv.pid());
  }

  // The window takes a new task with Ctrl+N.
  test::focusWindow(*window);
  ASSERT_TRUE(waitFor([&] { return showsCell(qiv.pid(), "Written on the desk"); })) << describeShown(qiv.pid());
  const std::optional<Accessible> row = test::waitForAccessible(qiv.pid(), "Written on the desk", "table cell");
  ASSERT_TRUE(row);
  test::clickAt(row->centreX(), row->centreY());
  test::pressKey("ctrl+n");
  test::typeText("After the hostile peer");
  test::pressKey("Return");
  EXPECT_TRUE(waitFor([&] { return showsCell(qiv.pid(), "After the hostile peer"); })) << describeShown(qiv.pid());
  EXPECT_FALSE(showsCell(qiv.pid(), "From the hostile peer"));

  x.requestClose(*window);
  std::optional<Accessible> dontSync = test::waitForAccessible(qiv.pid(), "Don't sync", "push button", kOpenTimeout);
  ASSERT_TRUE(dontSync) << describeShown(qiv.pid());
  test::clickAt(dontSync->centreX(), dontSync->centreY());
  EXPECT_EQ(qiv.waitForExit(kOpenTimeout), 0);
  EXPECT_EQ(test::sqlcipher(file, "SELECT title FROM tasks WHERE removed = 0 ORDER BY title;", kPassword),
            "After the hostile peer\nWritten on the desk\n");
  EXPECT_EQ(test::sqlcipher(file, "SELECT count(*) FROM sync_packets WHERE origin_device_id LIKE '0b6f3c1e-%';",
                            kPassword),
            "0\n");
}

}  // namespace
}  // namespace qiv
