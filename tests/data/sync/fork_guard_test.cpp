/*
 * Drives ForkGuard over a temporary store to pin down when a device may go on numbering its own
 * packets and what an identity reset changes. The check tests store own packets, set up what a
 * source or the relay holds, and read the decision from the returned flag or the exception type.
 * The reset test looks at the store from inside the identity setter as well as afterwards, because
 * the order of the steps matters. The fixture's device id, journal and running flag reach the
 * guard through its hooks, so a test can change or read them while the guard works.
 */
#include "data/sync/fork_guard.h"

#include <map>

#include <gtest/gtest.h>

#include "core/utils/hashing.h"
#include "data/database/qiv_database.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_journal.h"
#include "support/async_test.h"
#include "support/blobless_packet_source.h"
#include "support/relay_stand_in.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes payload(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Answers stream hashes from a map, or none.
class HashSource : public test::BloblessPacketSource {
 public:
  // Unset means the source cannot answer at all; an empty map is an answer that holds no packets.
  std::optional<std::map<std::int64_t, std::string>> hashes;
  std::string sourceName() const override { return "peer"; }
  Task<SyncVector> getVector() override { co_return SyncVector{}; }
  Task<RemoteChanges> getChanges(SyncVector, std::int64_t) override { co_return RemoteChanges{}; }
  Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(std::string, std::int64_t from,
                                                                            std::int64_t to) override {
    if (!hashes) co_return std::nullopt;
    std::map<std::int64_t, std::string> window;
    for (const auto& [c, h] : *hashes) {
      // Both bounds are inclusive: asked for 1 to 2 of a three-packet stream, it returns counters
      // 1 and 2.
      if (c >= from && c <= to) window[c] = h;
    }
    co_return window;
  }
};

class ForkGuardTest : public test::TempStoreTest {
 protected:
  // The lambdas capture the fixture, so a guard must not outlive it. The device id is read at each
  // call, which lets a setter change it halfway through a reset. The beginLog coroutine reaches
  // `this` through its closure, so the hooks must live until its task is done.
  SyncServiceHooks hooks() {
    return {.deviceId = [this] { return deviceId; },
            .beginLog = [this](std::string trigger,
                               std::optional<std::string> remote) -> Task<std::optional<SyncLogRun>> {
              co_return co_await journal->begin(std::move(trigger), deviceId, std::move(remote));
            },
            .running = &running};
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void storeOwn(std::int64_t counter, const std::string& text) {
    ASSERT_EQ(db().storeSyncPacket(deviceId, counter, payload(text)), SyncPacketStoreResult::stored);
  }
  // The base opens the store first, because the journal is built on db().
  void SetUp() override {
    TempStoreTest::SetUp();
    journal = std::make_unique<SyncJournal>(db());
  }
  std::string deviceId = "me";
  std::unique_ptr<SyncJournal> journal;
  SyncRunningFlag running;
};

// The source's view of this device's stream against the store's, as
// counters 1..n with the texts of their payloads.
TEST_F(ForkGuardTest, CheckDecidesBetweenNormalRecoverAndFork) {
  struct Case {
    const char* name;
    std::vector<std::string> local;                // own packets 1, 2, ...
    std::optional<std::vector<std::string>> remote;  // the source's; none: it cannot answer
    std::string outcome;                           // "normal", "recover", "fork", "diverged at <n>"
  };
  const std::vector<Case> cases = {
      {"equal streams", {"a", "b", "c"}, std::vector<std::string>{"a", "b", "c"}, "normal"},
      {"the source is behind", {"a", "b", "c", "d"}, std::vector<std::string>{"a", "b"}, "normal"},
      {"the source is ahead and agrees", {"a", "b"}, std::vector<std::string>{"a", "b", "c"}, "recover"},
      {"a fresh database under a used identity", {}, std::vector<std::string>{"a", "b"}, "recover"},
      {"the source is ahead and answers no hashes", {"a", "b"}, std::nullopt, "fork"},
      {"the source is behind and differs", {"a", "x", "c"}, std::vector<std::string>{"a", "b"}, "diverged at 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new store; otherwise the previous case's own packets would still
    // occupy counters 1, 2 and so on.
    TearDown();
    SetUp();
    HashSource source;
    SyncVector vector;
    for (std::size_t i = 0; i < c.local.size(); ++i) storeOwn(static_cast<std::int64_t>(i) + 1, c.local[i]);
    if (c.remote) {
      source.hashes.emplace();
      for (std::size_t i = 0; i < c.remote->size(); ++i) {
        (*source.hashes)[static_cast<std::int64_t>(i) + 1] = sha256Hex((*c.remote)[i]);
      }
      // The announced counter matches the hashes: remote a, b, c gives 3, against a local maximum
      // of 2 in the case that recovers.
      vector.set("me", static_cast<std::int64_t>(c.remote->size()));
    } else {
      // A source that announces 5 but gives no hashes leaves nothing to compare with the local 2,
      // so the guard has to assume a fork.
      vector.set("me", 5);
    }
    ForkGuard guard(db(), hooks());
    std::string outcome;
    try {
      // The flag is true when the source is ahead with matching hashes, and false when there is
      // nothing to fetch back.
      outcome = test::runTask(guard.checkForFork(source, vector)) ? "recover" : "normal";
    } catch (const SyncForkException& e) {
      outcome = "fork";
      EXPECT_EQ(e.localCounter(), 2);
      // rfind with position 0 tests for a prefix, so the rest of the message stays free to change.
      EXPECT_EQ(std::string(e.what()).rfind("Device stream fork detected: a remote node holds packet counter 5 for "
                                            "this device, but this device is at 2,",
                                            0),
                0u);
    } catch (const SyncStreamDivergedException& e) {
      outcome = "diverged at " + std::to_string(e.counter());
      EXPECT_EQ(guard.divergedCounter(), e.counter());
      // The local payload 2 is "x" and the source's is "b"; the message quotes eight hex digits of
      // each hash, the local one first.
      EXPECT_NE(std::string(e.what()).find("(" + sha256Hex(std::string("x")).substr(0, 8) + " here vs " +
                                            sha256Hex(std::string("b")).substr(0, 8) + " there)"),
                std::string::npos);
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// A restored backup against the relay stand-in: the relay holds own
// packets 1-4, the restored file 1-2 of them and another 3 of its own.
TEST_F(ForkGuardTest, ARestoredBackupIsCaughtByTheRelaysHashes) {
  test::RelayStandIn relay;
  ASSERT_FALSE(relay.url().empty());
  SyncApiClient client(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = "dana",
                                  .password = "relay login", .deviceId = "me", .deviceName = "test"});
  test::runTask(client.registerAccount());
  test::runTask(client.login());
  for (int c = 1; c <= 4; ++c) test::runTask(client.uploadPacket({}, c, "me", payload("p" + std::to_string(c))));
  storeOwn(1, "p1");
  storeOwn(2, "p2");
  // Counters 1 and 2 agree and 3 is the first mismatch. The relay is also ahead, at 4 against 3,
  // but the divergence must win over a recovery.
  storeOwn(3, "restored 3");
  SyncLogRun run = test::runTask(journal->begin("relay", "me", std::nullopt));
  ForkGuard guard(db(), hooks());
  // The guard gets a pointer, so the run has to stay alive during the check; the divergence is
  // journalled into it.
  guard.setRun(&run);
  EXPECT_THROW(test::runTask(guard.checkForFork(client, test::runTask(client.getVector()))),
               SyncStreamDivergedException);
  EXPECT_EQ(guard.divergedCounter(), 3);
  test::runTask(run.finish());
  SyncLogEventQuery query;
  query.runId = run.runId();
  const auto rows = db().getSyncLogEvents(query);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "Own stream diverged at #3: relay holds " + sha256Hex(std::string("p3")).substr(0, 12) +
                                 "\u2026");
}

TEST_F(ForkGuardTest, IdentityResetStoresTheNewIdFirstThenDiscardsAndRepackages) {
  // With the divergence at 7, the reset must drop 7, 8 and 9 and keep 1 to 6.
  for (int c = 1; c <= 9; ++c) storeOwn(c, "p" + std::to_string(c));
  db().setProperty(kAppliedVectorProperty, R"({"other":4,"me":9})");
  db().insertSyncPushLog(9, 100);
  ForkGuard guard(db(), hooks());

  // A setter that fails leaves everything as it was.
  const auto failing = [](std::string) -> Task<void> { throw std::runtime_error("settings not writable"); };
  // The failing setter is a plain function, not a coroutine, so it throws when called, before
  // there is a task to await.
  EXPECT_THROW(test::runTask(guard.recoverFromFork(7, failing)), std::runtime_error);
  // The flag must be released on the error path too, or later syncs would be refused.
  EXPECT_FALSE(running.isSet());
  EXPECT_EQ(db().maxStoredSyncCounterFor("me"), 9);
  EXPECT_EQ(db().getProperty("sync_v2_repackage_needed"), std::nullopt);

  {
    // The hold lasts to the end of this block. The setter passed below would throw a runtime_error
    // of its own, so getting the StateError text shows that the running check comes first.
    const auto hold = running.take("busy");
    try {
      test::runTask(guard.recoverFromFork(7, failing));
      ADD_FAILURE() << "reset during a sync";
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot reset the device identity during a sync");
    }
  }

  std::string stored;
  std::int64_t ownBefore = 9;
  const auto setter = [&](std::string id) -> Task<void> {
    // ownBefore is captured by reference: the first reset expects 9 here, the last one 6.
    EXPECT_EQ(db().maxStoredSyncCounterFor("me"), ownBefore);  // nothing discarded yet
    EXPECT_TRUE(running.isSet());
    stored = id;
    deviceId = id;
    co_return;
  };
  deviceId = "me";
  // The setter has already switched the device id when the discard happens, yet the packets
  // dropped are those of the old id "me".
  const ForkRecovery recovery = test::runTask(guard.recoverFromFork(7, setter));
  EXPECT_EQ(recovery.discarded, 3);
  EXPECT_EQ(recovery.message(),
            "This device now syncs under a new identity. Its next sync publishes a full copy of the current "
            "database, which every other device merges normally. 3 unusable packets were discarded.");
  EXPECT_EQ(stored.size(), 36u);
  EXPECT_EQ(db().maxStoredSyncCounterFor("me"), 6);
  // Only the own entry falls back, from 9 to 6; what was applied from the other device stays.
  EXPECT_EQ(readAppliedVector(db()), (SyncVector{{"other", 4}, {"me", 6}}));
  // The row inserted above lies within this bound, so an empty answer means the reset removed it.
  EXPECT_EQ(db().getPushLogTaskHidAtOrBelow(100), std::nullopt);
  EXPECT_EQ(db().getProperty("sync_v2_repackage_needed"), "1");
  EXPECT_FALSE(running.isSet());
  const auto runs = db().getSyncLogRuns();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].trigger, "identity-reset");
  SyncLogEventQuery query;
  query.runId = runs[0].id;
  const auto rows = db().getSyncLogEvents(query);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "Device identity reset: me \u2192 " + stored + ", 3 own packets discarded");
  // The event carries the counter where the streams diverged, not the highest one discarded.
  EXPECT_EQ(rows[0].counter, 7);

  // Without a diverged counter nothing is discarded.
  ownBefore = 6;
  // The device already runs under the first reset's id here, while the six packets kept under "me"
  // are still in the store.
  const ForkRecovery plain = test::runTask(guard.recoverFromFork(std::nullopt, setter));
  EXPECT_EQ(plain.discarded, 0);
  // The sentence about discarded packets is left out when the count is zero.
  EXPECT_EQ(plain.message().find("discarded"), std::string::npos);
}

}  // namespace
}  // namespace qiv
