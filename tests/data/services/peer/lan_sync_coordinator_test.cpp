/*
 * Runs whole coordinators on the loopback interface against a fake sync engine, with real
 * discovery and peer requests between them where a test needs two devices. A peer arrives through
 * discovery or is handed in directly, the coordinator queues an exchange with the engine, and the
 * outcome shows up as a peer status and an announced count. The device with the smaller id pulls
 * first and then asks the other to pull back; the larger waits for that request and starts by
 * itself only when its wait runs out. Work advances only while the main loop runs, so the tests
 * keep waiting on conditions there.
 */
#include "data/services/peer/lan_sync_coordinator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "data/database/sql_error.h"
#include "support/fake_sync_service.h"
#include "support/loopback_port.h"
#include "support/manual_clock.h"
#include "support/temp_store.h"
#include "tests/data/services/peer/peer_test_support.h"

namespace qiv {
namespace {

using test::FakeSyncService;
using test::runTask;

// Pulls the peer's vector and one page through the client, as the engine
// would; answers the packets received as the changes applied.
Task<std::int64_t> pullPage(PacketSource& source, std::string) {
  // An unchecked cast: this is only valid for exchanges started by the coordinator, whose source
  // is the client for the peer.
  auto& peer = static_cast<PeerApiClient&>(source);
  // Asking for the vector is what makes the peer package its pending changes, so it comes before
  // the page is fetched.
  co_await peer.getVector();
  const RemoteChanges page = co_await peer.getChanges({}, 100);
  co_return static_cast<std::int64_t>(page.changes.size());
}

// One simulated device with its own store, engine and coordinator, and a record of what it
// announced and flushed. The callbacks capture this, so a Device must stay where it was built.
struct Device {
  Device(std::string id, int discoveryPort, std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) {
    service = std::make_shared<FakeSyncService>();
    // The default exchange really talks to the peer. Tests that need only an outcome replace it
    // and can then use addresses where nothing listens.
    service->onExchange = &pullPage;
    LanSyncCoordinatorOptions options;
    options.responderWait = wait;
    options.server.listenAddress = "127.0.0.1";
    // The loopback broadcast address keeps probes on this machine. Devices built with the same
    // discovery port find each other; a device with a port of its own stays alone.
    options.discovery = PeerDiscoveryOptions{.probeAddress = "127.255.255.255",
                                             .discoveryPort = discoveryPort,
                                             .probeInterval = std::chrono::milliseconds(300)};
    // Limits how long a silent peer can hold the engine; AHungPeerIsGivenUpAndTheEngineIsFreeAgain
    // depends on it.
    options.client.ioTimeout = std::chrono::seconds(2);
    // The note editor's flush, noting what the engine had done by then.
    options.flushEditor = [this]() -> Task<void> {
      // Records the counts at the moment of the flush, so a test can tell from "0 exchanges, 1
      // packagings" that the flush came after a packaging and before any exchange.
      flushes.push_back(std::to_string(service->exchanges.size()) + " exchanges, " +
                        std::to_string(service->packagings) + " packagings");
      co_return;
    };
    coordinator = std::make_unique<LanSyncCoordinator>(test::derivedCrypto(), store.db(), id, id + " laptop",
                                                       nullptr, service, options);
    coordinator->onApplied().connect([this](std::int64_t count) { applied.push_back(count); });
  }
  // Returns a pointer into the statuses member, which the next call replaces, so it is valid only
  // until status or isIn runs again on this device. Null means the peer is not listed.
  const LanPeerStatus* status(const std::string& id) {
    statuses = coordinator->peerStatuses();
    for (const LanPeerStatus& s : statuses) {
      if (s.deviceId == id) return &s;
    }
    return nullptr;
  }
  bool isIn(const std::string& id, LanPeerState state) {
    const LanPeerStatus* s = status(id);
    // A peer not yet listed counts as not in the state, so waits can start before it has been
    // found.
    return s && s->state == state;
  }

  // Declared before the coordinator and so destroyed after it, because the coordinator works on
  // this store's database.
  test::TempStore store;
  std::shared_ptr<FakeSyncService> service;
  std::unique_ptr<LanSyncCoordinator> coordinator;
  std::vector<std::int64_t> applied;
  std::vector<LanPeerStatus> statuses;
  std::vector<std::string> flushes;
};

// The peer's name as the engine receives it. The fake records it behind the trigger: "lan" for a
// device's own pull, "lan-return" for one the peer asked for.
std::string peerName(const std::string& id, int port) { return "peer " + id + "@127.0.0.1:" + std::to_string(port); }

// The full round: A pulls B's two packets, asks B to pull back, and B pulls A's one. Neither
// starts a second exchange.
TEST(LanSyncCoordinatorTest, TwoDevicesMeetAndEachPullsOnce) {
  test::ManualClock clock;  // B's wait ends only when the test says
  const int port = test::freeLoopbackPort();
  Device a("dev-a", port);
  Device b("dev-b", port);
  // Different packet counts on the two sides, 2 and 1, make it visible which direction each
  // announced count belongs to.
  for (int i = 1; i <= 2; ++i) b.store.db().storeSyncPacket("dev-b", i, test::patternBytes(30));
  a.store.db().storeSyncPacket("dev-a", 1, test::patternBytes(30));
  std::vector<std::vector<LanPeerStatus>> published;
  sigc::connection watching =
      a.coordinator->watchStatuses([&](const std::vector<LanPeerStatus>& list) { published.push_back(list); });
  EXPECT_EQ(published.size(), 1u);  // the current list at once

  runTask(a.coordinator->startSession());
  runTask(b.coordinator->startSession());
  ASSERT_TRUE(a.coordinator->isRunning());
  // Waits for both sides, as A can be done with its own pull while B is still pulling back.
  ASSERT_TRUE(test::runMainLoopUntil(
      [&] { return a.isIn("dev-b", LanPeerState::synced) && b.isIn("dev-a", LanPeerState::synced); },
      std::chrono::seconds(15)));
  clock.advance(std::chrono::milliseconds(1500));  // past B's wait: B starts nothing more

  EXPECT_EQ(a.service->exchanges, std::vector<std::string>{"lan " + peerName("dev-b", b.coordinator->serverPort())});
  EXPECT_EQ(b.service->exchanges,
            std::vector<std::string>{"lan-return " + peerName("dev-a", a.coordinator->serverPort())});
  // pullPage stores nothing it receives, so A still holds just its own packet when B pulls, and
  // the counts stay at 2 and 1.
  EXPECT_EQ(a.applied, std::vector<std::int64_t>{2});
  EXPECT_EQ(b.applied, std::vector<std::int64_t>{1});
  // Used for two checks before anything else asks A for a status, which would replace the list it
  // points into.
  const LanPeerStatus* seenByA = a.status("dev-b");
  EXPECT_EQ(seenByA->changesApplied, 2);
  EXPECT_EQ(seenByA->address, "127.0.0.1");
  EXPECT_EQ(b.status("dev-a")->label(), "dev-a laptop");  // named by A's handshake
  EXPECT_EQ(b.service->packagings, 1);                     // before answering A's vector
  // The editor is flushed before each exchange and each packaging: A before
  // its pull and before answering B's pull-back, B before answering A and
  // before its pull-back.
  EXPECT_EQ(a.flushes, (std::vector<std::string>{"0 exchanges, 0 packagings", "1 exchanges, 0 packagings"}));
  EXPECT_EQ(b.flushes, (std::vector<std::string>{"0 exchanges, 0 packagings", "0 exchanges, 1 packagings"}));
  EXPECT_GT(published.size(), 2u);

  runTask(a.coordinator->stopSession());
  EXPECT_FALSE(a.coordinator->isRunning());
  EXPECT_EQ(a.coordinator->peerStatuses().size(), 1u);  // kept until the next start
  // The start is what clears the old list, so a view can go on showing the last results after a
  // stop.
  runTask(a.coordinator->startSession());
  EXPECT_TRUE(a.coordinator->peerStatuses().empty());
  runTask(a.coordinator->dispose());
  runTask(b.coordinator->dispose());
}

// An exchange result of -1 means the engine was busy and did not run. It must end as a failure
// with a reason, and must not be announced as a count.
TEST(LanSyncCoordinatorTest, ABusyEngineMarksThePeerFailed) {
  const int port = test::freeLoopbackPort();
  Device a("dev-a", port);
  a.service->onExchange = [](PacketSource&, std::string) -> Task<std::int64_t> { co_return -1; };
  runTask(a.coordinator->startSession());
  // Hands the peer in without discovery. The replaced exchange never contacts it, so nothing has
  // to listen at the address.
  a.coordinator->peerFound(LanPeer{"dev-b", "127.0.0.1", 9});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return a.isIn("dev-b", LanPeerState::failed); }));
  EXPECT_EQ(a.status("dev-b")->error, "Skipped: another sync was in progress");
  EXPECT_TRUE(a.applied.empty());
}

TEST(LanSyncCoordinatorTest, AFailedPullBackStillAnnouncesWhatWasApplied) {
  const int port = test::freeLoopbackPort();
  Device a("dev-a", port);
  Device b("dev-b", port);
  runTask(b.coordinator->startSession());
  runTask(a.coordinator->startSession());
  // A's pull succeeds, then B goes away before A asks it to pull back.
  a.service->onExchange = [&](PacketSource&, std::string) -> Task<std::int64_t> {
    // Stopping B from inside A's exchange fixes the moment: B is gone after the pull and before
    // the request that follows it.
    co_await b.coordinator->stopSession();
    co_return 3;
  };
  ASSERT_TRUE(test::runMainLoopUntil([&] { return a.isIn("dev-b", LanPeerState::failed); },
                                     std::chrono::seconds(10)));
  // The three changes are in A's store whatever happens next, so the count is announced although
  // the peer ends as failed.
  EXPECT_EQ(a.applied, std::vector<std::int64_t>{3});
  EXPECT_NE(a.status("dev-b")->error.value_or("").find("could not be reached"), std::string::npos)
      << a.status("dev-b")->error.value_or("");
  EXPECT_EQ(a.status("dev-b")->changesApplied, 3);
}

// An exchange that throws after it applied changes still announces them,
// so the views reload what is in the store.
TEST(LanSyncCoordinatorTest, AnExchangeFailingAfterItAppliedStillAnnouncesWhatItApplied) {
  const int port = test::freeLoopbackPort();
  Device a("dev-a", port);
  a.service->onExchange = [&](PacketSource&, std::string) -> Task<std::int64_t> {
    // The tally is the only way out for the count here: an exchange that throws returns no value,
    // so the coordinator has to read the 2 from it.
    if (a.service->tally) a.service->tally->applied = 2;
    throw std::runtime_error("The peer's answer broke off");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of arriving through the awaited task.
    co_return 0;
  };
  runTask(a.coordinator->startSession());
  a.coordinator->peerFound(LanPeer{"dev-b", "127.0.0.1", 9});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return a.isIn("dev-b", LanPeerState::failed); }));
  EXPECT_EQ(a.applied, std::vector<std::int64_t>{2});
  EXPECT_EQ(a.status("dev-b")->changesApplied, 2);
  EXPECT_EQ(a.status("dev-b")->error, "The peer's answer broke off");
  runTask(a.coordinator->dispose());
}

// The device that pulls back and makes conflict copies while doing so asks
// the first device to pull again, so both end with the copies; that pull
// makes none, and nothing more is asked.
TEST(LanSyncCoordinatorTest, APullBackThatMadeCopiesAsksThePeerToPullThem) {
  test::ManualClock clock;  // B's wait ends only when the test says
  const int port = test::freeLoopbackPort();
  Device a("dev-a", port);
  Device b("dev-b", port);
  b.service->onExchange = [&](PacketSource& source, std::string trigger) -> Task<std::int64_t> {
    const std::int64_t applied = co_await pullPage(source, trigger);
    // The exchange is already recorded when this runs, so a size of 1 means B's first. Only that
    // one reports a copy, which keeps the two devices from asking each other again without end.
    if (b.service->tally && b.service->exchanges.size() == 1) b.service->tally->copiesPackaged = 1;
    co_return applied;
  };
  runTask(a.coordinator->startSession());
  runTask(b.coordinator->startSession());
  // A's second exchange is the one B asks for because of the copy, after A's own pull and B's
  // pull-back.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return a.service->exchanges.size() == 2; }, std::chrono::seconds(15)));
  ASSERT_TRUE(test::runMainLoopUntil(
      [&] { return a.isIn("dev-b", LanPeerState::synced) && b.isIn("dev-a", LanPeerState::synced); },
      std::chrono::seconds(15)));
  clock.advance(std::chrono::milliseconds(1500));  // past B's wait
  const std::string bName = peerName("dev-b", b.coordinator->serverPort());
  EXPECT_EQ(a.service->exchanges, (std::vector<std::string>{"lan " + bName, "lan-return " + bName}));
  // A's second pull reported no copies, so B is not asked again and stays at one exchange.
  EXPECT_EQ(b.service->exchanges.size(), 1u);
  runTask(a.coordinator->dispose());
  runTask(b.coordinator->dispose());
}

TEST(LanSyncCoordinatorTest, AHungPeerIsGivenUpAndTheEngineIsFreeAgain) {
  // Takes the place of a peer that never answers, so the pull can only end by its time-out.
  const test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);

  Device a("dev-a", test::freeLoopbackPort());
  bool busy = false;
  a.service->onExchange = [&](PacketSource& source, std::string trigger) -> Task<std::int64_t> {
    busy = true;
    // The exception is held until busy has been cleared and is then thrown again, so the flag is
    // right on both ways out and the coordinator still sees the failure.
    std::exception_ptr failure;
    std::int64_t count = 0;
    try {
      count = co_await pullPage(source, trigger);
    } catch (...) {
      failure = std::current_exception();
    }
    busy = false;
    if (failure) std::rethrow_exception(failure);
    co_return count;
  };
  runTask(a.coordinator->startSession());
  const auto started = std::chrono::steady_clock::now();
  a.coordinator->peerFound(LanPeer{"dev-b", "127.0.0.1", listener.port()});
  ASSERT_TRUE(test::runMainLoopUntil([&] { return a.isIn("dev-b", LanPeerState::failed); },
                                     std::chrono::seconds(10)));
  // The client gives up after 2 seconds of silence; 6 leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  EXPECT_FALSE(busy);
  // A relay sync that runs now shows that the failed exchange did not keep hold of the engine.
  runTask(a.service->syncWithRelay());
  EXPECT_EQ(a.service->syncs, 1);
}

TEST(LanSyncCoordinatorTest, ExchangesRunOneAtATimeAndRequestsAreNotStartedTwice) {
  Device a("dev-a", test::freeLoopbackPort());
  test::ManualEvent release;
  int running = 0;
  int most = 0;
  a.service->onExchange = [&](PacketSource&, std::string) -> Task<std::int64_t> {
    // Keeps the highest number of exchanges seen inside at once; two running together would make
    // it 2.
    most = std::max(most, ++running);
    co_await release;
    --running;
    co_return 0;
  };
  runTask(a.coordinator->startSession());
  // The request puts dev-q in the list as syncing, so finding the same peer on the next line must
  // not queue a second exchange.
  a.coordinator->onSyncRequested("dev-q", "127.0.0.1", 9);  // before discovery saw it
  a.coordinator->peerFound(LanPeer{"dev-q", "127.0.0.1", 9});
  a.coordinator->peerFound(LanPeer{"dev-r", "127.0.0.1", 10});
  a.coordinator->peerFound(LanPeer{"dev-s", "127.0.0.1", 11});
  a.coordinator->peerFound(LanPeer{"dev-r", "127.0.0.2", 10});  // new address, no new exchange
  EXPECT_EQ(a.status("dev-r")->address, "127.0.0.2");
  a.coordinator->syncAgain();  // every peer is syncing: nothing more
  // One round for each of the three exchanges. The loop runs first so that an exchange reaches the
  // event, which is then opened for 30 ms and closed again for the next.
  for (int i = 0; i < 3; ++i) {
    test::runMainLoopFor(std::chrono::milliseconds(30));
    release.set();
    test::runMainLoopFor(std::chrono::milliseconds(30));
    release.reset();
  }
  // dev-r and dev-s end failed: nothing listens where they asked to be
  // pulled back from.
  ASSERT_TRUE(test::runMainLoopUntil([&] { return a.isIn("dev-s", LanPeerState::failed); }));
  // dev-q asked for this pull itself, so it needs no request back and can end synced although
  // nothing listens at its address.
  EXPECT_TRUE(a.isIn("dev-q", LanPeerState::synced));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(a.service->exchanges, (std::vector<std::string>{"lan-return peer dev-q@127.0.0.1:9",
                                                            "lan peer dev-r@127.0.0.1:10",
                                                            "lan peer dev-s@127.0.0.1:11"}));
}

// Stopping does not wait for a running exchange. Its changes are still in the store, so the count
// is announced, while the status list stays as the stop left it.
TEST(LanSyncCoordinatorTest, StopDuringAnExchangeLeavesItsStatusButAnnouncesItsCount) {
  Device a("dev-a", test::freeLoopbackPort());
  test::ManualEvent release;
  a.service->onExchange = [&](PacketSource&, std::string) -> Task<std::int64_t> {
    co_await release;
    co_return 4;
  };
  runTask(a.coordinator->startSession());
  a.coordinator->peerFound(LanPeer{"dev-b", "127.0.0.1", 9});
  // Returns while the event is still closed; were stopping to wait for the exchange, this line
  // would never finish.
  runTask(a.coordinator->stopSession());
  release.set();
  test::runMainLoopFor(std::chrono::milliseconds(100));
  EXPECT_EQ(a.applied, std::vector<std::int64_t>{4});
  EXPECT_TRUE(a.isIn("dev-b", LanPeerState::syncing));
}

TEST(LanSyncCoordinatorTest, AStartThatCannotDeriveKeysLeavesNothingRunning) {
  Device a("dev-a", test::freeLoopbackPort());
  a.service->onPrepareCrypto = []() -> Task<void> {
    // Thrown inside a coroutine, so it reaches startSession through the awaited task and from
    // there the caller.
    throw StateError("Sync username is not configured");
    co_return;
  };
  EXPECT_THROW(runTask(a.coordinator->startSession()), StateError);
  EXPECT_FALSE(a.coordinator->isRunning());
  EXPECT_EQ(a.coordinator->discoveryForTesting(), nullptr);
}

TEST(LanSyncCoordinatorTest, TheLargerIdPullsByItselfWhenNoRequestCame) {
  // A wait of 200 ms instead of 1500, on the real clock, so the test can simply let it run out.
  Device b("dev-b", test::freeLoopbackPort(), std::chrono::milliseconds(200));
  runTask(b.coordinator->startSession());
  b.coordinator->peerFound(LanPeer{"dev-a", "127.0.0.1", 9});
  // Found but not syncing: the larger id holds back during its wait to give the peer time to ask.
  EXPECT_TRUE(b.isIn("dev-a", LanPeerState::found));
  ASSERT_TRUE(test::runMainLoopUntil([&] { return !b.service->exchanges.empty(); }));
  // The trigger is "lan" and not "lan-return", since no request came. The entry is made when the
  // exchange starts, so its failure at an address without a peer does not matter.
  EXPECT_EQ(b.service->exchanges, std::vector<std::string>{"lan peer dev-a@127.0.0.1:9"});
}

}  // namespace
}  // namespace qiv
