// The Sync page's account actions over a relay service with its real run
// steps, against the relay stand-in: compaction runs its sync under the
// service's one running flag, and the identity reset goes through the
// service's own fork guard.
#include "presentation/providers/relay_account_engine.h"

#include <gtest/gtest.h>

#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/services/history_service.h"
#include "data/sync/relay_push_steps.h"
#include "data/sync/relay_source_steps.h"
#include "data/sync/relay_sync_service.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

constexpr const char* kUser = "dana";
constexpr const char* kPassword = "db password";

// Derived from the database password and the user name, not from the login password in the
// configuration.
SyncCrypto& keys() { return test::derivedSyncKeys(kPassword, kUser); }

SyncConfig configFor(const std::string& url) {
  return SyncConfig{.enabled = true, .serverUrl = url, .username = kUser, .password = "relay login",
                    .deviceId = "me", .deviceName = "me"};
}

class RelayAccountEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay.url().empty());
    SyncApiClient writer(configFor(relay.url()));
    test::runTask(writer.registerAccount());
    auto client = std::make_shared<SyncApiClient>(configFor(relay.url()));
    service = std::make_shared<RelaySyncService>(client, configFor(relay.url()), keys(), kPassword, store.db(),
                                                 history, &journal);
    auto pushSteps = std::make_unique<RelayPushSteps>(store.db(), keys(), *history, &journal, "me");
    pushSteps->attach(service->ingest());
    // The service takes ownership of the steps, so the plain pointer is read before the move and
    // stays usable only as long as the service keeps them.
    push = pushSteps.get();
    service->setPushSteps(std::move(pushSteps));
    auto sourceSteps = std::make_unique<RelaySourceSteps>(store.db(), keys(), service->hooks());
    source = sourceSteps.get();
    service->setSourceSteps(std::move(sourceSteps));
    engine = std::make_shared<RelayAccountEngine>(service, store.db(), *push, *source);
  }

  // Declaration order matters: the history and the journal are built from the store, and members
  // are destroyed in reverse, so the engine and the service let go before the store does.
  test::RelayStandIn relay;
  test::TempStore store;
  std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(store.db());
  SyncJournal journal{store.db()};
  std::shared_ptr<RelaySyncService> service;
  RelayPushSteps* push = nullptr;
  RelaySourceSteps* source = nullptr;
  std::shared_ptr<RelayAccountEngine> engine;
};

TEST_F(RelayAccountEngineTest, CompactionSyncsUnderItsOwnHoldAndReplacesThePacketsWithASnapshot) {
  store.db().createTask({.title = "first", .worldId = "w-1"});
  ASSERT_TRUE(test::runTask(service->performSync({}), std::chrono::seconds(60)).success);
  // Not synced yet, so the compaction's own sync has a packet to push.
  store.db().createTask({.title = "second", .worldId = "w-2"});

  std::vector<std::string> steps;
  bool flagAlwaysSet = true;
  const CompactionResult result = test::runTask(engine->compactRelay([&](const std::string& step) {
                                                  steps.push_back(step);
                                                  // Sampled at each reported step; one step without
                                                  // the flag turns the result false for good.
                                                  flagAlwaysSet = flagAlwaysSet && service->running();
                                                }),
                                                std::chrono::seconds(120));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_TRUE(flagAlwaysSet) << "no run may slip in between the compaction's steps";
  EXPECT_FALSE(service->running());
  EXPECT_GE(steps.size(), 2u);
  EXPECT_EQ(result.snapshotCounter, 3) << "me:1 from the first run, me:2 from the compaction's sync";
  // Two packets were on the relay before, one per sync. The snapshot takes their place, so the
  // usage is 1, both in the result and when asked again.
  EXPECT_EQ(result.relayPackets, 2);
  ASSERT_TRUE(result.relayUsage);
  EXPECT_EQ(result.relayUsage->packets, 1);

  const RelayUsage usage = test::runTask(engine->fetchRelayUsage());
  EXPECT_EQ(usage.packets, 1);
  const LocalPacketStorage local = test::runTask(engine->localPacketStorage());
  EXPECT_EQ(local.packets, 1);
  EXPECT_GT(local.bytes, 0);

  // A run the user starts meanwhile is refused, and so is the compaction
  // while another sync holds the service.
  SyncRunningFlag::Hold hold = service->runningFlag().take("busy");
  // The hold lasts to the end of the test. A refusal comes back as an error in the result, while
  // the identity reset below throws for the same cause.
  const CompactionResult refused = test::runTask(engine->compactRelay({}));
  EXPECT_EQ(refused.error, "A sync is already in progress.");
}

TEST_F(RelayAccountEngineTest, TheIdentityResetTakesTheServicesFlagAndDiscardsTheOwnPackets) {
  store.db().createTask({.title = "mine", .worldId = "w-1"});
  ASSERT_TRUE(test::runTask(service->performSync({}), std::chrono::seconds(60)).success);
  EXPECT_EQ(engine->divergenceCounter(), std::nullopt);

  std::vector<std::string> stored;
  // Records the ids it is given, so the test can tell whether a new identity was handed out and
  // how often.
  auto setter = [&stored](std::string id) -> Task<void> {
    stored.push_back(std::move(id));
    co_return;
  };
  {
    SyncRunningFlag::Hold hold = service->runningFlag().take("busy");
    EXPECT_THROW(test::runTask(engine->recoverFromFork(1, setter)), StateError);
    // The refusal comes before a new id is handed out, so the setter was not called.
    EXPECT_TRUE(stored.empty());
  }
  // The hold ended with the block, otherwise this attempt would be refused too.
  const ForkRecovery recovery = test::runTask(engine->recoverFromFork(1, setter));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored.front(), "me");
  // One sync ran, so the device had one packet of its own to discard.
  EXPECT_EQ(recovery.discarded, 1);
  EXPECT_FALSE(service->running());
}

}  // namespace
}  // namespace qiv
