// Two devices of one account, each with its own encrypted store and the
// real sync service, meet through discovery on loopback and end holding
// each other's tasks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/services/peer/lan_sync_coordinator.h"
#include "data/sync/relay_sync_service.h"
#include "data/sync/sync_change_packager.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"
#include "support/loopback_port.h"
#include "support/relay_stand_in.h"
#include "tests/data/services/peer/peer_test_support.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// The constructor builds a whole device from the bottom up: encrypted store, journal, sync
// service, then the coordinator, which is handed all three.
struct RealDevice {
  RealDevice(const std::string& id, const fs::path& file, int discoveryPort,
             std::optional<std::string> relayUrl = std::nullopt,
             PeerApiClientOptions client = {.ioTimeout = std::chrono::seconds(2)})
      : deviceId(id) {
    // A store left at this path is deleted first, so the device starts empty; a path that does not
    // exist is no error.
    fs::remove(file);
    db = QivDatabase::fromPath(file.string(), std::string(test::kPeerPassword));
    // ASSERT macros cannot be used in a constructor, so a store that fails to open is recorded and
    // construction carries on.
    EXPECT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
    journal = std::make_unique<SyncJournal>(*db);
    // The relay URL decides the mode: without one, the URL and password stay unset and the service
    // gets a null client.
    const SyncConfig config{.enabled = true,
                            .serverUrl = relayUrl,
                            .username = std::string(test::kPeerUser),
                            .password = relayUrl ? std::optional<std::string>("relay-pw") : std::nullopt,
                            .deviceId = id};
    std::shared_ptr<SyncApiClient> relay = relayUrl ? std::make_shared<SyncApiClient>(config) : nullptr;
    service = std::make_shared<RelaySyncService>(relay, config, test::derivedCrypto(),
                                                 std::string(test::kPeerPassword), *db,
                                                 std::make_shared<HistoryService>(*db), journal.get());
    LanSyncCoordinatorOptions options;
    options.responderWait = std::chrono::milliseconds(1500);
    options.server.listenAddress = "127.0.0.1";
    options.client = client;
    // This is the loopback network's broadcast address, so probes stay on the machine and reach
    // devices given the same discovery port.
    options.discovery = PeerDiscoveryOptions{.probeAddress = "127.255.255.255",
                                             .discoveryPort = discoveryPort,
                                             .probeInterval = std::chrono::milliseconds(300)};
    coordinator = std::make_unique<LanSyncCoordinator>(test::derivedCrypto(), *db, id, id, journal.get(), service,
                                                       options);
    // The callback keeps this, so a RealDevice must stay at the address where it was built.
    coordinator->onApplied().connect([this](std::int64_t count) { applied += count; });
  }

  // Creates a task and packages the local history as this device's packet 1.
  std::string createAndPackage(const std::string& title) {
    const std::string worldId = generateUuidV4();
    db->createTask({.orderId = 1, .title = title, .worldId = worldId});
    HistoryService history(*db);
    SyncChangePackager packager(*db);
    // Counter 1 goes into both the packet and the store call below, so this is good for one call
    // per device.
    const std::optional<SyncPacket> packet =
        test::runTask(packager.packageChanges(1, deviceId, history.getLocalHistoryAfterIds({}), std::nullopt));
    EXPECT_TRUE(packet);
    db->storeSyncPacket(deviceId, 1, encodePacketPayload(test::derivedCrypto(), *packet));
    return worldId;
  }

  bool synced(const std::string& peer) const {
    // A peer not yet discovered has no entry and counts as not synced, so this can be polled from
    // the start.
    for (const LanPeerStatus& status : coordinator->peerStatuses()) {
      if (status.deviceId == peer) return status.state == LanPeerState::synced;
    }
    return false;
  }

  std::string deviceId;
  // Members are destroyed from the last up, so the coordinator goes before the service and journal
  // it uses, and the store they all work on goes after them.
  std::unique_ptr<QivDatabase> db;
  std::unique_ptr<SyncJournal> journal;
  std::shared_ptr<RelaySyncService> service;
  std::unique_ptr<LanSyncCoordinator> coordinator;
  std::int64_t applied = 0;
};

TEST(LanSyncExchangeTest, TwoDevicesEndWithEachOthersTasks) {
  const fs::path dir = fs::temp_directory_path() / ("qiv-lan-exchange-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both devices share this port: the first to start binds it, and the second falls back to
  // another but still probes this one.
  const int port = test::freeLoopbackPort();
  {
    RealDevice a("dev-a", dir / "a.qiv", port);
    RealDevice b("dev-b", dir / "b.qiv", port);
    // Both tasks are packaged before either session starts, so the first exchange already has a
    // packet to carry each way.
    const std::string fromA = a.createAndPackage("written on A");
    const std::string fromB = b.createAndPackage("written on B");

    test::runTask(a.coordinator->startSession(), std::chrono::seconds(60));
    test::runTask(b.coordinator->startSession(), std::chrono::seconds(60));
    // Both sides must report synced, since one device can finish its pull while the other still
    // lacks the first one's task.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return a.synced("dev-b") && b.synced("dev-a"); },
                                       std::chrono::seconds(60)));
    for (RealDevice* device : {&a, &b}) {
      const std::optional<TaskRow> mine = device->db->getTaskByWorldId(device == &a ? fromA : fromB);
      const std::optional<TaskRow> theirs = device->db->getTaskByWorldId(device == &a ? fromB : fromA);
      ASSERT_TRUE(mine && theirs) << device->deviceId;
      EXPECT_EQ(theirs->title, device == &a ? "written on B" : "written on A");
    }
    EXPECT_GT(a.applied, 0);
    EXPECT_GT(b.applied, 0);
    // Each side journals its exchange and what it served.
    auto triggers = [](RealDevice& device) {
      // A multiset ignores the order of the runs but keeps duplicates, so a repeated exchange
      // would fail the comparisons below.
      std::multiset<std::string> out;
      for (const SyncLogRunRow& run : device.db->getSyncLogRuns()) out.insert(run.trigger + " " + run.outcome);
      return out;
    };
    // dev-a sorts below dev-b and starts the exchange; B then pulls in return, and each side
    // serves the other once.
    EXPECT_EQ(triggers(a), (std::multiset<std::string>{"lan ok", "lan-serve ok"}));
    EXPECT_EQ(triggers(b), (std::multiset<std::string>{"lan-return ok", "lan-serve ok"}));
    test::runTask(a.coordinator->dispose());
    test::runTask(b.coordinator->dispose());
  }
  fs::remove_all(dir);
}

TEST(LanSyncExchangeTest, AHungPeerIsGivenUpAndARelaySyncRightAfterRuns) {
  // A peer that accepts the connection and never answers.
  const test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);

  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  // These must match the URL, user and password that RealDevice puts in its own config, because
  // the account registered here is the one A later syncs with.
  const SyncConfig account{.enabled = true,
                           .serverUrl = relay.url(),
                           .username = std::string(test::kPeerUser),
                           .password = std::string("relay-pw"),
                           .deviceId = "dev-a"};
  SyncApiClient registrar(account);
  test::runTask(registrar.registerAccount());

  const fs::path dir = fs::temp_directory_path() / ("qiv-lan-hung-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    RealDevice a("dev-a", dir / "a.qiv", test::freeLoopbackPort(), relay.url());
    test::runTask(a.coordinator->startSession(), std::chrono::seconds(60));
    const auto started = std::chrono::steady_clock::now();
    // The silent listener cannot announce itself, so the peer is handed in directly, as discovery
    // would do.
    a.coordinator->peerFound(LanPeer{"dev-b", "127.0.0.1", listener.port()});
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
          // A has been told of a single peer, so the first entry is the hung one; the list may
          // still be empty on early polls.
          const std::vector<LanPeerStatus> statuses = a.coordinator->peerStatuses();
          return !statuses.empty() && statuses[0].state == LanPeerState::failed;
        },
        std::chrono::seconds(20)));
    // The I/O time-out is 2 s, so 8 s leaves room for a slow machine. The wait above allows 20 s,
    // so a failure that comes late is caught here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // This follows the failure without a pause and uses the service the coordinator also holds, so
    // an abandoned exchange still occupying it would show here.
    const SyncResult result = test::runTask(a.service->performSync({}), std::chrono::seconds(60));
    EXPECT_TRUE(result.success) << result.message.value_or("");
    test::runTask(a.coordinator->dispose());
  }
  fs::remove_all(dir);
}

// Announcements anyone can forge (the account's fingerprint travels in
// clear) of peers whose port accepts and never answers do not hold up a
// real device: each forged exchange fails once its handshake is overdue,
// and the exchange the real device asks for, after its own pull has proved
// it, runs ahead of those still queued. A's I/O time-out stays the
// default, 30 s, which is what a stalled forged peer would otherwise hold
// each exchange for.
TEST(LanSyncExchangeTest, ForgedPeersThatNeverAnswerDoNotHoldUpARealDevice) {
  const fs::path dir = fs::temp_directory_path() / ("qiv-lan-forged-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = test::freeLoopbackPort();
  {
    // Declared before the devices and so destroyed after them: the ports stay open for as long as
    // A may be connected to one.
    std::vector<std::unique_ptr<test::SilentListener>> silent;
    // Passing options replaces RealDevice's default of a 2 s I/O time-out, so here the handshake
    // limit alone can end a stalled exchange early.
    RealDevice a("dev-a", dir / "a.qiv", port, std::nullopt,
                 PeerApiClientOptions{.handshakeTimeout = std::chrono::milliseconds(2000)});
    RealDevice b("dev-b", dir / "b.qiv", port);
    const std::string fromB = b.createAndPackage("written on B");
    test::runTask(a.coordinator->startSession(), std::chrono::seconds(60));
    // Fresh ids above A's own: A starts each exchange at once.
    for (int i = 0; i < 10; ++i) {
      silent.push_back(std::make_unique<test::SilentListener>());
      ASSERT_NE(silent.back()->port(), 0);
      // "forged-0" sorts after "dev-a". B is started only after this loop, so its exchange meets a
      // queue that is already full of forged ones.
      a.coordinator->peerFound(LanPeer{"forged-" + std::to_string(i), "127.0.0.1", silent.back()->port()});
    }
    const auto started = std::chrono::steady_clock::now();
    test::runTask(b.coordinator->startSession(), std::chrono::seconds(60));
    // EXPECT rather than ASSERT, so a miss still reaches the dispose calls at the end.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return a.db->getTaskByWorldId(fromB).has_value(); },
                                       std::chrono::seconds(30)))
        << "B's task did not reach A";
    const auto took = std::chrono::steady_clock::now() - started;
    // Ten forged handshakes run one after another at 2 s each would take 20 s, so staying under 15
    // s shows that B did not wait for them all.
    EXPECT_LT(took, std::chrono::seconds(15))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The forged ones fail on their own, each well before A's I/O
    // time-out; nothing is left running when the devices go.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
          int failed = 0;
          for (const LanPeerStatus& status : a.coordinator->peerStatuses()) {
            // The condition adds 1 for each forged peer that has failed; the real device's entry
            // adds 0.
            failed += status.deviceId.starts_with("forged-") && status.state == LanPeerState::failed;
          }
          return failed == 10;
        },
        std::chrono::seconds(60)));
    test::runTask(a.coordinator->dispose());
    test::runTask(b.coordinator->dispose());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qiv
