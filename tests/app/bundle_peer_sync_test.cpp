// Two real bundles sync with each other over loopback as two users on
// one network would: each with its own home, its own encrypted file and
// device id, the same database password and sync user name, no relay.
// Tools > Sync P2P... on both: each finds the other, they authenticate
// and exchange until both rows read "Synced"; each outline
// then shows the other's task, closing the dialogs gives the discovery
// port back, and the sqlcipher tool reads both tasks from both files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"
#include "support/accessibility_tree.h"
#include "support/accessibility_watch.h"
#include "support/bundle_fixture.h"
#include "support/bundle_sync_fixture.h"
#include "support/bundle_test.h"
#include "support/bundle_process.h"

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
using Device = test::LanDevice;
using test::waitFor;

constexpr const char* kPassword = "correct horse";

// The sync account both bundles share, one per run: two runs on one machine
// (the same device ids, the same discovery port) would otherwise find and
// sync with each other's bundles.
const std::string& accountName() {
  static const std::string name = "dana-" + std::to_string(getpid());
  return name;
}
constexpr auto kOpenTimeout = 120s;

// The discovery port is one per machine. While another process holds it,
// both bundles of this run fall back to ports of their own, where neither
// hears the other's probes and neither finds the other. Runs of this test
// take turns through a lock file; a holder that takes no turn (a run of an
// older checkout, a bundle left running) is waited for just before the
// first dialog opens.
class DiscoveryPortTurn {
 public:
  explicit DiscoveryPortTurn(std::chrono::seconds limit) {
    fd_ = open("/tmp/qiv-peer-discovery-46630.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    held_ = fd_ >= 0 && waitFor([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0 || pause(); }, limit);
  }
  ~DiscoveryPortTurn() {
    if (fd_ >= 0) close(fd_);  // and with it the lock
  }
  DiscoveryPortTurn(const DiscoveryPortTurn&) = delete;
  DiscoveryPortTurn& operator=(const DiscoveryPortTurn&) = delete;

  bool held() const { return held_; }
  // Whether the port came free within `limit`.
  static bool waitUntilFree(std::chrono::seconds limit) {
    return waitFor([] { return test::run({"ss", "-Huan", "sport", "=", ":46630"}).empty() || pause(); }, limit);
  }
  static std::string holders() { return test::run({"ss", "-Huanp", "sport", "=", ":46630"}); }

 private:
  static bool pause() {
    std::this_thread::sleep_for(500ms);
    return false;
  }

  int fd_ = -1;
  bool held_ = false;
};

bool shows(GPid pid, const std::function<bool(const std::string&)>& match) {
  for (const Accessible& object : accessibleTree(pid)) {
    if (object.width > 0 && match(object.name)) return true;
  }
  return false;
}

// Whether `pid` holds a UDP socket (ss lists the sockets of this user's
// processes).
bool holdsUdpSocket(GPid pid) {
  return test::run({"ss", "-Huanp"}).find("pid=" + std::to_string(pid) + ",") != std::string::npos;
}

// The local addresses of the TCP sockets `pid` listens on (of its UDP
// sockets with "-Huanp").
std::vector<std::string> listeningAddresses(GPid pid, const char* ssOptions = "-Htlnp") {
  std::vector<std::string> addresses;
  std::istringstream lines(test::run({"ss", ssOptions}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, received, sent, local;
    fields >> state >> received >> sent >> local;
    addresses.push_back(local);
  }
  return addresses;
}

// The port of `pid`'s discovery socket, bound on every interface.
int discoveryPort(GPid pid) {
  std::vector<int> ports;
  for (const std::string& address : listeningAddresses(pid, "-Huanp")) {
    if (address.starts_with("0.0.0.0:")) ports.push_back(std::stoi(address.substr(8)));
  }
  EXPECT_EQ(ports.size(), 1u) << test::run({"ss", "-Huanp"});
  return ports.empty() ? 0 : ports.front();
}

// The port of `pid`'s peer server.
int serverPort(GPid pid) {
  const std::vector<std::string> addresses = listeningAddresses(pid);
  EXPECT_EQ(addresses.size(), 1u);
  return addresses.empty() ? 0 : std::stoi(addresses.front().substr(addresses.front().rfind(':') + 1));
}

// A third process on the network, while both sessions run, sends each
// bundle discovery datagrams that fail one acceptance check each (another
// account's fingerprint, five fields, port 0 or 65536, bad UTF-8, an
// unknown kind, the bundle's own id), by broadcast and by unicast. None is
// answered, and neither dialog lists anyone but the real peer afterwards.
// A well-formed probe in the other's name, sent last to each, is answered:
// the forged ones did arrive, were handled before it (a datagram taken for
// a new device shows its row before the handler returns), and the forger's
// fingerprint is the account's.
void strangerForgesDiscoveryDatagrams(const fs::path& scratch, const Device& desk, GPid deskPid, const Device& laptop,
                                      GPid laptopPid) {
  const std::string stranger = "5e7a11e2-0b0b-4c0c-8d0d-0e0f10111213";
  const int deskUdp = discoveryPort(deskPid), laptopUdp = discoveryPort(laptopPid);
  const int deskHttp = serverPort(deskPid), laptopHttp = serverPort(laptopPid);
  ASSERT_EQ(deskUdp, 46630) << "the desk, first, holds the discovery port";
  ASSERT_TRUE(laptopUdp > 0 && deskHttp > 0 && laptopHttp > 0);
  const nlohmann::json spec = {
      {"targets",
       {{{"address", "127.255.255.255"}, {"port", deskUdp}, {"own_id", desk.id}},
        {{"address", "127.0.0.1"}, {"port", deskUdp}, {"own_id", desk.id}},
        {{"address", "127.0.0.1"}, {"port", laptopUdp}, {"own_id", laptop.id}}}},
      {"stranger", stranger},
      {"controls",
       {{{"address", "127.0.0.1"}, {"port", deskUdp}, {"device_id", laptop.id}, {"http_port", laptopHttp}},
        {{"address", "127.0.0.1"}, {"port", laptopUdp}, {"device_id", desk.id}, {"http_port", deskHttp}}}}};
  const fs::path specFile = scratch / "forge.json";
  std::ofstream(specFile) << spec.dump();
  const std::string out = test::run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/forge_discovery_datagrams.py",
                                     kPassword, accountName(), specFile.string()});
  const nlohmann::json result = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << out;
  EXPECT_EQ(result["sent"], 24) << out;
  EXPECT_TRUE(result["answers_to_forged"].empty()) << out;
  ASSERT_TRUE(result["control_answers"].is_array() && result["control_answers"].size() == 2) << out;
  for (const auto& [answer, id, http] : {std::tuple{result["control_answers"][0], desk.id, deskHttp},
                                         std::tuple{result["control_answers"][1], laptop.id, laptopHttp}}) {
    ASSERT_TRUE(answer.is_string()) << out;
    const std::string text = answer;
    EXPECT_TRUE(text.starts_with("QIV2A|") && text.ends_with("|" + id + "|" + std::to_string(http))) << text;
  }

  // Both answered, so a row a forged datagram made is in the dialog now:
  // shown, if not yet laid out (any size counts).
  for (const auto& [pid, peer] : {std::pair{deskPid, std::string("Laptop (127.0.0.1)")},
                                  std::pair{laptopPid, std::string("Desk (127.0.0.1)")}}) {
    std::vector<std::string> rows, statuses;
    for (const Accessible& object : accessibleTree(pid)) {
      EXPECT_EQ(object.name.find(stranger), std::string::npos) << object.name;
      if (object.name.ends_with(" (127.0.0.1)")) rows.push_back(object.name);
      if (object.width <= 0) continue;
      if (object.name.starts_with("Found") || object.name.starts_with("Syncing") ||
          object.name.starts_with("Synced") || object.name.starts_with("Failed")) {
        statuses.push_back(object.name);
      }
    }
    EXPECT_EQ(rows, std::vector<std::string>{peer}) << describeShown(pid);
    ASSERT_EQ(statuses.size(), 1u) << describeShown(pid);
    EXPECT_TRUE(statuses.front().starts_with("Synced \u2014 ")) << statuses.front();
  }
}

// Every nearby-device run in `file`'s journal was with `peerId`.
void expectRunsOnlyWith(const fs::path& file, const std::string& peerId) {
  EXPECT_EQ(test::sqlcipher(file,
                            "SELECT trigger || ' ' || coalesce(remote, '') FROM sync_log_runs WHERE trigger LIKE "
                            "'lan%' AND coalesce(remote, '') NOT LIKE 'peer " +
                                peerId + "@%';",
                            kPassword),
            "")
      << file;
}

// The status lines of the other device's row in the dialog of `pid`, as the
// accessibility events announced them, once the last is "Synced": on
// loopback "Found" lasts a few milliseconds, too short for a read of the
// tree. The dialog shows one row, the other device's, and renames its
// status line with each state.
std::vector<std::string> announcedStatuses(const test::AccessibilityWatch& watch, GPid pid) {
  std::vector<std::string> statuses;
  // The watcher may write the last event a moment after the tree showed it.
  waitFor(
      [&] {
        statuses.clear();
        for (const std::string& text : watch.seen(pid)) {
          if ((text.starts_with("Found \u2014 ") || text.starts_with("Syncing") || text.starts_with("Synced \u2014 ") ||
               text.starts_with("Failed \u2014 ")) &&
              (statuses.empty() || statuses.back() != text)) {
            statuses.push_back(text);
          }
        }
        return !statuses.empty() && statuses.back().starts_with("Synced \u2014 ");
      },
      10s);
  return statuses;
}

// Whether the status lines come in their order: "Found" only before any
// exchange, each "Syncing..." followed by "Synced", no failure. A second
// exchange may follow the first ("Synced", "Syncing...", "Synced"): when
// the first pull outlasts the other device's wait for its pull-back
// request, that device pulls by itself and asks for one more pull back.
bool statesInOrder(const std::vector<std::string>& statuses) {
  int stage = 0;
  for (const std::string& line : statuses) {
    const int next = line.starts_with("Found") ? 1 : line.starts_with("Syncing") ? 2 : line.starts_with("Synced") ? 3 : 4;
    if (next == 4 || (next < stage && !(stage == 3 && next == 2))) return false;
    stage = next;
  }
  return true;
}

// How many exchanges the status lines show as begun after the first one.
int exchangeRounds(const std::vector<std::string>& statuses) {
  int later = 0;
  for (std::size_t i = 1; i < statuses.size(); ++i) {
    if (statuses[i].starts_with("Syncing") && statuses[i - 1].starts_with("Synced")) ++later;
  }
  return later;
}

TEST(BundlePeerSyncTest, TwoBundlesFindEachOtherAndExchangeTheirTasksThroughTheSyncP2pDialog) {
  const DiscoveryPortTurn turn(240s);
  ASSERT_TRUE(turn.held()) << "another run keeps its turn at the discovery port";
  AccessibilityBus bus;
  ASSERT_TRUE(bus.ready()) << "no accessibility bus";
  XServer x;
  ASSERT_NE(x.display(), nullptr);
  const fs::path scratch = std::getenv("QIV_TEST_SCRATCH");
  // The smaller id pulls first; the other waits for its pull-back request
  // and shows the first one as found meanwhile.
  const Device desk{"1a6f0c3e-5b2d-4e8f-9a71-0c3d2e1f4a5b", "Desk", "desk.qiv", "Written on the desk"};
  const Device laptop{"9b2e4d6f-8a1c-4b3e-8d5f-7e6a5b4c3d2e", "Laptop", "laptop.qiv", "Written on the laptop"};
  const BundleHome deskHome(scratch / "desk"), laptopHome(scratch / "laptop");
  desk.prepare(deskHome, accountName(), kPassword);
  laptop.prepare(laptopHome, accountName(), kPassword);

  Qiv deskQiv({desk.path(deskHome).string()}, deskHome);
  std::optional<Window> deskWindow =
      test::unlockWithPassword(x, deskQiv.pid(), kPassword, "Qiv \u2014 desk.qiv", kOpenTimeout);
  ASSERT_TRUE(deskWindow);
  ASSERT_TRUE(test::waitForAccessible(deskQiv.pid(), "File", "menu", kOpenTimeout));
  Qiv laptopQiv({laptop.path(laptopHome).string()}, laptopHome);
  std::optional<Window> laptopWindow =
      test::unlockWithPassword(x, laptopQiv.pid(), kPassword, "Qiv \u2014 laptop.qiv", kOpenTimeout);
  ASSERT_TRUE(laptopWindow);
  ASSERT_TRUE(test::waitForAccessible(laptopQiv.pid(), "File", "menu", kOpenTimeout));
  EXPECT_FALSE(holdsUdpSocket(deskQiv.pid()) || holdsUdpSocket(laptopQiv.pid())) << "no discovery before the dialog";

  // Every text both show from here on, announced as it appears.
  test::AccessibilityWatch watch(scratch / "shown.tsv", {deskQiv.pid(), laptopQiv.pid()});
  ASSERT_TRUE(watch.ready()) << "the accessibility watcher did not start";

  // Shift+F5 is the menu item's shortcut; keys go to the focused window
  // whichever lies on top. The desk's dialog opens first and finds
  // nobody; once the laptop's opens, the two find each other: the desk,
  // with the smaller id, pulls at once, then asks the laptop to pull back.
  ASSERT_TRUE(DiscoveryPortTurn::waitUntilFree(120s)) << "the discovery port stays taken:\n"
                                                      << DiscoveryPortTurn::holders();
  test::focusWindow(*deskWindow);
  test::pressKey("shift+F5");
  std::optional<Window> deskDialog = x.waitForWindowTitled(deskQiv.pid(), "Sync P2P", kOpenTimeout);
  ASSERT_TRUE(deskDialog) << describeShown(deskQiv.pid());
  ASSERT_TRUE(test::waitForAccessible(deskQiv.pid(), "Looking for devices on this network...", "label", kOpenTimeout))
      << describeShown(deskQiv.pid());
  ASSERT_EQ(discoveryPort(deskQiv.pid()), 46630) << "another process took the discovery port:\n"
                                                 << DiscoveryPortTurn::holders();
  test::focusWindow(*laptopWindow);
  test::pressKey("shift+F5");

  // Every status line each side showed, in order, until both read synced.
  std::map<GPid, std::vector<std::string>> seen;
  const auto statusLine = [](const std::string& name) {
    return name.starts_with("Found \u2014 ") || name.starts_with("Syncing") || name.starts_with("Synced \u2014 ") ||
           name.starts_with("Failed \u2014 ");
  };
  const auto synced = [&](GPid pid) { return !seen[pid].empty() && seen[pid].back().starts_with("Synced \u2014 "); };
  waitFor(
      [&] {
        for (GPid pid : {laptopQiv.pid(), deskQiv.pid()}) {
          for (const Accessible& object : accessibleTree(pid)) {
            if (!statusLine(object.name)) continue;
            if (seen[pid].empty() || seen[pid].back() != object.name) seen[pid].push_back(object.name);
          }
        }
        return synced(deskQiv.pid()) && synced(laptopQiv.pid());
      },
      kOpenTimeout);
  // The laptop waits for the desk's pull-back request and shows the desk
  // as found meanwhile; the desk pulls as soon as it finds the laptop.
  // Each side announces the other's row as found, then synced, every state
  // in its order, and the last is synced.
  std::map<GPid, int> rounds;
  for (GPid pid : {deskQiv.pid(), laptopQiv.pid()}) {
    const std::vector<std::string> statuses = announcedStatuses(watch, pid);
    std::string announced;
    for (const std::string& line : statuses) announced += "\n  " + line;
    ASSERT_FALSE(statuses.empty()) << "no status announced" << describeShown(pid);
    EXPECT_TRUE(statuses.back().starts_with("Synced \u2014 ")) << announced;
    const auto found = std::find_if(statuses.begin(), statuses.end(),
                                    [](const std::string& line) { return line.starts_with("Found \u2014 "); });
    EXPECT_TRUE(found != statuses.end() &&
                std::any_of(found, statuses.end(), [](const std::string& line) { return line.starts_with("Synced"); }))
        << "\"Found\" before \"Synced\":" << announced;
    EXPECT_TRUE(statesInOrder(statuses)) << announced;
    rounds[pid] = exchangeRounds(statuses);
    std::cout << (pid == laptopQiv.pid() ? "The laptop announced the desk's row as:"
                                         : "The desk announced the laptop's row as:")
              << announced << "\n";
  }
  watch.stop();
  // The peer servers listen where the preference says: loopback only.
  for (GPid pid : {deskQiv.pid(), laptopQiv.pid()}) {
    const std::vector<std::string> addresses = listeningAddresses(pid);
    EXPECT_FALSE(addresses.empty());
    for (const std::string& address : addresses) EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  }
  const auto history = [&](GPid pid) {
    std::string text;
    for (const std::string& line : seen[pid]) text += "\n  " + line;
    return text;
  };
  std::optional<Window> laptopDialog = x.waitForWindowTitled(laptopQiv.pid(), "Sync P2P", kOpenTimeout);
  ASSERT_TRUE(laptopDialog) << describeShown(laptopQiv.pid());
  for (GPid pid : {deskQiv.pid(), laptopQiv.pid()}) {
    EXPECT_TRUE(synced(pid)) << history(pid) << describeShown(pid);
    EXPECT_EQ(std::count_if(seen[pid].begin(), seen[pid].end(),
                            [](const std::string& line) { return line.starts_with("Failed"); }),
              0)
        << history(pid);
  }
  // The states come in their order; "Found" and "Syncing..." last less
  // than one read of the accessibility tree on loopback, so a read may
  // miss them, never see them after "Synced".
  for (GPid pid : {deskQiv.pid(), laptopQiv.pid()}) EXPECT_TRUE(statesInOrder(seen[pid])) << history(pid);
  EXPECT_TRUE(shows(laptopQiv.pid(), [](const std::string& name) { return name == "Desk (127.0.0.1)"; }))
      << describeShown(laptopQiv.pid());
  EXPECT_TRUE(shows(deskQiv.pid(), [](const std::string& name) { return name == "Laptop (127.0.0.1)"; }))
      << describeShown(deskQiv.pid());
  EXPECT_TRUE(waitFor([&] { return showsCell(deskQiv.pid(), laptop.task); }, kOpenTimeout))
      << describeShown(deskQiv.pid());
  EXPECT_TRUE(waitFor([&] { return showsCell(laptopQiv.pid(), desk.task); }, kOpenTimeout))
      << describeShown(laptopQiv.pid());

  // Closing the dialog, by Escape here, ends the session and its discovery.
  const auto closeDialog = [&](GPid pid, Window dialog) {
    test::focusWindow(dialog);
    test::pressKey("Escape");
    EXPECT_TRUE(waitFor([&] { return !x.viewable(dialog); })) << describeShown(pid);
    EXPECT_TRUE(waitFor([&] { return !holdsUdpSocket(pid); })) << "the discovery socket is closed";
  };
  strangerForgesDiscoveryDatagrams(scratch, desk, deskQiv.pid(), laptop, laptopQiv.pid());
  closeDialog(laptopQiv.pid(), *laptopDialog);

  // A task typed on the laptop reaches the desk, whose session still
  // runs, when the laptop opens the dialog again: it finds the desk anew,
  // pulls, and asks the desk to pull back.
  test::focusWindow(*laptopWindow);
  test::addTaskByKeys(laptopQiv.pid(), "Typed on the laptop");
  ASSERT_TRUE(waitFor([&] { return showsCell(laptopQiv.pid(), "Typed on the laptop"); }))
      << describeShown(laptopQiv.pid());
  test::focusWindow(*laptopWindow);
  test::pressKey("shift+F5");
  laptopDialog = x.waitForWindowTitled(laptopQiv.pid(), "Sync P2P", kOpenTimeout);
  ASSERT_TRUE(laptopDialog) << describeShown(laptopQiv.pid());
  EXPECT_TRUE(waitFor([&] { return showsCell(deskQiv.pid(), "Typed on the laptop"); }, kOpenTimeout))
      << describeShown(deskQiv.pid());
  closeDialog(laptopQiv.pid(), *laptopDialog);
  closeDialog(deskQiv.pid(), *deskDialog);
  x.requestClose(*deskWindow);
  x.requestClose(*laptopWindow);
  EXPECT_EQ(deskQiv.waitForExit(kOpenTimeout), 0);
  EXPECT_EQ(laptopQiv.waitForExit(kOpenTimeout), 0);

  const std::string all = "Typed on the laptop\nWritten on the desk\nWritten on the laptop\n";
  for (const fs::path& file : {desk.path(deskHome), laptop.path(laptopHome)}) {
    EXPECT_EQ(test::sqlcipher(file, "SELECT title FROM tasks WHERE removed = 0 ORDER BY title;", kPassword), all)
        << file;
    // The run that brought the other's task is in the journal.
    EXPECT_EQ(test::sqlcipher(file, "SELECT min(1, count(*)) FROM sync_log_runs WHERE trigger IN ('lan', "
                                    "'lan-return') AND outcome = 'ok';",
                              kPassword),
              "1\n")
        << test::sqlcipher(file, "SELECT trigger, outcome FROM sync_log_runs;", kPassword);
  }
  expectRunsOnlyWith(desk.path(deskHome), laptop.id);
  expectRunsOnlyWith(laptop.path(laptopHome), desk.id);
  // A second exchange the desk showed at the first meeting has its one
  // cause: the laptop pulled by itself once its wait ran out (a run it
  // started, besides the one of its second dialog).
  if (rounds[deskQiv.pid()] > 0) {
    EXPECT_EQ(test::sqlcipher(laptop.path(laptopHome), "SELECT count(*) FROM sync_log_runs WHERE trigger = 'lan';",
                              kPassword),
              "2\n")
        << test::sqlcipher(laptop.path(laptopHome), "SELECT trigger, outcome FROM sync_log_runs;", kPassword);
  }
}

}  // namespace
}  // namespace qiv
