/*
 * Replaces a long packet log with one full-state snapshot, on the relay first and then on this
 * device. compactRelay takes the running flag, syncs, opens a journal run and hands over to
 * compact, which asks compactionBlocker for a reason to stop before it packages, uploads and
 * reclaims. The order carries the guarantee: nothing is dropped locally until the relay has taken
 * the snapshot, and nothing is uploaded until its attachments are there. Expected failures travel
 * as results with an error text, so the journal run can be closed with the same figures the caller
 * receives.
 */
#include "data/sync/relay_compactor.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/utils/bounded_json.h"
#include "core/utils/count_text.h"
#include "data/database/qiv_database.h"
#include "data/sync/snapshot_adoption.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_journal.h"

namespace qiv {
namespace {

constexpr std::string_view kRepackageProperty = "sync_v2_repackage_needed";
// The packets the ingest holds back until they can be read (it never
// advances past them); kept by the ingest, read here.
constexpr std::string_view kRetryNotedProperty = "sync_retry_noted_v1";

// An absent property or JSON that is not an array gives an empty list, and elements that are not
// strings are passed over, so such content does not block compaction.
std::vector<std::string> persistedUnapplied(QivDatabase& database) {
  std::vector<std::string> ids;
  const std::optional<std::string> text = database.getProperty(kRetryNotedProperty);
  if (!text) return ids;
  const nlohmann::json json = parseBoundedJson<nlohmann::json>(*text);
  if (!json.is_array()) return ids;
  for (const auto& id : json) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

// Runs three checks and returns the first reason found: unreadable packets, unsynced edits, then
// origins this device is behind on. The relay is asked last, so the local reasons need no network
// call. Errors from the store or the relay pass through to the caller.
Task<std::optional<std::string>> RelayCompactor::compactionBlocker(SyncApiClient& client) {
  std::vector<std::string> unread;
  if (steps_.skippedPacketIds) unread = steps_.skippedPacketIds();
  // The same packet can be in both the running service's list and the stored one; it is counted
  // once.
  for (std::string& id : persistedUnapplied(database_)) {
    if (std::find(unread.begin(), unread.end(), id) == unread.end()) unread.push_back(std::move(id));
  }
  if (!unread.empty()) {
    std::string ids;
    // The count covers all the ids but the text names at most three: with five unread, five are
    // counted and the first three listed.
    for (std::size_t i = 0; i < unread.size() && i < 3; ++i) ids += (i ? ", " : "") + unread[i];
    co_return "This device could not read " +
        countText(static_cast<std::int64_t>(unread.size()), "packet", "packets") + " (" + ids +
        "), so its state is not the merge of everything in the log. Compacting would discard packets this device "
        "never applied.";
  }
  if (hooks_.hasPendingLocalChanges && co_await hooks_.hasPendingLocalChanges()) {
    co_return std::string("This device still has unsynced edits. Sync first, then compact.");
  }
  const SyncVector applied = readAppliedVector(database_);
  std::vector<std::string> behind;
  // Collects origins whose applied counter lies below the given vector's. Applied 4 against 6 adds
  // the origin; 6 against 6 does not. An origin that both vectors report is added once, so the
  // message counts devices and not findings.
  const auto note = [&](const SyncVector& vector) {
    for (const auto& [origin, counter] : vector) {
      if (applied.counterFor(origin) < counter && std::find(behind.begin(), behind.end(), origin) == behind.end()) {
        behind.push_back(origin);
      }
    }
  };
  // The store's own vector reveals packets held here but not applied; the relay's reveals packets
  // not yet fetched. Either gap would leave the snapshot without changes that its coverage could
  // discard.
  note(database_.getSyncVector());
  note(co_await client.getVector());
  if (!behind.empty()) {
    co_return "This device has not applied everything it holds for " +
        countText(static_cast<std::int64_t>(behind.size()), "device", "devices") + ". Sync again, then compact.";
  }
  co_return std::nullopt;
}

// Does the work between the sync and the journal entry. Exceptions derived from std::exception
// become failure results; anything else escapes to compactRelay. Both references must stay valid
// until the task ends.
Task<CompactionResult> RelayCompactor::compact(SyncApiClient& client,
                                               const std::function<void(const std::string&)>& onStep) {
  std::string failure;
  try {
    onStep("Checking this device is up to date");
    if (std::optional<std::string> blocked = co_await compactionBlocker(client)) {
      co_return CompactionResult::failure(std::move(*blocked));
    }
    onStep("Packaging a snapshot of the whole database");
    // Must be stored before packageNow runs, as it is the request for a full state; whether it was
    // honoured is checked through fullState below.
    database_.setProperty(kRepackageProperty, "1");
    std::vector<SyncPacket> packets;
    if (steps_.packageNow) packets = co_await steps_.packageNow();
    // Nothing stored counts as success with snapshotCounter 0, which compactRelay reads as "no
    // snapshot" when it writes the journal.
    if (packets.empty()) co_return CompactionResult{.success = true, .relaySupported = true};
    const SyncPacket* packet = &packets.front();
    if (!packet->fullState) co_return CompactionResult::failure("Another sync packaged first. Try compacting again.");
    const std::string own = hooks_.deviceId ? hooks_.deviceId() : std::string();
    // Fetches the row with exactly this counter: for 12 it asks for one row above 11. If 12 is
    // absent the store could answer with 13, hence the comparison.
    const std::vector<SyncPacketRow> stored = database_.getSyncPacketsAbove(own, packet->counter - 1, 1);
    if (stored.empty() || stored.front().counter != packet->counter) {
      co_return CompactionResult::failure("The snapshot was packaged but is not in the local store.");
    }
    SyncVector covers;
    SyncVector carried = packet->vector.value_or(SyncVector{});
    // The snapshot must not cover itself, so its own origin stops one short. Snapshot 12 with a
    // vector of B at 7 and C at 0 covers B up to 7 and this device up to 11; C is left out, as
    // counters below 1 cover nothing.
    carried.set(own, packet->counter - 1);
    for (const auto& [origin, counter] : carried) {
      if (counter >= 1) covers.set(origin, counter);
    }
    const std::vector<std::string> blobIds = packet->blobIds();
    // The attachments of all parts are gathered before the first upload, while blobIds belongs to
    // the first packet alone and goes with it.
    std::vector<std::string> allBlobIds;
    for (const SyncPacket& part : packets) {
      for (std::string& id : part.blobIds()) {
        if (std::find(allBlobIds.begin(), allBlobIds.end(), id) == allBlobIds.end()) allBlobIds.push_back(std::move(id));
      }
    }
    onStep("Uploading attachments the snapshot references");
    // Comes before the snapshot upload because that upload makes the relay prune; stopping here
    // leaves the relay's packets in place.
    if (steps_.ensureBlobsOnRelay && !co_await steps_.ensureBlobsOnRelay(allBlobIds)) {
      co_return CompactionResult::failure(
          "This device is still missing some attachments. Sync until every attachment has downloaded, then "
          "compact.");
    }
    onStep("Uploading the snapshot");
    // Sends the payload as stored, not a new encoding of the packet. Passing covers is what asks
    // the relay to prune; the later parts are sent without it.
    const PacketUploadOutcome uploaded =
        co_await client.uploadPacket(blobIds, packet->counter, own, stored.front().payload, covers);
    // The rest of a snapshot too large for one packet goes up at once: the
    // relay has just pruned the packets that held those entities before.
    for (std::size_t i = 1; i < packets.size(); ++i) {
      const std::vector<SyncPacketRow> rest = database_.getSyncPacketsAbove(own, packets[i].counter - 1, 1);
      if (rest.empty() || rest.front().counter != packets[i].counter) continue;
      co_await client.uploadPacket(packets[i].blobIds(), packets[i].counter, own, rest.front().payload);
    }
    onStep("Reclaiming space on this device");
    // Local packets go only after the uploads: if one throws, this line is not reached and the
    // store keeps them.
    const SyncPacketStorage freed = adoptSnapshotCoverage(database_, *packet, own, nullptr);
    onStep("Reading relay storage");
    std::optional<RelayUsage> usage;
    // The snapshot is already published, so a failed reading only leaves relayUsage empty and does
    // not turn the result into a failure.
    try {
      usage = co_await client.getUsage();
    } catch (const std::exception&) {
    }
    // A relay that answers without a prune report yields relaySupported false and zeros for what
    // it freed; the local figures stand on their own.
    co_return CompactionResult{
        .success = true,
        .snapshotCounter = packet->counter,
        .snapshotChanges = static_cast<std::int64_t>(packet->changes.size()),
        .snapshotBytes = static_cast<std::int64_t>(stored.front().payload.size()),
        .relayPackets = uploaded.prune ? uploaded.prune->prunedPackets : 0,
        .relayBytes = uploaded.prune ? uploaded.prune->prunedBytes : 0,
        .relaySupported = uploaded.prune.has_value(),
        .localPackets = freed.packets,
        .localBytes = freed.bytes,
        .relayUsage = std::move(usage),
    };
  } catch (const SyncApiException& e) {
    failure = "Relay refused the snapshot: " + e.message();
  } catch (const std::exception& e) {
    failure = std::string("Compaction failed: ") + e.what();
  }
  co_return CompactionResult::failure(std::move(failure));
}

Task<CompactionResult> RelayCompactor::compactRelay(std::function<void(const std::string&)> onStep) {
  if (!onStep) onStep = [](const std::string&) {};
  SyncApiClient* client = hooks_.relayClient ? hooks_.relayClient() : nullptr;
  if (!client) co_return CompactionResult::failure(std::string(kNoRelay));
  if (!hooks_.running || hooks_.running->isSet()) co_return CompactionResult::failure("A sync is already in progress.");
  // Held from here to the end, across the sync: a run that started
  // between the sync and the publication could package after it.
  SyncRunningFlag::Hold hold = hooks_.running->take("A sync is already in progress.");
  onStep("Syncing before compaction");
  // With no syncHeld step the text "no sync available" stands in as the failure, so compaction
  // does not go on without a completed sync.
  const std::optional<std::string> syncFailure =
      steps_.syncHeld ? co_await steps_.syncHeld(hold) : std::optional<std::string>("no sync available");
  if (syncFailure) co_return CompactionResult::failure("Compaction needs a completed sync first: " + *syncFailure);

  std::optional<SyncLogRun> run;
  if (hooks_.beginLog) {
    run = co_await hooks_.beginLog(std::string(sync_log_trigger::compaction),
                                   SyncJournal::relayRemote(client->config().serverUrl.value_or("")));
  }
  // Keeps what compact let through until the journal run is closed: finish has to be awaited, and
  // co_await is not allowed inside a catch block.
  std::exception_ptr thrown;
  CompactionResult result;
  try {
    result = co_await compact(*client, onStep);
  } catch (...) {
    thrown = std::current_exception();
  }
  const std::string own = hooks_.deviceId ? hooks_.deviceId() : std::string();
  if (thrown) {
    if (run) {
      run->add(sync_log_kind::compaction,
               {.detail = nlohmann::ordered_json{{"snapshot_changes", 0}, {"snapshot_bytes", 0}, {"relay_packets", 0},
                                                 {"relay_bytes", 0}, {"relay_supported", true}, {"local_packets", 0},
                                                 {"local_bytes", 0}},
                .level = SyncLogLevel::error,
                .message = "Compaction failed: Compaction did not finish."});
      co_await run->finish(std::string(sync_log_outcome::failed), "Compaction did not finish.");
    }
    std::rethrow_exception(thrown);
  }
  if (run) {
    // Counter 0 means no snapshot came about, so the entry then carries neither a counter nor an
    // origin device.
    const bool counted = result.snapshotCounter != 0;
    run->add(sync_log_kind::compaction,
             {.counter = counted ? std::optional<std::int64_t>(result.snapshotCounter) : std::nullopt,
              .detail = nlohmann::ordered_json{{"snapshot_changes", result.snapshotChanges},
                                               {"snapshot_bytes", result.snapshotBytes},
                                               {"relay_packets", result.relayPackets},
                                               {"relay_bytes", result.relayBytes},
                                               {"relay_supported", result.relaySupported},
                                               {"local_packets", result.localPackets},
                                               {"local_bytes", result.localBytes}},
              .level = result.success ? SyncLogLevel::info : SyncLogLevel::error,
              .message = result.success ? "Compaction: snapshot #" + std::to_string(result.snapshotCounter) +
                                              ", relay freed " +
                                              countText(result.relayPackets, "packet", "packets") +
                                              ", this device freed " +
                                              countText(result.localPackets, "packet", "packets")
                                        : "Compaction failed: " + result.error.value_or(""),
              .originDevice = counted ? std::optional<std::string>(own) : std::nullopt});
    co_await run->finish(std::string(result.success ? sync_log_outcome::ok : sync_log_outcome::failed),
                         result.error);
  }
  co_return result;
}

Task<RelayUsage> RelayCompactor::fetchRelayUsage() {
  SyncApiClient* client = hooks_.relayClient ? hooks_.relayClient() : nullptr;
  if (!client) throw StateError(std::string(kNoRelay));
  // Has to finish before the relay is asked; its errors reach the caller unchanged.
  if (hooks_.prepareSync) co_await hooks_.prepareSync();
  co_return co_await client->getUsage();
}

std::pair<std::int64_t, std::int64_t> RelayCompactor::localPacketStorage() {
  const SyncPacketStorage storage = database_.syncPacketStorage();
  // Bytes come first in the pair, packets second; both are the same type, so a swap would compile
  // unnoticed.
  return {storage.bytes, storage.packets};
}

}  // namespace qiv
