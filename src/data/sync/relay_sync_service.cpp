/*
 * Drives one sync run from keys to journal entry, against a relay in runSync or against a peer in
 * exchangeWithSource. A run derives the key, reads the source's vector, checks for a fork,
 * packages local changes, applies stored and then newly pulled packets, retries orphans, packages
 * again, and fetches missing attachment bytes. The step objects and the ingest do the work, while
 * this code fixes their order and carries counts and failures out. currentRun_, applyMeter_ and
 * the cancel state belong to the run in progress; RunGuard sets them up or clears them. runSync
 * turns a failure into a SyncResult, whereas exchangeWithSource rethrows it.
 */
#include "data/sync/relay_sync_service.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/services/history_service.h"
#include "data/sync/apply_meter.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_crypto.h"

namespace qiv {
namespace {

// Starting from an explicit object makes an empty vector print as {} rather than null, and the
// ordered type keeps the origins in the vector's own iteration order.
nlohmann::ordered_json vectorJson(const SyncVector& vector) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [origin, counter] : vector) object[origin] = counter;
  return object;
}

// The text a failed run reports: a state error reads "Bad state: <message>".
std::string failureText(const std::exception_ptr& error) {
  // Rethrowing is the way to get the type back out of an exception_ptr. The specific handlers
  // stand before std::exception because the first match wins. The pointer must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    return std::string("Bad state: ") + e.what();
  } catch (const SqlError& e) {
    return "This device's store refused the sync's writes: " + failureInWords(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

// Catches by reference, so types derived from OperationCancelled count as well. Anything else,
// including a thrown value that is no std::exception, answers false.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Ties the per-run state to a scope in the coroutine frame, so a return, an exception and a
// destroyed coroutine all clean up alike. The destructor body runs before hold_ is destroyed,
// which means the running flag is given back after the rest has been reset.
class RelaySyncService::RunGuard {
 public:
  // Takes the running flag, unless the caller runs under a hold of its own
  // (which then outlives this guard).
  explicit RunGuard(RelaySyncService& service, SyncRunningFlag::Hold* held = nullptr) : service_(service) {
    // With a caller's hold, hold_ stays empty and releases nothing at the end.
    if (!held) hold_ = service_.running_.take(std::string(SyncResult::kAlreadyRunningMessage));
    // A cancel aimed at an earlier run must not stop this one. The source is replaced too, since a
    // source that was cancelled once stays cancelled.
    service_.cancelRequested_ = false;
    service_.runCancel_ = CancelSource();
    if (service_.relayClient_) service_.relayClient_->setCancelToken(service_.runCancel_.token());
  }
  ~RunGuard() {
    // Requests made between runs, such as the login in prepareForPart, must not carry the token of
    // a finished run.
    if (service_.relayClient_) service_.relayClient_->setCancelToken({});
    service_.cancelRequested_ = false;
    // The ingest holds plain pointers to the meter and to the journal run, so each is detached
    // before the object it points to is destroyed.
    service_.ingest_.setApplyMeter(nullptr);
    service_.applyMeter_.reset();
    // A run that left without ending its journal entry (a failure inside
    // the failure handling) leaves it open; the journal marks it
    // interrupted at its next housekeeping.
    service_.ingest_.setJournalRun(nullptr);
    service_.currentRun_.reset();
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  RelaySyncService& service_;
  SyncRunningFlag::Hold hold_;
};

// ingest_ is built from config_, crypto and database after config has been moved from, so it reads
// the member config_; this relies on config_ being declared before ingest_. A missing device id
// becomes the empty string. Both step pointers start with the do-nothing objects, so the rest of
// the code uses them without a null check.
RelaySyncService::RelaySyncService(std::shared_ptr<SyncApiClient> relayClient, SyncConfig config, SyncCrypto& crypto,
                                   std::optional<std::string> databasePassword, QivDatabase& database,
                                   std::shared_ptr<HistoryService> historyService, SyncJournal* journal,
                                   PacketIngest::Options ingestOptions)
    : relayClient_(std::move(relayClient)),
      config_(std::move(config)),
      crypto_(crypto),
      databasePassword_(std::move(databasePassword)),
      database_(database),
      historyService_(std::move(historyService)),
      journal_(journal),
      ingest_(database, crypto, config_.deviceId.value_or(""), ingestOptions),
      pushSteps_(std::make_unique<SyncPushSteps>()),
      sourceSteps_(std::make_unique<SyncSourceSteps>()) {
  // The lambda keeps this, which holds because the ingest is a member and the service can be
  // neither copied nor moved.
  ingest_.setCancelCheck([this] { return cancelRequested_; });
}

// Defined here because destroying the unique_ptr to ApplyMeter needs the complete type, which this
// file includes.
RelaySyncService::~RelaySyncService() = default;

// Null becomes a fresh do-nothing object, which keeps pushSteps_ non-null. The previous object is
// destroyed at once, so a coroutine of it that is still suspended would be left without its
// object.
void RelaySyncService::setPushSteps(std::unique_ptr<SyncPushSteps> steps) {
  pushSteps_ = steps ? std::move(steps) : std::make_unique<SyncPushSteps>();
}

void RelaySyncService::setSourceSteps(std::unique_ptr<SyncSourceSteps> steps) {
  sourceSteps_ = steps ? std::move(steps) : std::make_unique<SyncSourceSteps>();
}

Task<bool> RelaySyncService::hasPendingLocalChanges() { co_return co_await pushSteps_->hasPendingLocalChanges(); }

// Cancels by two routes: the flag is polled between steps and by the ingest, and the token wakes a
// relay request that is waiting. Without a run there is nothing to stop and the request is
// dropped.
void RelaySyncService::requestCancel() {
  if (!running_.isSet()) return;
  cancelRequested_ = true;
  runCancel_.cancel();
}

// The checkpoint placed between steps and handed to them through context(). It throws rather than
// returns, so a cancellation takes the same way out as a failure and is told apart later by
// isCancellation.
void RelaySyncService::throwIfCancelled() const {
  if (cancelRequested_) throw SyncCancelledException();
}

// Takes the journal run's address at the moment of the call, so a context is made after beginLog
// and must not be used once endLog has moved the run away. The run is null without a journal or
// outside a run.
SyncRunContext RelaySyncService::context() {
  return SyncRunContext{.run = currentRun_ ? &*currentRun_ : nullptr,
                        .ingest = &ingest_,
                        .throwIfCancelled = [this] { throwIfCancelled(); }};
}

std::string RelaySyncService::relayName() const {
  return SyncJournal::relayRemote(config_.serverUrl.value_or(""));
}

// Missing and empty are refused alike, before any derivation starts. With both values absent, the
// password's message is the one reported.
Task<void> RelaySyncService::prepareCrypto() {
  if (!databasePassword_ || databasePassword_->empty()) throw StateError(std::string(kNoPasswordMessage));
  if (!config_.username || config_.username->empty()) throw StateError(std::string(kNoUsernameMessage));
  co_await crypto_.deriveKey(*databasePassword_, *config_.username);
}

// The key is derived even when the client already holds a token, because a token says nothing
// about the key. onLogin fires just before a real login, and runSync uses that to tell whether one
// took place.
Task<void> RelaySyncService::prepareSync(SyncApiClient& client, std::function<void()> onLogin) {
  co_await prepareCrypto();
  if (client.hasAccessToken()) co_return;
  if (onLogin) onLogin();
  co_await client.login();
}

// Without a journal currentRun_ stays empty, and note, logExchangeStart and endLog then do
// nothing. The ingest receives an address inside the optional, so the run may not be moved or
// reset while it is still linked.
Task<void> RelaySyncService::beginLog(std::string trigger, std::string remote) {
  if (!journal_) co_return;
  currentRun_.emplace(co_await journal_->begin(std::move(trigger), config_.deviceId.value_or(""), std::move(remote)));
  ingest_.setJournalRun(&*currentRun_);
}

// Detaches, moves out and empties currentRun_ before suspending in finish, so nothing can add to
// an entry that is being closed. A second call finds no run and does nothing.
Task<void> RelaySyncService::endLog(std::string outcome, std::optional<std::string> error) {
  ingest_.setJournalRun(nullptr);
  if (!currentRun_) co_return;
  SyncLogRun run = std::move(*currentRun_);
  currentRun_.reset();
  co_await run.finish(std::move(outcome), std::move(error));
}

void RelaySyncService::note(SyncLogLevel level, std::string message) {
  if (currentRun_) currentRun_->add(sync_log_kind::note, {.level = level, .message = std::move(message)});
}

// Called before anything is packaged or applied, so the three vectors in the entry show where the
// run started.
void RelaySyncService::logExchangeStart(const std::string& sourceName, const SyncVector& sourceVector) {
  if (!currentRun_) return;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["local_vector"] = vectorJson(database_.getSyncVector());
  detail["applied_vector"] = vectorJson(readAppliedVector(database_));
  detail["remote_vector"] = vectorJson(sourceVector);
  currentRun_->add(sync_log_kind::exchangeStart, {.detail = std::move(detail), .message = "Exchange with " + sourceName});
}

// Mirrors the two apply steps of a run: the pull, then the backlog already in the store. If the
// source has 10 packets of an origin, the store 7 and the applied vector 5, it adds 3 and 2,
// giving 5. A source that is behind, say at 4, adds 0 rather than a negative number.
std::int64_t RelaySyncService::packetsToApply(const SyncVector& sourceVector) {
  const SyncVector local = database_.getSyncVector();
  const SyncVector applied = readAppliedVector(database_);
  const std::string own = config_.deviceId.value_or("");
  std::set<std::string> origins;
  for (const auto& [origin, counter] : sourceVector) origins.insert(origin);
  for (const auto& [origin, counter] : local) origins.insert(origin);
  std::int64_t total = 0;
  for (const std::string& origin : origins) {
    if (origin == own) continue;
    const std::int64_t held = local.counterFor(origin);
    total += std::max<std::int64_t>(sourceVector.counterFor(origin) - held, 0);
    total += std::max<std::int64_t>(held - applied.counterFor(origin), 0);
  }
  return total;
}

Task<SyncResult> RelaySyncService::performSync(SyncProgressCallback onProgress) {
  co_return co_await runSync(nullptr, std::move(onProgress));
}

Task<SyncResult> RelaySyncService::performSyncHeld(SyncRunningFlag::Hold& hold, SyncProgressCallback onProgress) {
  co_return co_await runSync(&hold, std::move(onProgress));
}

Task<SyncResult> RelaySyncService::runSync(SyncRunningFlag::Hold* held, SyncProgressCallback onProgress) {
  // Both refusals and the running flag are settled before the first
  // suspension, so two runs started in one turn cannot both pass.
  if (!relayClient_) co_return SyncResult::refused(SyncResult::kNoServerMessage);
  // A caller with a hold has already set the flag, so its hold is tested instead; testing the flag
  // would refuse the caller's own run.
  if (held ? !held->holds() : running_.isSet()) co_return SyncResult::refused(SyncResult::kAlreadyRunningMessage);
  const std::shared_ptr<SyncApiClient> client = relayClient_;
  RunGuard guard(*this, held);
  // Stands before the try because the failure path reads this run's applied count and skipped
  // packets even if the very first step throws.
  ingest_.beginRun();

  SyncStage stage = SyncStage::preparing;
  // Captures stage by reference, so an event carries the stage current at the call. A new stage is
  // therefore assigned before its active event is sent, and after the done event of the one
  // before.
  auto send = [&onProgress, &stage](SyncStageState state, std::optional<std::string> detail = std::nullopt,
                                    std::optional<std::string> error = std::nullopt,
                                    std::optional<double> fraction = std::nullopt) {
    if (onProgress) onProgress(SyncProgress{stage, state, std::move(detail), std::move(error), fraction});
  };

  std::exception_ptr failure;
  std::int64_t packaged = 0;
  std::int64_t uploaded = 0;
  std::int64_t applied = 0;
  // Counted apart from applied because the ingest's own count leaves orphans out, and the failure
  // path has to add them itself.
  std::int64_t orphansApplied = 0;
  std::vector<SyncChange> pushedList;
  std::vector<SyncChange> appliedList;
  try {
    co_await beginLog(std::string(sync_log_trigger::relay), relayName());

    send(SyncStageState::active, "Deriving encryption key");
    // The callback runs only when a login is needed. It closes the preparing stage and opens
    // authenticating, both before the login request goes out.
    co_await prepareSync(*client, [&] {
      send(SyncStageState::done);
      stage = SyncStage::authenticating;
      send(SyncStageState::active, "Validating credentials");
    });
    // Still preparing means the callback did not run: the client held a token, so the sign-in
    // stage is reported as skipped.
    if (stage == SyncStage::preparing) {
      send(SyncStageState::done);
      stage = SyncStage::authenticating;
      send(SyncStageState::skipped, "Already signed in");
    } else {
      send(SyncStageState::done);
    }
    throwIfCancelled();

    stage = SyncStage::pushing;
    send(SyncStageState::active, "Packaging local changes");
    // Fetched once for the fork check, the upload and the meter's total, so all three work from
    // the same view of the relay.
    const SyncVector relayVector = co_await client->getVector();
    logExchangeStart(client->sourceName(), relayVector);
    SyncRunContext steps = context();
    // While recovering, nothing is packaged in this run, neither here nor in the later pass. The
    // upload still runs, for packets that were packaged before.
    const bool recovering = co_await sourceSteps_->checkForFork(steps, *client, relayVector);
    throwIfCancelled();

    if (recovering) {
      send(SyncStageState::active, "Recovering this device's own history");
    } else {
      // Seam: packaging is supplied by the push steps; by default nothing
      // is packaged.
      packaged = co_await pushSteps_->packageLocalChanges(steps, &pushedList);
    }
    throwIfCancelled();

    send(SyncStageState::active, "Uploading to server");
    // Seam: the upload is supplied by the push steps; by default nothing
    // is sent.
    uploaded = co_await pushSteps_->pushToRelay(steps, *client, relayVector);
    // Packets packaged earlier (by an exchange with a peer) count as what
    // they are: uploaded, not "0 changes".
    send(SyncStageState::done, packaged != 0  ? countText(packaged, "change pushed", "changes pushed")
                               : uploaded != 0 ? countText(uploaded, "packet uploaded", "packets uploaded")
                                               : std::string("No local changes"));

    stage = SyncStage::applying;
    send(SyncStageState::active, "Downloading remote changes");
    // The total is taken before the backlog and the pull move the local and applied vectors. The
    // callback refers to send in this coroutine's frame, so the meter must be gone before the
    // frame is; both the normal and the failure path see to that.
    applyMeter_ = std::make_unique<ApplyMeter>(
        packetsToApply(relayVector),
        [&send](const std::string& text, std::optional<double> fraction) {
          send(SyncStageState::active, text, std::nullopt, fraction);
        });
    ingest_.setApplyMeter(applyMeter_.get());
    // Packets already in the store are applied ahead of those the pull adds.
    applied += co_await ingest_.applyBacklog(&appliedList);
    applied += co_await ingest_.pullFromSource(*client, &appliedList);
    ingest_.setApplyMeter(nullptr);
    applyMeter_.reset();
    throwIfCancelled();
    // A refusal by the store does not come out of the pull as an exception; the ingest keeps it.
    // It is turned into a failure here, after the cancel check, so a cancelled run is still
    // reported as cancelled.
    if (const std::optional<std::string>& refusal = ingest_.storeRefusalInRun()) {
      // Chunks written before the refusal stay: say how far it got.
      throw std::runtime_error("The pull stopped part-way: " + *refusal + ". " +
                               countText(ingest_.appliedInRun(), "change was", "changes were") +
                               " applied; the rest follow at the next sync.");
    }

    // Comes after the pull because the entity an orphan waits for may have just arrived.
    orphansApplied = co_await pushSteps_->retryOrphans(steps, &appliedList);
    applied += orphansApplied;
    throwIfCancelled();

    // Conflict copies made while applying go out in this run, so that one
    // round of syncs converges instead of waiting for this device's next.
    if (!recovering) {
      const std::int64_t copies = co_await pushSteps_->packageLocalChanges(steps, &pushedList);
      if (copies > 0) {
        send(SyncStageState::active, "Uploading changes made while applying");
        packaged += copies;
        // The first vector is out of date by now, since the upload above may have changed what the
        // relay holds. A fresh one lets the push steps choose from the current state.
        const SyncVector nowHeld = co_await client->getVector();
        uploaded += co_await pushSteps_->pushToRelay(steps, *client, nowHeld);
      }
      throwIfCancelled();
    }

    // Runs after applying because applied attachment changes are what leave rows waiting for
    // bytes.
    const std::int64_t downloaded = co_await sourceSteps_->fetchMissingBlobs(steps, *client);
    throwIfCancelled();
    if (downloaded > 0) {
      send(SyncStageState::active, countText(downloaded, "attachment downloaded", "attachments downloaded"));
    }
    sourceSteps_->logBlobsWaiting(steps);
    // Counted after the download, so it is what this run could not fetch. It goes both into the
    // closing text and into the result.
    const auto missing = static_cast<std::int64_t>(database_.missingBlobHashes().size());
    if (missing > 0) {
      send(SyncStageState::active, countText(missing, "attachment still to download", "attachments still to download"));
    }
    // Unread packets leave this device behind: never "up to date" then.
    const auto unread = static_cast<std::int64_t>(ingest_.runSkippedPackets().size());
    // With nothing applied, 2 unread packets and 1 missing attachment, the text starts empty and
    // becomes "2 packets could not be read, 1 attachment still to download". The comma is added
    // only when something stands before it.
    std::string appliedText = applied != 0                  ? countText(applied, "change applied", "changes applied")
                              : unread != 0 || missing > 0 ? std::string()
                                                           : std::string("Already up to date");
    if (unread != 0) {
      appliedText += (appliedText.empty() ? "" : ", ") +
                     countText(unread, "packet could not be read", "packets could not be read");
    }
    const std::optional<std::string> blobFailure = missing > 0 ? sourceSteps_->lastBlobFailure() : std::nullopt;
    if (missing > 0) {
      appliedText += (appliedText.empty() ? "" : ", ") +
                     countText(missing, "attachment still to download", "attachments still to download") +
                     (blobFailure ? " (" + *blobFailure + ")" : std::string());
    }
    send(SyncStageState::done, appliedText);

    // 1 records a successful run, and the failure path writes 0. The journal entry is still open
    // here, so if this write throws, the entry is closed as failed.
    database_.insertSync(1);
    co_await endLog(std::string(sync_log_outcome::ok));

    SyncResult result;
    // pushed counts changes while uploaded counts packets, so the two numbers need not agree.
    result.success = true;
    result.pushed = packaged;
    result.uploaded = uploaded;
    result.applied = applied;
    result.pushedChanges = summarizeChanges(database_, pushedList);
    result.appliedChanges = summarizeChanges(database_, appliedList);
    result.skippedPackets = ingest_.runSkippedPackets();
    result.lwwSkips = ingest_.applier().summarizeLwwSkips();
    result.attachmentsMissing = missing;
    result.attachmentsMissingWhy = blobFailure;
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }

  // The handling suspends (the journal's end), which a handler may not.
  ingest_.setApplyMeter(nullptr);
  applyMeter_.reset();
  SyncResult result;
  result.skippedPackets = ingest_.runSkippedPackets();
  // What was applied before the failure stays in the store, and the
  // screens showing it must reload.
  result.applied = ingest_.appliedInRun() + orphansApplied;
  // A cancellation is not a failure: it leaves no failed sync record and closes the journal entry
  // with an outcome of its own.
  if (isCancellation(failure)) {
    send(SyncStageState::skipped, "Cancelled");
    note(SyncLogLevel::warning, "Cancelled by the user; progress so far is kept");
    co_await endLog(std::string(sync_log_outcome::cancelled));
    result.message = std::string(SyncResult::kCancelledMessage);
    result.cancelled = true;
    co_return result;
  }
  const std::string text = failureText(failure);
  send(SyncStageState::failed, std::nullopt, text);
  try {
    database_.insertSync(0);
  } catch (...) {
    // The store that failed the run may refuse its record too (a full
    // disk); the run's result, with what it applied, is still the report.
  }
  note(SyncLogLevel::error, "Sync failed: " + text);
  co_await endLog(std::string(sync_log_outcome::failed), text);
  result.message = text;
  co_return result;
}

// For callers that want exceptions instead of a result. Cancellation keeps its own type, and any
// other unsuccessful result becomes a runtime_error with its message.
Task<void> RelaySyncService::syncWithRelay() {
  const SyncResult result = co_await performSync({});
  if (result.cancelled) throw SyncCancelledException();
  if (!result.success) throw std::runtime_error(result.message.value_or("Sync failed"));
}

// Differs from the relay run in that nothing is uploaded, no progress is sent and no sync record
// is written: the peer pulls what is packaged here. The caller must keep source and tally alive
// until the task ends.
Task<std::int64_t> RelaySyncService::exchangeWithSource(PacketSource& source, std::string trigger,
                                                        SyncExchangeTally* tally) {
  const std::string name = source.sourceName();
  if (running_.isSet()) {
    // Another run holds the service: journal the refusal in a run of its
    // own, leaving the other run's entry alone.
    if (journal_) {
      SyncLogRun busy = co_await journal_->begin(trigger, config_.deviceId.value_or(""), name);
      busy.add(sync_log_kind::note, {.level = SyncLogLevel::warning, .message = "Skipped: another sync was in progress"});
      co_await busy.finish(std::string(sync_log_outcome::busy));
    }
    // -1 means that no exchange took place, as distinct from 0 for one that applied nothing. The
    // caller's tally is left untouched.
    co_return -1;
  }
  RunGuard guard(*this);
  ingest_.beginRun();
  SyncExchangeTally own;
  // Writing straight into the caller's tally lets its counts survive an exception, which the
  // return value cannot. It is cleared first so that no numbers of an earlier exchange remain.
  SyncExchangeTally& done = tally ? *tally : own;
  done = SyncExchangeTally{};
  std::int64_t orphansApplied = 0;
  std::exception_ptr failure;
  try {
    co_await beginLog(trigger, name);
    co_await prepareCrypto();
    const SyncVector sourceVector = co_await source.getVector();
    logExchangeStart(name, sourceVector);
    SyncRunContext steps = context();
    const bool recovering = co_await sourceSteps_->checkForFork(steps, source, sourceVector);
    // This device's newest edits go into its store for the peer to pull.
    if (!recovering) co_await pushSteps_->packageLocalChanges(steps, nullptr);
    co_await ingest_.applyBacklog();
    co_await ingest_.pullFromSource(source);
    done.applied = ingest_.appliedInRun();
    orphansApplied = co_await pushSteps_->retryOrphans(steps, nullptr);
    done.applied += orphansApplied;
    // Conflict copies made while applying are packaged now, for the peer
    // to pull in this session (the coordinator asks it to). They are the
    // tasks created here since the pull began; other local edits made
    // meanwhile wait for the next exchange, as they always did.
    if (!recovering) {
      std::vector<SyncChange> packaged;
      co_await pushSteps_->packageLocalChanges(steps, &packaged);
      std::set<std::string> created;
      // The set counts tasks, not changes: a copy packaged as three creation changes with one
      // world id counts once.
      for (const SyncChange& change : packaged) {
        if (change.entityType == "task" && change.isCreation) created.insert(change.worldId);
      }
      done.copiesPackaged = static_cast<std::int64_t>(created.size());
    }
    co_await sourceSteps_->fetchMissingBlobs(steps, source);
    sourceSteps_->logBlobsWaiting(steps);
    co_await endLog(std::string(sync_log_outcome::ok));
    co_return done.applied;
  } catch (...) {
    failure = std::current_exception();
  }
  // Brought up to date before the rethrow, so a caller that catches the error still learns how
  // much reached the store.
  done.applied = ingest_.appliedInRun() + orphansApplied;
  const std::string text = isCancellation(failure) ? std::string(SyncResult::kCancelledMessage) : failureText(failure);
  note(SyncLogLevel::error, "Exchange failed: " + text);
  co_await endLog(std::string(sync_log_outcome::failed), text);
  std::rethrow_exception(failure);
}

Task<std::int64_t> RelaySyncService::packageLocalChanges() {
  // Outside a run the context has no journal run. The null list below tells the steps that the
  // count alone is wanted.
  SyncRunContext steps = context();
  co_return co_await pushSteps_->packageLocalChanges(steps, nullptr);
}

Task<RemovedBlobsResult> RelaySyncService::collectRemovedBlobs() {
  if (!relayClient_) {
    co_return RemovedBlobsResult{
        .blocked = std::string("Nearby-device sync alone cannot guarantee another device still holds a deleted "
                               "attachment, so none were released."),
        .collected = 0};
  }
  if (running_.isSet()) co_return RemovedBlobsResult{.blocked = std::string("A sync is already in progress."), .collected = 0};
  // Takes the running flag like a sync does, so no run can start while blobs are being collected.
  RunGuard guard(*this);
  SyncRunContext steps = context();
  co_return co_await sourceSteps_->collectRemovedBlobs(steps);
}

Task<bool> RelaySyncService::fetchAttachmentNow(std::int64_t attachmentId) {
  if (!relayClient_) co_return false;
  SyncRunContext steps = context();
  co_return co_await sourceSteps_->fetchAttachmentNow(steps, attachmentId);
}

Task<void> RelaySyncService::prepareForPart() {
  // Peers need no sign-in, so without a relay the keys alone are prepared.
  if (relayClient_) {
    co_await prepareSync(*relayClient_, {});
  } else {
    co_await prepareCrypto();
  }
}

Task<std::optional<SyncLogRun>> RelaySyncService::openPartLog(std::string trigger, std::optional<std::string> remote) {
  // The run belongs to the caller and is linked neither to currentRun_ nor to the ingest, so a
  // part can write its journal entry beside a sync without touching that sync's entry.
  if (!journal_) co_return std::nullopt;
  co_return co_await journal_->begin(std::move(trigger), config_.deviceId.value_or(""), std::move(remote));
}

// The lambdas only forward, so no coroutine frame refers to a closure.
SyncServiceHooks RelaySyncService::hooks() {
  // The client goes out as a plain pointer, null without a relay, and the running flag by address;
  // both stay owned by the service.
  return SyncServiceHooks{
      .relayClient = [this]() -> SyncApiClient* { return relayClient_.get(); },
      .deviceId = [this] { return config_.deviceId.value_or(""); },
      .prepareCrypto = [this] { return prepareCrypto(); },
      .prepareSync = [this] { return prepareForPart(); },
      .beginLog = [this](std::string trigger, std::optional<std::string> remote) {
        return openPartLog(std::move(trigger), std::move(remote));
      },
      .hasPendingLocalChanges = [this] { return pushSteps_->hasPendingLocalChanges(); },
      .running = &running_};
}

}  // namespace qiv
