// A stranger on the network against the real bundle with its Sync P2P
// dialog open, in a network namespace that has only a loopback interface
// (so the discovery port and the flood meet nobody else): requests on
// connections of their own that it closes, a body declared at 400 MB, and
// 150 forged discovery probes. The bundle's descriptors and memory stay
// flat, it stays up, and the dialog keeps its size with its buttons in
// reach.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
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
using test::waitFor;

constexpr const char* kPassword = "correct horse";
constexpr const char* kAccount = "stranger-test";
constexpr auto kOpenTimeout = 120s;

int descriptorsOf(GPid pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

// Resident memory in KiB.
long residentKib(GPid pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

nlohmann::json client(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/misbehaving_http_clients.py"});
  const std::string out = test::run(args);
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(BundlePeerStrangerTest, AFloodOfRequestsABodyOf400MbAnd150ForgedProbesLeaveTheBundleAndItsDialogAsTheyWere) {
  if (const char* netns = std::getenv("QIV_NETNS"); !netns || std::string(netns) != "1") {
    GTEST_SKIP() << "No network namespace could be made here (unshare -n needs root or user namespaces); this test "
                    "floods fixed ports and runs only inside one.";
  }
  // The descriptor limit of a desktop session: a leak of one per request
  // used to run the bundle out of them, and GTK then aborted it.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
  setrlimit(RLIMIT_NOFILE, &limit);

  AccessibilityBus bus;
  ASSERT_TRUE(bus.ready()) << "no accessibility bus";
  XServer x;
  ASSERT_NE(x.display(), nullptr);
  const fs::path scratch = std::getenv("QIV_TEST_SCRATCH");
  const BundleHome home(scratch / "desk");
  const test::LanDevice desk{"1a6f0c3e-5b2d-4e8f-9a71-0c3d2e1f4a5b", "Desk", "desk.qiv", "Written on the desk"};
  ASSERT_NO_FATAL_FAILURE(desk.prepare(home, kAccount, kPassword));
  const fs::path file = desk.path(home);

  Qiv qiv({file.string()}, home);
  std::optional<Window> window = test::unlockWithPassword(x, qiv.pid(), kPassword, "Qiv \u2014 desk.qiv", kOpenTimeout);
  ASSERT_TRUE(window);
  ASSERT_TRUE(test::waitForAccessible(qiv.pid(), "File", "menu", kOpenTimeout));
  test::focusWindow(*window);
  test::pressKey("shift+F5");
  std::optional<Window> dialog = x.waitForWindowTitled(qiv.pid(), "Sync P2P", kOpenTimeout);
  ASSERT_TRUE(dialog) << describeShown(qiv.pid());
  ASSERT_TRUE(test::waitForAccessible(qiv.pid(), "Looking for devices on this network...", "label", kOpenTimeout))
      << describeShown(qiv.pid());
  const int port = test::peerServerPort(qiv.pid());
  ASSERT_GT(port, 0) << test::run({"ss", "-Htlnp"});
  const std::string portText = std::to_string(port);
  const std::pair<int, int> dialogSize = x.size(*dialog);

  // 1,100 unauthenticated requests, each on its own connection, closed by
  // the client once answered: more than the descriptors the bundle has.
  const int descriptorsBefore = descriptorsOf(qiv.pid());
  const nlohmann::json flood = client({"flood", "127.0.0.1", portText, "1100", "GET", "/peer/v2/vector"});
  ASSERT_TRUE(flood.is_object());
  EXPECT_EQ(flood["statuses"]["401"], 1100) << flood;
  EXPECT_TRUE(waitFor([&] { return descriptorsOf(qiv.pid()) <= descriptorsBefore + 16; }, 20s))
      << descriptorsOf(qiv.pid()) - descriptorsBefore << " more descriptors";
  ASSERT_FALSE(qiv.status()) << "the bundle ended";

  // A body declared at 400 MB, sent for as long as the bundle reads it.
  const long residentBefore = residentKib(qiv.pid());
  const nlohmann::json declared =
      client({"declared-send", "127.0.0.1", portText, "POST", "/peer/v2/auth/start", "400000000"});
  ASSERT_TRUE(declared.is_object());
  EXPECT_EQ(declared["status"], 400) << declared;
  EXPECT_LT(declared["sent"].get<std::int64_t>(), 64 << 20) << "the bundle read on: " << declared;
  EXPECT_LT(residentKib(qiv.pid()) - residentBefore, 64 * 1024) << "KiB grown; before " << residentBefore;
  ASSERT_FALSE(qiv.status()) << "the bundle ended";

  // 150 devices that do not exist, each announced twice, and one without a
  // device id. Each is tried and fails; "Sync Again" comes back once none
  // is syncing any more.
  const std::string forged = test::run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/forge_many_probes.py", kPassword,
                                        kAccount, "127.0.0.1", "46630", "150"});
  const nlohmann::json probes = nlohmann::json::parse(forged, nullptr, false);
  ASSERT_TRUE(probes.is_object()) << forged;
  EXPECT_TRUE(waitFor(
      [&] {
        int failed = 0;
        bool again = false;
        for (const Accessible& object : accessibleTree(qiv.pid())) {
          if (object.name.starts_with("Failed \u2014 ")) ++failed;
          if (object.role == "push button" && object.name == "Sync Again" && object.enabled) again = true;
        }
        return failed > 0 && again;
      },
      kOpenTimeout))
      << describeShown(qiv.pid());
  // The rows scroll: the dialog is as high as before give or take the list,
  // and both buttons lie inside it and on the screen.
  const std::pair<int, int> grown = x.size(*dialog);
  EXPECT_LT(grown.second, dialogSize.second + 400) << "the dialog grew from " << dialogSize.second;
  std::optional<Accessible> close;
  for (const Accessible& object : accessibleTree(qiv.pid())) {
    EXPECT_NE(object.name, " (127.0.0.1)") << "a row for a device without an id";
    if (object.role == "push button" && object.name == "Close" && object.width > 0) close = object;
  }
  ASSERT_TRUE(close) << describeShown(qiv.pid());
  EXPECT_LE(close->y + close->height, 1080) << "the Close button lies off the screen";
  test::clickAt(close->centreX(), close->centreY());
  EXPECT_TRUE(waitFor([&] { return !x.viewable(*dialog); })) << describeShown(qiv.pid());
  const int descriptorsAfter = descriptorsOf(qiv.pid());
  EXPECT_LE(descriptorsAfter, descriptorsBefore + 16);
  std::cout << "descriptors " << descriptorsBefore << " -> " << descriptorsAfter << ", resident KiB "
            << residentBefore << " -> " << residentKib(qiv.pid()) << ", dialog height " << dialogSize.second << " -> "
            << grown.second << "\n";

  // The task made with the file waits to be synced: quitting asks first.
  x.requestClose(*window);
  std::optional<Accessible> dontSync = test::waitForAccessible(qiv.pid(), "Don't sync", "push button", kOpenTimeout);
  ASSERT_TRUE(dontSync) << describeShown(qiv.pid());
  test::clickAt(dontSync->centreX(), dontSync->centreY());
  const std::optional<int> exit = qiv.waitForExit(kOpenTimeout);
  EXPECT_EQ(exit, 0);
  if (!exit) {
    std::cout << describeShown(qiv.pid())
              << test::run({"gdb", "-p", std::to_string(qiv.pid()), "-batch", "-ex", "thread apply all bt 30"});
  }
}

}  // namespace
}  // namespace qiv
