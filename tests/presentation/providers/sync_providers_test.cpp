/*
 * Tests a sync run from the progress events it sends to the status, report and last sync time it
 * leaves behind. A scripted service stands in for the engine: a test sets its events, result or
 * failure, puts it in the container and calls runSync. The progress controller is also tested
 * alone, fed with events by hand. The status gates the whole flow, since a run is refused while it
 * reads syncing, so tests put it back between runs.
 */
#include "presentation/providers/sync_providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "platform/json_preferences_store.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/run_sync_with_progress.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_engine_providers.h"
#include "support/async_test.h"
#include "support/fake_sync_service.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using domain::SyncStatus;
using S = SyncStage;
using St = SyncStageState;

// The optional parts default to absent, which matters to the report: an event without a fraction
// differs from one with a fraction of zero.
SyncProgress ev(SyncStage stage, SyncStageState state, std::optional<std::string> detail = std::nullopt,
               std::optional<std::string> error = std::nullopt, std::optional<double> fraction = std::nullopt) {
  return {stage, state, std::move(detail), std::move(error), fraction};
}

// A service whose run sends the given events, then answers `result` or
// throws `failure`.
class ScriptedSync : public test::FakeSyncService {
 public:
  std::vector<SyncProgress> events;
  SyncResult result{.success = true};
  std::string failure;
  // Set by a cancel request and never cleared, so it suits one check per service. The scripted run
  // itself does not look at it.
  bool cancelAsked = false;

  // The run is counted before anything can fail, so a throwing run counts too. The events go out
  // before the throw, which leaves a stage active when the failure arrives, and the exception
  // reaches whoever awaits the task.
  Task<SyncResult> performSync(SyncProgressCallback onProgress) override {
    ++syncs;
    for (const SyncProgress& event : events) {
      if (onProgress) onProgress(event);
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return result;
  }
  void requestCancel() override { cancelAsked = true; }
};

class SyncProvidersTest : public ::testing::Test {
 protected:
  // Only the preferences are replaced here. No service is set, so a test that does not call
  // useService runs with sync not configured.
  void SetUp() override {
    const fs::path dir =
        fs::path(std::getenv("QIV_TEST_SCRATCH")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    container_.overrideWith(preferencesStoreProvider, std::shared_ptr<PreferencesStore>(std::make_shared<JsonPreferencesStore>(
                                                          (dir / "preferences.json").string())));
  }
  void useService(std::shared_ptr<SyncService> service) { container_.overrideWith(syncServiceProvider, std::move(service)); }
  // Refers to the controller's own report, so it is read again for each check rather than kept
  // across a run.
  const SyncProgressReport& report() { return container_.read(syncProgressProvider).report(); }
  SyncStatus status() { return container_.read(syncStatusProvider); }

  ProviderContainer container_;
};

TEST(SyncProgressControllerTest, FoldsARunsEventsIntoTheReport) {
  SyncProgressController progress;
  int changes = 0;
  progress.signalChanged().connect([&] { ++changes; });
  progress.markCancelling();
  EXPECT_FALSE(progress.report().cancelling) << "no run, nothing to cancel";

  // A start puts every stage at pending, including those a previous run left in another state.
  progress.start();
  EXPECT_TRUE(progress.report().running);
  EXPECT_EQ(progress.report().stageStates.at(S::applying), St::pending);
  progress.update(ev(S::preparing, St::active, "Deriving encryption key"));
  progress.update(ev(S::authenticating, St::skipped, "Already signed in"));
  // Pushing becomes active while preparing still is, so preparing is closed as done.
  // Authenticating was skipped and is not rewritten.
  progress.update(ev(S::pushing, St::active, "Packaging local changes"));
  EXPECT_EQ(progress.report().stageStates.at(S::preparing), St::done) << "an active later stage ends earlier ones";
  EXPECT_EQ(progress.report().stageStates.at(S::authenticating), St::skipped) << "a skipped stage stays skipped";
  progress.update(ev(S::pushing, St::done, "2 changes pushed"));
  progress.update(ev(S::applying, St::active, "Applying", std::nullopt, 0.25));
  // Carries no fraction, so the 0.25 of the event before it stays in the report.
  progress.update(ev(S::applying, St::active, "Applying more"));
  EXPECT_EQ(progress.report().stageFractions.at(S::applying), 0.25) << "an event without a fraction keeps it";
  EXPECT_EQ(progress.report().stageDetails.at(S::pushing), "2 changes pushed");

  progress.markCancelling();
  EXPECT_TRUE(progress.report().cancelling);
  SyncResult cancelled = SyncResult::refused(SyncResult::kCancelledMessage);
  // The flag is what tells a cancel from a failure: both are refused results with a message, but
  // with the flag set the report shows no error.
  cancelled.cancelled = true;
  // Finishing a cancelled run turns the stage still active, applying, into skipped. Pushing had
  // ended and stays done, and the fractions are cleared.
  progress.finish(cancelled);
  EXPECT_FALSE(progress.report().running);
  EXPECT_FALSE(progress.report().cancelling);
  EXPECT_EQ(progress.report().stageStates.at(S::applying), St::skipped);
  EXPECT_EQ(progress.report().stageStates.at(S::pushing), St::done);
  EXPECT_TRUE(progress.report().stageFractions.empty());
  EXPECT_FALSE(progress.report().errorMessage) << "a cancel is not an error";
  EXPECT_FALSE(progress.report().failed());

  // The second run starts from a used report. Applying ended as skipped above, so finding it
  // pending below also shows that the start reset it.
  progress.start();
  progress.update(ev(S::pushing, St::failed, std::nullopt, "Bad state: Sync device id is not configured"));
  progress.finish(SyncResult::refused("Bad state: Sync device id is not configured"));
  EXPECT_TRUE(progress.report().failed());
  EXPECT_EQ(progress.report().stageStates.at(S::pushing), St::failed);
  EXPECT_EQ(progress.report().stageStates.at(S::applying), St::pending) << "later stages stay pending";
  EXPECT_EQ(progress.report().errorMessage, "Bad state: Sync device id is not configured");
  // Two starts, seven events, one effective cancel and two finishes make twelve changes. The bound
  // leaves some room instead of fixing one notification per call.
  EXPECT_GT(changes, 10);
}

TEST_F(SyncProvidersTest, WithoutAServiceOrRelayTheRunFailsWithTheReason) {
  test::runTask(runSync(container_));
  EXPECT_EQ(status(), SyncStatus::error);
  ASSERT_TRUE(report().result);
  EXPECT_EQ(report().errorMessage, "Sync is not configured. Set it up in Preferences \u2192 Sync.");

  auto peerOnly = std::make_shared<ScriptedSync>();
  // A service exists but has no relay, so the run has a different reason to give than in the first
  // half.
  peerOnly->relay = false;
  ProviderContainer other;
  other.overrideWith(syncServiceProvider, std::shared_ptr<SyncService>(peerOnly));
  test::runTask(runSync(other));
  EXPECT_EQ(other.read(syncProgressProvider).report().errorMessage, std::string(SyncResult::kNoServerMessage));
  // The refusal comes before the service is asked to sync at all.
  EXPECT_EQ(peerOnly->syncs, 0);
}

// An engine that throws instead of answering a result must not leave the
// status at syncing, where every later sync would be refused.
TEST_F(SyncProvidersTest, AThrowingRunEndsAsAFailureAndTheNextRunWorks) {
  auto service = std::make_shared<ScriptedSync>();
  service->failure = "the store refused the run's record";
  // Leaves preparing active when the exception comes, so the report is in the middle of a run.
  service->events = {ev(S::preparing, St::active, "Deriving encryption key")};
  useService(service);
  test::runTask(runSync(container_));
  EXPECT_EQ(status(), SyncStatus::error);
  EXPECT_TRUE(report().failed());
  EXPECT_FALSE(report().running);
  EXPECT_EQ(report().errorMessage, "the store refused the run's record");
  // Only a run that succeeds sets the time, as the second half of the test shows.
  EXPECT_FALSE(container_.read(lastSyncTimeProvider));

  service->failure.clear();
  // The service still reports local changes after the successful run, so the status ends at
  // pendingChanges instead of idle.
  service->pending = true;
  test::runTask(runSync(container_));
  // One run that threw and one that succeeded: the first did not block the second.
  EXPECT_EQ(service->syncs, 2);
  EXPECT_EQ(status(), SyncStatus::pendingChanges);
  EXPECT_TRUE(container_.read(lastSyncTimeProvider));
}

TEST_F(SyncProvidersTest, ARunWhileOneGoesAndCancelsChangeNothingExtra) {
  auto service = std::make_shared<ScriptedSync>();
  useService(service);
  // Setting the status by hand imitates a run in progress without needing a service that pauses
  // halfway.
  container_.controller(syncStatusProvider).value(SyncStatus::syncing);
  test::runTask(runSync(container_));
  EXPECT_EQ(service->syncs, 0);

  cancelSync(container_);
  EXPECT_FALSE(report().cancelling) << "no run going";
  // Starts the report alone, which is enough for a cancel to count. The second cancel must leave
  // the report as the first made it.
  container_.read(syncProgressProvider).start();
  cancelSync(container_);
  cancelSync(container_);
  EXPECT_TRUE(report().cancelling);
  EXPECT_TRUE(service->cancelAsked);

  // A cancelled run leaves the last sync time alone.
  container_.controller(syncStatusProvider).value(SyncStatus::idle);
  service->result = SyncResult::refused(SyncResult::kCancelledMessage);
  service->result.cancelled = true;
  // Goes through only because the status is idle again; left at syncing, it would be refused as
  // above.
  test::runTask(runSync(container_));
  EXPECT_EQ(status(), SyncStatus::idle);
  EXPECT_FALSE(container_.read(lastSyncTimeProvider));
}

// What a finished run leaves: the status. (The views follow what a run
// wrote to the store themselves; the store-bound tests show it.)
TEST_F(SyncProvidersTest, EveryRunEndsInTheStatusOfItsResult) {
  struct Case {
    const char* name;
    SyncResult result;
    SyncStatus status;
  };
  SyncResult unread{.success = true};
  // The run itself succeeds, but one packet it could not read is enough to turn idle into warning.
  unread.skippedPackets = {{"dev-b", 3, "decrypt", "tag mismatch"}};
  const Case cases[] = {
      {"success", SyncResult{.success = true, .applied = 2}, SyncStatus::idle},
      {"failed after applying", SyncResult{.applied = 3, .message = "API error: boom"}, SyncStatus::error},
      {"failed before applying", SyncResult{.message = "API error: boom"}, SyncStatus::error},
      {"packets not read", unread, SyncStatus::warning},
  };
  auto service = std::make_shared<ScriptedSync>();
  useService(service);
  // The two failures differ only in having applied something: 3 changes or none, the status is
  // error both times.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from idle, so the status found afterwards comes from this run and not from
    // the case before it.
    container_.controller(syncStatusProvider).value(SyncStatus::idle);
    service->result = c.result;
    test::runTask(runSync(container_));
    EXPECT_EQ(status(), c.status);
  }
  // A warning stays until the next run, like an error.
  container_.controller(syncStatusProvider).value(SyncStatus::warning);
  // From idle, pending changes would give pendingChanges, so the unchanged status shows that the
  // refresh leaves a warning alone.
  service->pending = true;
  test::runTask(refreshPendingSyncStatus(container_));
  EXPECT_EQ(status(), SyncStatus::warning);
}

// A relay server without its password: the run says so and where to set
// it, rather than that no server is configured.
TEST_F(SyncProvidersTest, AServerWithoutItsPasswordSaysThePasswordIsMissing) {
  auto peerOnly = std::make_shared<ScriptedSync>();
  peerOnly->relay = false;
  useService(peerOnly);
  // Address and user name are set and only the password is absent. With the same kind of service
  // but no such settings, the run gives the message about a missing server instead.
  container_.overrideWith(syncConfigProvider, SyncConfig{.enabled = true, .serverUrl = "https://relay.example",
                                                         .username = "dana", .deviceId = "desk"});
  test::runTask(runSync(container_));
  EXPECT_EQ(report().errorMessage, "The sync server's password is missing. Enter it in Preferences \u2192 Sync.");
  EXPECT_EQ(status(), SyncStatus::error);
}

TEST_F(SyncProvidersTest, PendingRefreshFollowsTheStatusRules) {
  auto service = std::make_shared<ScriptedSync>();
  useService(service);
  struct Case {
    SyncStatus before;
    bool pending;
    SyncStatus after;
  };
  // Syncing and error are left as they are. Otherwise pending changes give pendingChanges, and
  // without any, idle stays idle while pendingChanges and disabled become unknown, since nothing
  // pending does not prove that a sync took place.
  for (const Case& c : std::vector<Case>{{SyncStatus::idle, true, SyncStatus::pendingChanges},
                                         {SyncStatus::idle, false, SyncStatus::idle},
                                         {SyncStatus::pendingChanges, false, SyncStatus::unknown},
                                         {SyncStatus::disabled, false, SyncStatus::unknown},
                                         {SyncStatus::unknown, true, SyncStatus::pendingChanges},
                                         {SyncStatus::syncing, true, SyncStatus::syncing},
                                         {SyncStatus::error, true, SyncStatus::error}}) {
    container_.controller(syncStatusProvider).value(c.before);
    service->pending = c.pending;
    test::runTask(refreshPendingSyncStatus(container_));
    // Prints the starting status as a number and the pending flag, which together identify the
    // failing row.
    EXPECT_EQ(status(), c.after) << static_cast<int>(c.before) << " " << c.pending;
  }
}

}  // namespace
}  // namespace qiv
