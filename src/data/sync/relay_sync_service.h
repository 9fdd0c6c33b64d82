// The sync engine of one open database and sync identity: the relay run
// (keys, sign-in, push, pull and apply, attachments) with its stages and
// progress events, one exchange with a peer, cooperative cancellation, and
// the begin and end of each run's journal entry. Pulling and applying are
// PacketIngest's (owned here for the service's lifetime, so a run reports
// only its own skipped packets while the list grows for the object's
// life); packaging and push, orphan retry, the fork check and attachment
// bytes are run steps set from outside (sync_run_steps.h), which do nothing
// until set.
//
// One sync at a time: a relay run, an exchange or a compaction holds the
// running flag; the flags and the apply meter are reset on every way out of
// a run. Everything runs on the main loop; no transaction spans a
// suspension (PacketIngest applies in bounded transactions).
//
// Main loop only. Built by syncServiceProvider; borrows the store, the
// keys and the journal, which outlive it (the provider rebuilds the
// service with each of them). A caller keeps its shared_ptr while it
// awaits a run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "data/database/sync_vector.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_config.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_run_steps.h"
#include "data/sync/sync_running_flag.h"
#include "data/sync/sync_service.h"
#include "data/sync/sync_service_hooks.h"

namespace qiv {

class HistoryService;
class QivDatabase;
class SyncApiClient;
class SyncCrypto;

class RelaySyncService final : public SyncService {
 public:
  // The state errors of key preparation (their text form is "Bad state: "
  // and the message).
  static constexpr std::string_view kNoPasswordMessage =
      "Database password is not available; cannot derive the sync key. Sync requires a password-protected "
      "database.";
  static constexpr std::string_view kNoUsernameMessage = "Sync username is not configured";

  // `relayClient` is null when no relay server is configured; `journal`
  // null writes no journal. No store access.
  RelaySyncService(std::shared_ptr<SyncApiClient> relayClient, SyncConfig config, SyncCrypto& crypto,
                   std::optional<std::string> databasePassword, QivDatabase& database,
                   std::shared_ptr<HistoryService> historyService, SyncJournal* journal,
                   PacketIngest::Options ingestOptions = {});
  ~RelaySyncService() override;
  RelaySyncService(const RelaySyncService&) = delete;
  RelaySyncService& operator=(const RelaySyncService&) = delete;

  // The run steps supplied from outside; null keeps the ones that do
  // nothing. Set before the first run.
  void setPushSteps(std::unique_ptr<SyncPushSteps> steps);
  void setSourceSteps(std::unique_ptr<SyncSourceSteps> steps);

  bool hasRelayClient() const override { return relayClient_ != nullptr; }
  [[nodiscard]] Task<bool> hasPendingLocalChanges() override;
  [[nodiscard]] Task<SyncResult> performSync(SyncProgressCallback onProgress) override;
  // performSync under a hold of the running flag its caller took (a
  // compaction): the flag stays set when the run ends.
  [[nodiscard]] Task<SyncResult> performSyncHeld(SyncRunningFlag::Hold& hold, SyncProgressCallback onProgress);
  [[nodiscard]] Task<void> syncWithRelay() override;
  using SyncService::exchangeWithSource;
  [[nodiscard]] Task<std::int64_t> exchangeWithSource(PacketSource& source, std::string trigger,
                                                      SyncExchangeTally* tally) override;
  void requestCancel() override;
  [[nodiscard]] Task<void> prepareCrypto() override;
  [[nodiscard]] Task<RemovedBlobsResult> collectRemovedBlobs() override;
  [[nodiscard]] Task<bool> fetchAttachmentNow(std::int64_t attachmentId) override;

  // Packages this device's unsent history outside a run (the peer server
  // asks before it answers a vector request). Answers the changes
  // packaged.
  [[nodiscard]] Task<std::int64_t> packageLocalChanges() override;

  // The packets a run expects to apply given the source's vector: over the
  // origins of that vector and of the local sync vector, this device's own
  // left out, the sum of what the source holds beyond the local store plus
  // what the store holds beyond the applied vector.
  std::int64_t packetsToApply(const SyncVector& sourceVector);

  // A sync (relay run, exchange, compaction) holds the service.
  bool running() const { return running_.isSet(); }
  // The flag itself, shared with the parts that run beside a sync.
  SyncRunningFlag& runningFlag() { return running_; }
  // What those parts need of this service; valid for its lifetime.
  SyncServiceHooks hooks();
  SyncSourceSteps& sourceSteps() { return *sourceSteps_; }
  SyncPushSteps& pushSteps() { return *pushSteps_; }
  const SyncConfig& config() const { return config_; }
  QivDatabase& database() { return database_; }
  PacketIngest& ingest() { return ingest_; }
  // The ids of every packet skipped in this object's lifetime, each once.
  std::vector<std::string> skippedPacketIds() const { return ingest_.skippedPacketIds(); }

 private:
  // Resets the run's flags, meter and journal link however the run ends.
  class RunGuard;

  // Keys, then a login when the client holds no access token (`onLogin`
  // first, when given).
  [[nodiscard]] Task<void> prepareSync(SyncApiClient& client, std::function<void()> onLogin);
  // Opens the run's journal entry (none without a journal) and links it to
  // the ingest.
  [[nodiscard]] Task<void> beginLog(std::string trigger, std::string remote);
  // Detaches the open journal entry and finishes it.
  [[nodiscard]] Task<void> endLog(std::string outcome, std::optional<std::string> error = std::nullopt);
  void note(SyncLogLevel level, std::string message);
  void logExchangeStart(const std::string& sourceName, const SyncVector& sourceVector);
  void throwIfCancelled() const;
  // The hooks' key and login preparation and their journal runs.
  [[nodiscard]] Task<void> prepareForPart();
  [[nodiscard]] Task<std::optional<SyncLogRun>> openPartLog(std::string trigger, std::optional<std::string> remote);
  [[nodiscard]] Task<SyncResult> runSync(SyncRunningFlag::Hold* held, SyncProgressCallback onProgress);
  SyncRunContext context();
  std::string relayName() const;

  std::shared_ptr<SyncApiClient> relayClient_;
  SyncConfig config_;
  SyncCrypto& crypto_;
  std::optional<std::string> databasePassword_;
  QivDatabase& database_;
  std::shared_ptr<HistoryService> historyService_;
  SyncJournal* journal_;
  std::optional<SyncLogRun> currentRun_;
  PacketIngest ingest_;
  std::unique_ptr<SyncPushSteps> pushSteps_;
  std::unique_ptr<SyncSourceSteps> sourceSteps_;
  std::unique_ptr<ApplyMeter> applyMeter_;
  SyncRunningFlag running_;
  bool cancelRequested_ = false;
  // Cancelled with the request, so that a request waiting on the relay
  // stops at once rather than at its time-out; a new one for every run.
  CancelSource runCancel_;
};

}  // namespace qiv
