/*
 * Brings packets of other devices into the store and applies their changes. A pull asks a source
 * for what the `have` vector lacks, stores each packet, decodes it on a worker and applies it in
 * short transactions, while the backlog pass takes up stored packets that no earlier run got
 * through. Two positions are kept for each origin: the packets held and, in the applied vector,
 * the packets dealt with; the second must not pass a packet that still waits for a retry.
 * `beginRun` marks where a run's skips and counts start, so it belongs before the work of that
 * run.
 */
#include "data/sync/packet_ingest.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/async/next_idle.h"
#include "core/async/worker_thread.h"
#include "core/utils/bounded_json.h"
#include "core/utils/count_text.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/sync/apply_meter.h"
#include "data/sync/snapshot_adoption.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"

namespace qiv {
namespace {

// Ids of packets whose failure was journalled and which are retried run
// after run, so the journal tells of each once.
constexpr std::string_view kRetryNotedProperty = "sync_retry_noted_v1";

nlohmann::ordered_json vectorJson(const SyncVector& vector) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [origin, counter] : vector) object[origin] = counter;
  return object;
}

// A failure of the store itself (not of the packet): the packet is tried
// again on the next run rather than given up.
bool isStoreFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SqlError&) {
    return true;
  } catch (const StateError&) {
    return true;
  } catch (...) {
    // Everything else, including an exception not derived from `std::exception`, is put down to
    // the packet.
    return false;
  }
}

std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

}  // namespace

PacketIngest::PacketIngest(QivDatabase& database, const SyncCrypto& crypto, std::string ownDeviceId)
    : PacketIngest(database, crypto, std::move(ownDeviceId), Options{}) {}

PacketIngest::PacketIngest(QivDatabase& database, const SyncCrypto& crypto, std::string ownDeviceId, Options options)
    : database_(database),
      crypto_(crypto),
      ownDeviceId_(std::move(ownDeviceId)),
      options_(options),
      applier_(database),
      lastYield_(std::chrono::steady_clock::now()) {}

void PacketIngest::setJournalRun(SyncLogRun* run) {
  run_ = run;
  // The applier writes into the same run, so its events fall under the rollback that a failed
  // packet triggers.
  applier_.setJournalRun(run);
}

void PacketIngest::beginRun() {
  // Skips of earlier runs stay in the list and the run is told apart by position: with three
  // recorded before, this run's own are those from index 3 on.
  runStartIndex_ = skippedPackets_.size();
  appliedInRun_ = 0;
  storeRefusalInRun_.reset();
  applier_.lwwSkips().clear();
}

// The skips worth telling the user about after this run; packets whose failure was already
// journalled in an earlier run are left out.
std::vector<SyncSkippedPacket> PacketIngest::runSkippedPackets() const {
  std::vector<SyncSkippedPacket> run;
  for (std::size_t i = runStartIndex_; i < skippedPackets_.size(); ++i) {
    if (!skippedPackets_[i].toldBefore) run.push_back(skippedPackets_[i].packet);
  }
  return run;
}

// Covers all runs of this object. A packet skipped in two runs has two entries in the list, so its
// id is taken once, at its first place.
std::vector<std::string> PacketIngest::skippedPacketIds() const {
  std::vector<std::string> ids;
  for (const RecordedSkip& skipped : skippedPackets_) {
    std::string id = skipped.packet.id();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

void PacketIngest::throwIfCancelled() const {
  if (cancelled_ && cancelled_()) throw SyncCancelledException();
}

// Called between units of work, outside transactions, since other code on the loop may run while
// it is suspended. Until `yieldAfter` has passed since the last turn it returns without
// suspending.
Task<void> PacketIngest::yieldIfBusy() {
  if (std::chrono::steady_clock::now() - lastYield_ <= options_.yieldAfter) co_return;
  // Idle priority rather than a zero timer: a zero timer is ready again at
  // once and would starve redraws, which GTK runs below default priority.
  co_await nextIdle();
  // Read again after the wait, so the time spent on other work of the loop is not charged to the
  // next stretch.
  lastYield_ = std::chrono::steady_clock::now();
}

void PacketIngest::countPacketDone() {
  if (meter_) meter_->packetDone();
}

void PacketIngest::recordSkipped(SyncSkippedPacket skipped, bool toldBefore) {
  // Once per run; a packet retried run after run stays recorded when an
  // earlier run listed it, so compaction still sees that it is not read.
  if (std::any_of(skippedPackets_.begin() + static_cast<std::ptrdiff_t>(runStartIndex_), skippedPackets_.end(),
                  [&](const RecordedSkip& recorded) { return recorded.packet == skipped; })) {
    return;
  }
  skippedPackets_.push_back({std::move(skipped), toldBefore});
}

// An absent property, or one that does not hold an array, counts as nothing noted, which at worst
// journals a failure once more.
bool PacketIngest::retryNoted(const std::string& id) {
  const std::optional<std::string> text = database_.getProperty(kRetryNotedProperty);
  if (!text) return false;
  const nlohmann::json ids = parseBoundedJson<nlohmann::json>(*text);
  if (!ids.is_array()) return false;
  return std::find(ids.begin(), ids.end(), nlohmann::json(id)) != ids.end();
}

// Adds or removes the id, and writes the property only when that changes it: a pending id already
// listed, or a cleared one that is not, returns early. Clearing is called for every packet that
// applies, so the usual case costs a read and no write.
void PacketIngest::noteRetry(const std::string& id, bool pending) {
  const std::optional<std::string> text = database_.getProperty(kRetryNotedProperty);
  nlohmann::json ids = text ? parseBoundedJson<nlohmann::json>(*text) : nlohmann::json::array();
  if (!ids.is_array()) ids = nlohmann::json::array();
  const auto found = std::find(ids.begin(), ids.end(), nlohmann::json(id));
  if (pending == (found != ids.end())) return;
  if (pending) {
    ids.push_back(id);
  } else {
    ids.erase(found);
  }
  database_.setProperty(kRetryNotedProperty, ids.dump());
}

// Answers the decoded packet, or nothing after journalling and recording why it could not be read.
// The two `lastDecode` flags tell the caller whether trying later can help; they describe the
// latest decode alone and have to be read before another one starts.
Task<std::optional<SyncPacket>> PacketIngest::decodePacket(std::int64_t counter, std::string origin,
                                                          std::vector<std::uint8_t> payload) {
  lastDecodeRetryable_ = false;
  lastDecodePastLimit_ = false;
  // Shared with the work, which may outlive this frame; the journal hashes
  // it on a failure.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  std::optional<SyncDecodeError> failure;
  // Only decoding errors are turned into a skip; anything else thrown by the work goes on to the
  // caller.
  try {
    co_return co_await onWorkerThread([key = crypto_.relayKeyForWorker(), bytes, origin, counter] {
      return decodePacketPayload(key, *bytes, origin, counter);
    });
  } catch (const SyncDecodeError& e) {
    failure = e;
  }
  const SyncDecodeError& e = *failure;
  // A wrong key and bytes damaged on the way fail the same tag check; a
  // packet of the same device read before with this key tells them apart.
  const bool damaged =
      e.stage() == SyncDecodeStage::decrypt && readAppliedVector(database_).counterFor(origin) > 0;
  const std::string stage = damaged ? std::string(SyncSkippedPacket::kDamagedStage) : std::string(syncDecodeStageName(e.stage()));
  SyncSkippedPacket skipped{origin, counter, stage, e.what()};
  // A payload that does not decrypt may open under another password
  // later, and one past a cap of this device's own under a larger cap; the
  // others never change.
  lastDecodeRetryable_ = e.stage() == SyncDecodeStage::decrypt;
  lastDecodePastLimit_ = e.pastOwnLimit();
  const bool retried = lastDecodeRetryable_ || lastDecodePastLimit_;
  // Has to be asked before `noteRetry` below adds the id, or the first failure would already pass
  // for one that was told.
  const bool quiet = retried && retryNoted(skipped.id());
  if (run_ && !quiet) {
    std::string message = damaged ? "Could not be read (damaged on the way; this device reads the other packets of "
                                    "this device); fetched again at the next sync"
                          : lastDecodeRetryable_ ? "Could not decrypt (different database password?); skipped"
                          : lastDecodePastLimit_
                              ? "Too large for this device (" + std::string(e.what()) + "); kept and retried on every sync"
                              : "Unreadable (" + stage + "); skipped: " + e.what();
    run_->add(sync_log_kind::decodeFailed,
              {.counter = counter,
               .detail = nlohmann::ordered_json{{"stage", stage}},
               .direction = std::string(sync_log_direction::in),
               .level = SyncLogLevel::error,
               .message = std::move(message),
               .originDevice = origin,
               .packetHash = payloadHash(*bytes)});
  }
  if (retried) noteRetry(skipped.id(), true);
  recordSkipped(std::move(skipped), quiet);
  co_return std::nullopt;
}

// Applies the changes in order, in chunks that each commit on their own, so a large packet does
// not hold the loop or one long transaction. `settle` runs inside the last chunk's transaction. On
// an exception the chunks before it stay committed and the caller has to end the packet on the
// applier.
Task<std::int64_t> PacketIngest::applyRemotePacket(const SyncPacket& packet, std::vector<SyncChange>* changeSink,
                                                   const std::function<void(std::int64_t)>& settle) {
  applier_.beginPacket(packet.deviceId, packet.counter, packet.fullState);
  if (meter_) meter_->beginPacket(static_cast<std::int64_t>(packet.changes.size()));
  committedChanges_ = 0;
  std::vector<SyncChange> applied;
  std::size_t next = 0;
  // The body runs at least once, so a packet without changes still gets a transaction in which
  // `settle` can mark it as dealt with.
  do {
    throwIfCancelled();
    co_await yieldIfBusy();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t appliedBefore = applied.size();
    // A working position: `next` follows it only after the commit, so a chunk that is rolled back
    // leaves the committed position untouched.
    std::size_t index = next;
    try {
      // A failure anywhere rolls the whole chunk back, so its store
      // operations need no savepoints of their own.
      database_.batchTransaction([&] {
        RemoteChangeApplier::Chunk chunk(applier_);
        std::size_t inChunk = 0;
        // A chunk ends at the packet's end, at `chunkChanges` or when `chunkTime` is used up. The
        // first change is exempt from the time limit, so a slow start still gets something done.
        // If the count limit were 200 and time sufficed, 450 changes would go as 200, 200 and 50.
        while (index < packet.changes.size() && inChunk < options_.chunkChanges &&
               (inChunk == 0 || std::chrono::steady_clock::now() - start < options_.chunkTime)) {
          const SyncChange& change = packet.changes[index];
          if (applier_.applyRemoteChange(change, true, packet.vector) == ApplyOutcome::applied) {
            applied.push_back(change);
          }
          if (meter_) meter_->changeApplied();
          ++index;
          ++inChunk;
        }
        // The last chunk finishes what needs the whole packet. The deferred moves are given the
        // `applied` list before its size is passed to `settle`, and `settle` comes last, so it
        // sees the packet's final state and commits or rolls back with it.
        if (index == packet.changes.size()) {
          applier_.settleDeferredMoves(applied);
          chunk.close();
          applier_.liftTasksOfRemovedParents();
          if (settle) settle(static_cast<std::int64_t>(applied.size()));
        } else {
          chunk.close();
          // The step is told that more of the packet follows; the call with true comes from the
          // caller's final step.
          if (chunkStep_) chunkStep_(packet, false);
        }
        chunk.close();
      });
    } catch (...) {
      // Takes back just this chunk's entries. With 200 applied by earlier chunks and 30 more in
      // this one, the list returns to 200.
      applied.resize(appliedBefore);
      // What the rolled-back chunk asked for goes with it.
      applier_.conflicts().clear();
      throw;
    }
    next = index;
    // Kept in a member because the caller needs it after an exception, to say how much of the
    // packet stayed.
    committedChanges_ = next;
    appliedInRun_ += static_cast<std::int64_t>(applied.size() - appliedBefore);
  } while (next < packet.changes.size());
  applier_.endPacket();
  // Reached when all chunks have committed, so a packet that fails part way adds nothing to the
  // sink.
  if (changeSink) changeSink->insert(changeSink->end(), applied.begin(), applied.end());
  co_return static_cast<std::int64_t>(applied.size());
}

// Runs the chunked apply and turns a failure into a decision. A value is the number of changes
// applied; nothing with `retry` set means the store failed and the packet should wait; nothing
// with it clear means the packet is given up. Cancellation is thrown on.
Task<std::optional<std::int64_t>> PacketIngest::applyDecodedPacket(const SyncPacket& packet,
                                                                   std::vector<SyncChange>* changeSink,
                                                                   FinalStep settle, bool& retry) {
  retry = false;
  // This mark and the journal's are taken before any change is applied, so a failure can remove
  // what the packet added to both.
  const std::size_t lwwMark = applier_.lwwSkips().size();
  const std::optional<SyncLogMark> journalMark = run_ ? std::optional(run_->mark()) : std::nullopt;
  const std::string id = SyncSkippedPacket{packet.deviceId, packet.counter, "", ""}.id();
  std::int64_t total = 0;
  // Journals "packet-applied" before the packet's own last writes (the
  // snapshot adoption journals after it), inside the last transaction.
  const std::function<void(std::int64_t)> finish = [&](std::int64_t appliedCount) {
    if (chunkStep_) chunkStep_(packet, true);
    if (run_) {
      nlohmann::ordered_json detail{{"changes", packet.changes.size()}, {"full_state", packet.fullState}};
      for (const auto& [kind, count] : applier_.packetKindCounts()) detail[kind] = count;
      if (packet.vector) detail["sender_vector"] = vectorJson(*packet.vector);
      run_->add(sync_log_kind::packetApplied,
                {.counter = packet.counter,
                 .detail = std::move(detail),
                 .direction = std::string(sync_log_direction::in),
                 .message = std::string(packet.fullState ? "Full-state packet: " : "Packet: ") +
                            std::to_string(appliedCount) + " of " +
                            countText(static_cast<std::int64_t>(packet.changes.size()), "change applied",
                                      "changes applied"),
                 .originDevice = packet.deviceId});
    }
    // Adoption has to precede `settle`: for a full state ahead of what is held, `settle` stores
    // the packet itself, and the store takes it only once the adopted coverage makes it
    // contiguous.
    if (packet.fullState) adoptSnapshotCoverage(database_, packet, ownDeviceId_, run_);
    if (settle) settle();
    // Part of the same transaction, so the note is cleared only if the packet really lands.
    noteRetry(id, false);
  };
  // The exception is carried out of the handler because the recovery flushes the journal, and a
  // coroutine may not await inside a catch block.
  std::exception_ptr failure;
  try {
    total = co_await applyRemotePacket(packet, changeSink, finish);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Written out after the last commit, when the events can no longer be rolled back.
    if (run_) co_await run_->flush();
    co_return total;
  }
  // The apply ends the packet itself only on success, so it is ended here before anything else
  // uses the applier.
  applier_.endPacket();
  // Cuts the list back to its old length. The minimum keeps `resize` from growing it: with a mark
  // of 3, five entries become three, but two stay two.
  applier_.lwwSkips().resize(std::min(lwwMark, applier_.lwwSkips().size()));
  if (run_ && journalMark) run_->rollbackTo(*journalMark);
  try {
    // A cancelled packet has not failed: it is passed on before any skip, note or journal line is
    // made, and its applied entry has not moved, so a later run takes it up again.
    std::rethrow_exception(failure);
  } catch (const OperationCancelled&) {
    throw;
  } catch (...) {
  }
  retry = isStoreFailure(failure);
  const std::string error = textOf(failure);
  // Silence applies to retried packets only; one given up is journalled even if an earlier store
  // failure was noted for it.
  const bool quiet = retry && retryNoted(id);
  if (run_ && !quiet) {
    std::string message;
    if (retry) {
      message = "Packet could not be written to this device's store; it is retried on the next sync: " + error;
    } else if (committedChanges_ > 0) {
      message = "Packet skipped after " + std::to_string(committedChanges_) + " of " +
                countText(static_cast<std::int64_t>(packet.changes.size()), "change", "changes") +
                "; the rest are lost on this device: " + error;
    } else {
      message = "Packet rolled back and skipped; its changes are lost on this device: " + error;
    }
    run_->add(sync_log_kind::applyFailed, {.counter = packet.counter,
                                           .direction = std::string(sync_log_direction::in),
                                           .level = SyncLogLevel::error,
                                           .message = std::move(message),
                                           .originDevice = packet.deviceId});
    co_await run_->flush();
  }
  if (!retry && chunkStep_) {
    // Chunks committed before the failure (in this try or an interrupted
    // earlier one) stay, and so must the copies they asked for.
    try {
      database_.transaction([&] { chunkStep_(packet, true); });
    } catch (const std::exception&) {
      // The copies stay asked for in the store; the packet is skipped all
      // the same, as its failure said.
    }
  }
  if (retry) {
    try {
      noteRetry(id, true);
    } catch (const std::exception&) {
      // The store that just failed may fail again; the note only saves a
      // repeated journal line.
    }
    // Rethrown once more because the wording is made from the exception object. The text stays in
    // `storeRefusalInRun_` until the next `beginRun`, and a later refusal in the same run replaces
    // it.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      storeRefusalInRun_ = failureInWords(e);
    }
    co_return std::nullopt;
  }
  // Not retried, so the skip is the lasting trace that this packet was not applied in full.
  recordSkipped({packet.deviceId, packet.counter, "apply", error});
  co_return std::nullopt;
}

// Decodes and applies one packet and answers how far its origin may go on. `settled` true means
// the applied vector has moved to this counter, whether the packet was applied or given up; false
// means the packet waits and the ones behind it must wait too.
Task<PacketIngest::PacketOutcome> PacketIngest::applyPacketBlob(std::vector<SyncChange>* changeSink,
                                                                std::int64_t counter, const std::string& origin,
                                                                std::vector<std::uint8_t> payload) {
  const std::optional<SyncPacket> packet = co_await decodePacket(counter, origin, std::move(payload));
  if (!packet) {
    if (lastDecodeRetryable_ || lastDecodePastLimit_) co_return PacketOutcome{0, false};
    // These bytes will not become readable, so the packet is passed over; otherwise it would block
    // its origin for good.
    advanceApplied(database_, origin, counter);
    co_return PacketOutcome{0, true};
  }
  bool retry = false;
  // The applied entry advances in the packet's last transaction, so a crash cannot leave the
  // packet complete but uncounted, or counted but incomplete.
  const std::optional<std::int64_t> applied = co_await applyDecodedPacket(
      *packet, changeSink, [&] { advanceApplied(database_, origin, counter); }, retry);
  if (applied) co_return PacketOutcome{*applied, true};
  if (retry) co_return PacketOutcome{0, false};
  advanceApplied(database_, origin, counter);
  co_return PacketOutcome{0, true};
}

// Takes in one packet from a source. Its result says how many changes were applied, whether the
// packet should be tried again after others, and whether the pull moved forward. `have` is raised
// once the packet is held, and that decides what the source is asked for next.
Task<SyncIngestResult> PacketIngest::ingestPacket(const RemotePacket& packet, SyncVector& have,
                                                  std::vector<SyncChange>* changeSink) {
  // Stored before it is applied, so a packet whose apply is cut short or refused is still there
  // for `applyBacklog`.
  const SyncPacketStoreResult stored = database_.storeSyncPacket(packet.originDeviceId, packet.counter, packet.payload);
  if (run_) {
    SyncLogEvent event{.counter = packet.counter,
                       .detail = nlohmann::ordered_json{{"bytes", packet.payload.size()}},
                       .direction = std::string(sync_log_direction::in),
                       .originDevice = packet.originDeviceId,
                       .packetHash = payloadHash(packet.payload)};
    std::string_view kind;
    switch (stored) {
      case SyncPacketStoreResult::stored:
        kind = sync_log_kind::packetStored;
        event.message = "Received";
        break;
      case SyncPacketStoreResult::duplicate:
        kind = sync_log_kind::packetDuplicate;
        event.message = "Already held (arrived by another path, or below a snapshot)";
        break;
      case SyncPacketStoreResult::gap:
        kind = sync_log_kind::packetDeferred;
        event.message = "Not contiguous with what this device holds; retried after the page, or on the next exchange";
        break;
      case SyncPacketStoreResult::conflict: {
        kind = sync_log_kind::packetDiverged;
        event.level = SyncLogLevel::error;
        const std::string held = database_.syncPacketHashAt(packet.originDeviceId, packet.counter).value_or("");
        event.message = "A different packet is already stored under this identity (held " + held.substr(0, 12) + "…)";
        break;
      }
    }
    run_->add(kind, std::move(event));
  }
  const auto accept = [&] { have.raise(packet.originDeviceId, packet.counter); };
  switch (stored) {
    // The packet already held stays and the new one is neither stored nor applied. `have` is left
    // alone and no progress is reported.
    case SyncPacketStoreResult::conflict:
      recordSkipped({packet.originDeviceId, packet.counter, "diverged",
                     "A different packet is already stored under this identity; the origin device has re-used a "
                     "counter (restored backup?)."});
      co_return SyncIngestResult{};
    case SyncPacketStoreResult::duplicate:
      co_return SyncIngestResult{};
    case SyncPacketStoreResult::stored: {
      // Behind a predecessor that waits for a retry, the packet waits too:
      // the applied vector cannot pass the one before it.
      if (readAppliedVector(database_).counterFor(packet.originDeviceId) < packet.counter - 1) {
        accept();
        co_return SyncIngestResult{0, false, true};
      }
      const PacketOutcome outcome = co_await applyPacketBlob(changeSink, packet.counter, packet.originDeviceId,
                                                             packet.payload);
      // Decryption failures alone are undone. A packet past this device's limit, or one the store
      // refused to apply, stays stored and is accepted below, because its bytes need not be
      // fetched again.
      if (!outcome.settled && lastDecodeRetryable_) {
        // Bytes damaged on the way, or sealed under another password: not
        // kept, so the source serves the packet again on the next exchange
        // (and the ones after it wait as gaps).
        database_.deleteSyncPacketsFrom(packet.originDeviceId, packet.counter);
        co_return SyncIngestResult{};
      }
      accept();
      co_return SyncIngestResult{outcome.applied, false, true};
    }
    case SyncPacketStoreResult::gap:
      break;
  }
  // A gap is decoded before it is put off, because only the content shows whether it is a full
  // state, which need not wait for its predecessors.
  const std::optional<SyncPacket> decoded =
      co_await decodePacket(packet.counter, packet.originDeviceId, packet.payload);
  if (!decoded) co_return SyncIngestResult{};
  if (!decoded->fullState) co_return SyncIngestResult{0, true, false};
  // A full state far ahead is applied at once; adopting its coverage makes
  // it continue what is held, so it is stored in the same transaction.
  bool retry = false;
  const std::optional<std::int64_t> applied = co_await applyDecodedPacket(
      *decoded, changeSink,
      [&] {
        database_.storeSyncPacket(packet.originDeviceId, packet.counter, packet.payload);
        advanceApplied(database_, packet.originDeviceId, packet.counter);
      },
      retry);
  // The storing was part of the failed transaction, so the packet is not held; `have` stays as it
  // was and a later exchange can bring it again.
  if (!applied) co_return SyncIngestResult{};
  accept();
  co_return SyncIngestResult{*applied, false, true};
}

Task<SyncIngestResult> PacketIngest::ingestOne(const RemotePacket& packet, SyncVector& have,
                                               std::vector<SyncChange>* changeSink,
                                               std::vector<RemotePacket>& deferred) {
  throwIfCancelled();
  co_await yieldIfBusy();
  const SyncIngestResult result = co_await ingestPacket(packet, have, changeSink);
  // A deferred packet is not yet counted as done, or each further attempt would count it again.
  if (result.deferred) {
    deferred.push_back(packet);
  } else {
    countPacketDone();
  }
  co_return result;
}

// Fetches page after page until the source has no more or a page changes nothing. `have` starts
// from the packets held, not those applied, so packets waiting for a retry are not downloaded
// again.
Task<std::int64_t> PacketIngest::pullFromSource(PacketSource& source, std::vector<SyncChange>* changeSink) {
  SyncVector have = database_.getSyncVector();
  std::int64_t total = 0;
  while (true) {
    throwIfCancelled();
    const RemoteChanges page = co_await source.getChanges(have, PacketSource::kPageSize);
    bool progressed = false;
    std::vector<RemotePacket> deferred;
    for (const RemotePacket& packet : page.changes) {
      const SyncIngestResult result = co_await ingestOne(packet, have, changeSink, deferred);
      total += result.applied;
      progressed = progressed || result.progressed;
    }
    // Packets may arrive out of order, so the gaps are tried again while each pass places some.
    // With 4 held and a page of 7, 6, 5, the first pass takes 5, the second 6 and the third 7.
    while (!deferred.empty()) {
      std::vector<RemotePacket> again;
      for (const RemotePacket& packet : deferred) {
        const SyncIngestResult result = co_await ingestOne(packet, have, changeSink, again);
        total += result.applied;
        progressed = progressed || result.progressed;
      }
      // A pass that placed nothing would repeat itself; what is left is dropped from memory, and
      // the source can serve it again.
      if (again.size() == deferred.size()) break;
      deferred = std::move(again);
    }
    // Without progress `have` is unchanged and the same request would bring the same page, so
    // `hasMore` alone must not keep the loop going.
    if (!progressed || !page.hasMore) break;
  }
  co_return total;
}

// Applies packets that are stored but not yet counted as applied, origin by origin and in counter
// order. Each origin stops at its first packet that has to wait, while the others carry on.
Task<std::int64_t> PacketIngest::applyBacklog(std::vector<SyncChange>* changeSink) {
  const SyncVector local = database_.getSyncVector();
  const SyncVector applied = readAppliedVector(database_);
  std::int64_t total = 0;
  for (const auto& [origin, highest] : local) {
    // This device's own packets describe changes its store already has, so they are marked as
    // applied without being replayed.
    if (origin == ownDeviceId_) {
      advanceApplied(database_, origin, highest);
      continue;
    }
    std::int64_t b = applied.counterFor(origin);
    bool blocked = false;
    while (b < highest && !blocked) {
      // Read in batches of 50 to bound the payloads in memory. From 10 applied and 130 held, with
      // no packet missing, the batches are 11 to 60, 61 to 110 and 111 to 130.
      const std::vector<SyncPacketRow> batch = database_.getSyncPacketsAbove(origin, b, 50);
      // The vector can be ahead of the rows present; without this exit the loop would ask for the
      // same empty range forever.
      if (batch.empty()) break;
      for (const SyncPacketRow& row : batch) {
        throwIfCancelled();
        co_await yieldIfBusy();
        const PacketOutcome outcome = co_await applyPacketBlob(changeSink, row.counter, origin, row.payload);
        total += outcome.applied;
        countPacketDone();
        if (!outcome.settled) {
          // The rest of this origin waits behind it until the next run.
          blocked = true;
          break;
        }
        // Moves past given-up packets as well as applied ones, since both are settled, so the next
        // batch starts behind the last packet dealt with.
        b = row.counter;
      }
    }
  }
  co_return total;
}

}  // namespace qiv
