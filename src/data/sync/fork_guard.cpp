/*
 * Compares this device's stored packet hashes with those a source holds for it, and moves the
 * device to a new identity on request. checkForFork hands the overlap of the two counters to
 * verifyOwnStream and ends in a normal run, a run that packages nothing, or an exception.
 * recoverFromFork takes the running flag, stores the new id, changes the database in one
 * transaction and then writes the journal entry. The position of a divergence is kept in
 * divergedCounter_, so it can still be given to recoverFromFork after the exception has been
 * handled.
 */
#include "data/sync/fork_guard.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/utils/count_text.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/sync/packet_source.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_journal.h"

namespace qiv {
namespace {

// Kept in the database, so the request for a full copy outlasts this object.
constexpr std::string_view kRepackageProperty = "sync_v2_repackage_needed";

// A hash shorter than what a text shows of it is shown whole.
std::string head(std::string_view hash, std::size_t n) { return std::string(hash.substr(0, n)); }

}  // namespace

SyncForkException::SyncForkException(std::int64_t localCounter, std::int64_t remoteCounter)
    : std::runtime_error("Device stream fork detected: a remote node holds packet counter " +
                         std::to_string(remoteCounter) + " for this device, but this device is at " +
                         std::to_string(localCounter) +
                         ", and it cannot confirm the two agree on what came before (database restored from a "
                         "backup?). Use \"Reset device identity\" in Preferences \u2192 Sync to resume syncing."),
      local_(localCounter),
      remote_(remoteCounter) {}

// The base class is initialised before the members, so the message is built from the strings while
// they are still intact; only then are they moved. The message shows 8 characters of each hash,
// the accessors give them whole.
SyncStreamDivergedException::SyncStreamDivergedException(std::int64_t counter, std::string localHash,
                                                         std::string remoteHash, std::string sourceName)
    : std::runtime_error(
          "Device stream diverged at packet counter " + std::to_string(counter) + ": this device and " + sourceName +
          " hold different content under the same identity (" + head(localHash, 8) + " here vs " +
          head(remoteHash, 8) +
          " there). This database was most likely restored from a backup and has re-used packet numbers it had "
          "already published. Use \"Reset device identity\" in Preferences \u2192 Sync to resume syncing; it "
          "republishes this database under a fresh identity and nothing is lost."),
      counter_(counter),
      localHash_(std::move(localHash)),
      remoteHash_(std::move(remoteHash)),
      sourceName_(std::move(sourceName)) {}

std::string ForkRecovery::message() const {
  std::string text =
      "This device now syncs under a new identity. Its next sync publishes a full copy of the current database, "
      "which every other device merges normally.";
  // Nothing is said when no packet was discarded, as after a reset without a divergence point.
  if (discarded >= 1) {
    text += " " + countText(discarded, "unusable packet was", "unusable packets were") + " discarded.";
  }
  return text;
}

// With local 40 and remote 37 the result is false even if nothing could be compared. With local 37
// and remote 40 it is true after a match and SyncForkException otherwise. A differing hash throws
// out of verifyOwnStream in either case.
Task<bool> ForkGuard::checkForFork(PacketSource& source, SyncVector sourceVector) {
  const std::string own = hooks_.deviceId ? hooks_.deviceId() : std::string();
  const std::int64_t local = database_.maxSyncCounterFor(own);
  const std::int64_t remote = sourceVector.counterFor(own);
  // Only numbers both sides have reached can be compared, hence the lower counter. If this device
  // is at 0 there is no overlap, which counts as matched, so a source that holds own packets leads
  // to recovery and not to a fork.
  const bool matched = co_await verifyOwnStream(source, std::min(local, remote));
  if (run_) {
    run_->add(sync_log_kind::streamVerify,
              {.detail = nlohmann::ordered_json{{"local_counter", local}, {"remote_counter", remote}},
               .message = matched ? "Own stream matches " + source.sourceName() + " over the checked window"
                                  : "Own stream could not be compared with " + source.sourceName(),
               .originDevice = own});
  }
  // The next own packet would be numbered local + 1, which lies beyond what the source holds, so
  // packaging cannot collide there even without a match.
  if (local >= remote) co_return false;
  // The source is ahead on the same stream. At local 37 and remote 40, packaging now would issue
  // #38 a second time, so the caller must first take #38 to #40 back.
  if (matched) {
    if (run_) {
      run_->add(sync_log_kind::forkCheck,
                {.counter = remote,
                 .level = SyncLogLevel::warning,
                 .message = "The remote holds own packets up to #" + std::to_string(remote) +
                            " but this device only #" + std::to_string(local) +
                            ": recovering them, packaging nothing this run",
                 .originDevice = own});
    }
    co_return true;
  }
  if (run_) {
    run_->add(sync_log_kind::forkCheck,
              {.counter = remote,
               .level = SyncLogLevel::error,
               .message = "Fork: the remote holds own packets up to #" + std::to_string(remote) +
                          ", this device only #" + std::to_string(local) + ", and the overlap cannot be verified",
               .originDevice = own});
  }
  throw SyncForkException(local, remote);
}

Task<bool> ForkGuard::verifyOwnStream(PacketSource& source, std::int64_t upTo) {
  if (upTo < 1) co_return true;
  const std::string own = hooks_.deviceId ? hooks_.deviceId() : std::string();
  // The window includes both ends: upTo = 100 gives 76 to 100, which is 25 numbers, and upTo = 10
  // is clamped to 1 to 10.
  const std::int64_t from = std::max<std::int64_t>(1, upTo - (kWindow - 1));
  const std::map<std::int64_t, std::string> local = database_.syncPacketHashes(own, from, upTo);
  // Having no hash of its own to show is no proof of agreement, so this is false, unlike the empty
  // overlap above.
  if (local.empty()) co_return false;
  std::optional<std::map<std::int64_t, std::string>> remote;
  try {
    remote = co_await source.getStreamHashes(own, from, upTo);
  } catch (const std::exception&) {
    // A failed request counts as nothing compared. checkForFork lets that pass while this device
    // is not behind and treats it as a fork when it is.
    co_return false;
  }
  if (!remote) co_return false;
  bool matched = false;
  // The map runs in ascending order, so the counter reported is the lowest differing one within
  // the window. A match does not end the loop, because later packets may still differ: if 76 to 90
  // agree and 91 does not, 91 is thrown. Numbers the source lacks are skipped and prove nothing.
  for (const auto& [counter, hash] : local) {
    const auto theirs = remote->find(counter);
    if (theirs == remote->end()) continue;
    if (theirs->second == hash) {
      matched = true;
      continue;
    }
    // Set before the throw, since the exception leaves the coroutine and this member is what
    // remains of the position.
    divergedCounter_ = counter;
    if (run_) {
      run_->add(sync_log_kind::streamVerify,
                {.counter = counter,
                 .detail = nlohmann::ordered_json{{"local_hash", hash}, {"remote_hash", theirs->second}},
                 .level = SyncLogLevel::error,
                 .message = "Own stream diverged at #" + std::to_string(counter) + ": " + source.sourceName() +
                            " holds " + head(theirs->second, 12) + "\u2026",
                 .originDevice = own,
                 .packetHash = hash});
    }
    throw SyncStreamDivergedException(counter, hash, theirs->second, source.sourceName());
  }
  co_return matched;
}

Task<ForkRecovery> ForkGuard::recoverFromFork(std::optional<std::int64_t> divergedAt,
                                              std::function<Task<void>(std::string)> setDeviceId) {
  if (!hooks_.running) throw StateError("The fork guard has no running flag");
  // Held until the coroutine ends, across each co_await, so that no sync can take the flag between
  // the steps.
  SyncRunningFlag::Hold hold = hooks_.running->take(std::string(kResetDuringSync));
  // Read before setDeviceId runs, because the packets to discard and the journal entry belong to
  // the old id.
  const std::string oldId = hooks_.deviceId ? hooks_.deviceId() : std::string();
  const std::string newId = generateUuidV4();
  // The new id is stored before anything else changes: were the old id
  // kept after its packets were discarded and a full copy was asked for,
  // that copy would go out under a counter the other devices already hold.
  co_await setDeviceId(newId);
  // One transaction, so the discarded packets, the lowered applied entry, the cleared push log and
  // the request for a full copy take effect together or not at all.
  const std::int64_t discarded = database_.transaction([&] {
    std::int64_t deleted = 0;
    // Without a divergence point no own packet is known to differ, so all of them stay.
    if (divergedAt && *divergedAt >= 1) {
      deleted = database_.deleteSyncPacketsFrom(oldId, *divergedAt);
      // With divergedAt = 91, packets from #91 on are deleted and the old id's applied entry drops
      // to 90 at most, so #91 onward no longer counts as applied.
      rewindApplied(oldId, *divergedAt - 1);
    }
    database_.clearSyncPushLog();
    database_.setProperty(kRepackageProperty, "1");
    return deleted;
  });
  // The journal comes after the commit, so a failure here reaches the caller but does not undo the
  // reset. Both the hook and the run it returns are optional.
  if (hooks_.beginLog) {
    std::optional<SyncLogRun> run = co_await hooks_.beginLog(std::string(sync_log_trigger::identityReset), std::nullopt);
    if (run) {
      std::string message = "Device identity reset: " + oldId + " \u2192 " + newId;
      if (discarded >= 1) message += ", " + countText(discarded, "own packet", "own packets") + " discarded";
      run->add(sync_log_kind::identityReset,
               {.counter = divergedAt,
                .detail = nlohmann::ordered_json{{"old_device", oldId}, {"new_device", newId}},
                .level = SyncLogLevel::warning,
                .message = std::move(message),
                .originDevice = oldId});
      co_await run->finish(std::string(sync_log_outcome::ok));
    }
  }
  co_return ForkRecovery{discarded};
}

void ForkGuard::rewindApplied(std::string_view device, std::int64_t counter) {
  const SyncVector applied = readAppliedVector(database_);
  // Only ever lowers: an entry already at or below `counter` is left alone and nothing is written.
  if (counter >= applied.counterFor(device)) return;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // The property is one JSON object, so it is rebuilt whole and other devices' entries are copied
  // unchanged. From {A: 95, B: 12}, rewinding A to 90 gives {A: 90, B: 12}, and rewinding A to 0
  // gives {B: 12}.
  for (const auto& [origin, value] : applied) {
    if (origin != device) {
      json[origin] = value;
    } else if (counter > 0) {
      json[origin] = counter;
    }
  }
  database_.setProperty(kAppliedVectorProperty, json.dump());
}

}  // namespace qiv
