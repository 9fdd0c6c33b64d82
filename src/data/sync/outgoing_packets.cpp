/*
 * Packages local history into stored, encrypted packets and later uploads what the relay lacks.
 * Packaging reads the watermarks, builds the changes, splits them into numbered parts, encodes
 * each part on a worker and commits packets, watermarks and applied vector in one transaction;
 * journalling and callbacks follow the commit. The push works from the packet store alone, so it
 * also carries packets of other devices and ones left from earlier runs. The two halves share the
 * journal run and the blob ids remembered for own packets, which spare the push a decode.
 */
#include "data/sync/outgoing_packets.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include "core/async/completion.h"
#include "core/async/next_idle.h"
#include "core/async/worker_thread.h"
#include "core/utils/count_text.h"
#include "core/utils/instant.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/services/history_service.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_applied_vector.h"
#include "data/sync/sync_change_packager.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"

namespace qiv {
namespace {

using domain::HistoryEntityType;
using domain::HistoryEntry;

// Work between two turns of the loop while journalling a large packet.
constexpr auto kLogSlice = std::chrono::milliseconds(10);

std::string nowMillis() {
  return QivDatabase::formatIsoMillis(
      instantNow());
}

// Completes the packaging's link of the chain on every way out, so a failed
// packaging never holds up the ones queued behind it.
class ChainLink {
 public:
  explicit ChainLink(std::shared_ptr<Completion> done) : done_(std::move(done)) {}
  ~ChainLink() { done_->complete(); }
  ChainLink(const ChainLink&) = delete;
  ChainLink& operator=(const ChainLink&) = delete;

 private:
  std::shared_ptr<Completion> done_;
};

}  // namespace

// The whole text has to be a number: "120" gives 120, while "12x", " 12" and an overflowing value
// all give 0. Reading 0 makes the packaging start from the beginning of that history, so a damaged
// property costs repeated changes rather than missing ones.
std::int64_t readWatermark(QivDatabase& database, std::string_view key) {
  const std::optional<std::string> text = database.getProperty(key);
  if (!text || text->empty()) return 0;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

OutgoingPackets::OutgoingPackets(QivDatabase& database, const SyncCrypto& crypto, HistoryService& history,
                                 SyncJournal* journal, std::string ownDeviceId)
    : database_(database),
      crypto_(crypto),
      history_(history),
      journal_(journal),
      ownDeviceId_(std::move(ownDeviceId)),
      chainTail_(std::make_shared<Completion>()) {
  // Starts out completed, so the first packaging finds nothing to wait for.
  chainTail_->complete();
}

OutgoingPackets::~OutgoingPackets() = default;

Task<std::int64_t> OutgoingPackets::packageLocalChanges(std::vector<SyncChange>* changeSink, PacketCallback onPacket) {
  // Taken before the wait: the member may point to another run, or to none, by the time the
  // earlier packagings are through.
  SyncLogRun* run = run_;
  std::shared_ptr<Completion> previous = chainTail_;
  auto mine = std::make_shared<Completion>();
  // The old tail is taken and the new one put in place with no suspension between, so two callers
  // cannot end up waiting on the same link. With A under way, B waits for A and C for B.
  chainTail_ = mine;
  // Built before the wait, so the link is completed even when the wait itself ends in an
  // exception.
  ChainLink link(mine);
  co_await wait(previous);
  co_return co_await packageOnce(changeSink, std::move(onPacket), run);
}

// Reads, builds and encrypts first (the encryption on a worker); the writes
// then run in one transaction without suspending.
Task<std::int64_t> OutgoingPackets::packageOnce(std::vector<SyncChange>* changeSink, PacketCallback onPacket,
                                                SyncLogRun* run) {
  if (ownDeviceId_.empty()) throw StateError("Sync device id is not configured");
  // A repackage sends the whole state instead of the history since the last packet. The flag is
  // cleared once the packets are stored or there proves to be nothing to send, so a failure before
  // that leaves the request standing.
  const bool repackage = database_.getProperty(kRepackageNeeded) == "1";
  HistoryWatermarks marks;
  if (!repackage) {
    marks.taskHistoryId = readWatermark(database_, kPushedTaskWatermark);
    marks.fileHistoryId = readWatermark(database_, kPushedFileWatermark);
    marks.timelineHistoryId = readWatermark(database_, kPushedTimelineWatermark);
  }
  // A repackage reads history too, from unset marks: its changes come from the full state, but the
  // rows still tell how far the watermarks may rise.
  std::vector<HistoryEntry> history = history_.getLocalHistoryAfterIds(marks, HistoryValues::presence);
  cachedTaskWatermark_ = marks.taskHistoryId;
  // An empty history ends an ordinary packaging here; a repackage goes on, since there may be
  // state to send without any history rows.
  if (!repackage && history.empty()) co_return 0;
  // Reading thousands of history rows and packaging them are each a
  // stretch of their own: a frame comes between them.
  co_await nextIdle();

  // The next free number of this device's stream: with 41 as the highest known counter the first
  // new packet is 42. The calls are serialised by the chain, so no other packaging of this object
  // takes the number during the suspensions below.
  const std::int64_t counter = database_.maxSyncCounterFor(ownDeviceId_) + 1;
  const SyncVector applied = readAppliedVector(database_);

  // The highest id seen of each kind, starting from the old mark so that a kind without new rows
  // keeps its value. Old task mark 10 and rows 11, 14, 12 give 14. Has to be worked out here,
  // because the history is moved into the packager further down.
  HistoryWatermarks raised = marks;
  for (const HistoryEntry& entry : history) {
    switch (entry.entityType) {
      case HistoryEntityType::task: raised.taskHistoryId = std::max(raised.taskHistoryId, entry.id); break;
      case HistoryEntityType::file: raised.fileHistoryId = std::max(raised.fileHistoryId, entry.id); break;
      case HistoryEntityType::timeline:
        raised.timelineHistoryId = std::max(raised.timelineHistoryId, entry.id);
        break;
    }
  }

  SyncChangePackager packager(database_);
  std::optional<SyncPacket> packet;
  if (repackage) {
    std::vector<SyncChange> all = co_await packager.buildFullStateChanges();
    if (!all.empty()) {
      packet = SyncPacket{.version = SyncPacket::kCurrentVersion,
                          .deviceId = ownDeviceId_,
                          .timestamp = nowMillis(),
                          .counter = counter,
                          .changes = std::move(all),
                          .vector = applied,
                          .fullState = true};
    }
  } else {
    packet = co_await packager.packageChanges(counter, ownDeviceId_, std::move(history), applied);
  }
  // Without a packet the watermarks stay where they are, so the same history rows are read again
  // by the next packaging.
  if (!packet) {
    if (repackage) database_.setProperty(kRepackageNeeded, "0");
    co_return 0;
  }

  // Receivers refuse a payload that inflates past their cap, so the work
  // leaves in as many packets as keep each well inside it, numbered on
  // from `counter`. A full state's first packet carries the snapshot's
  // coverage; the rest are ordinary packets of the remaining entities.
  std::vector<SyncPacket> packets;
  {
    // Each entry is the end, exclusive, of one packet's range of changes. With counter 42 and ends
    // 400 and 900, packet 42 takes changes 0 to 399 and packet 43 takes 400 to 899.
    const std::vector<std::size_t> ends = packetBreaks(packet->changes);
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      // The packet is built before it joins the vector, so `packets.size()` counts the ones ahead
      // of it: 0 for the first, which therefore gets `counter` itself and is the one that may be
      // full-state.
      SyncPacket& part = packets.emplace_back(SyncPacket{.version = packet->version,
                                                         .deviceId = packet->deviceId,
                                                         .timestamp = packet->timestamp,
                                                         .counter = counter + static_cast<std::int64_t>(packets.size()),
                                                         .vector = packet->vector,
                                                         .fullState = packet->fullState && packets.empty()});
      // Moved, not copied, since the changes hold complete note texts; the source packet is left
      // hollow and is discarded after the loop.
      part.changes.assign(std::make_move_iterator(packet->changes.begin() + static_cast<std::ptrdiff_t>(begin)),
                          std::make_move_iterator(packet->changes.begin() + static_cast<std::ptrdiff_t>(end)));
      begin = end;
    }
    packet.reset();
  }

  // Serialising, compressing and encrypting thousands of changes takes
  // tens of milliseconds: on a worker, with each packet lent to it until
  // its payload is back.
  std::vector<std::vector<std::uint8_t>> payloads;
  for (SyncPacket& part : packets) {
    // Owned jointly with the work, so the worker still has a valid packet should this coroutine's
    // frame go away first. The packet is moved back afterwards because the journal, the callback
    // and the sink need its changes.
    auto lent = std::make_shared<SyncPacket>(std::move(part));
    payloads.push_back(co_await onWorkerThread(
        [key = crypto_.relayKeyForWorker(), lent] { return encodePacketPayload(key, std::as_const(*lent)); }));
    part = std::move(*lent);
  }
  const std::int64_t last = packets.back().counter;
  // Everything that marks the history as sent commits with the packets themselves. Watermarks
  // ahead of the packets would lose changes; packets ahead of the watermarks would send them
  // twice. The slot check throws out of the transaction, which undoes the parts already stored.
  database_.transaction([&] {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const std::int64_t slot = packets[i].counter;
      if (database_.storeSyncPacket(ownDeviceId_, slot, payloads[i]) != SyncPacketStoreResult::stored) {
        throw StateError("Own packet slot (" + ownDeviceId_ + ", " + std::to_string(slot) + ") already held");
      }
      // A receiver that applied only the first packets of this packaging
      // has seen none of its task history for sure.
      database_.insertSyncPushLog(slot, slot == last ? raised.taskHistoryId : marks.taskHistoryId);
    }
    database_.setProperty(kPushedTaskWatermark, std::to_string(raised.taskHistoryId));
    database_.setProperty(kPushedFileWatermark, std::to_string(raised.fileHistoryId));
    database_.setProperty(kPushedTimelineWatermark, std::to_string(raised.timelineHistoryId));
    if (repackage) database_.setProperty(kRepackageNeeded, "0");
    // Inside the same unit: a packet committed is a packet applied here,
    // and a failure reported to the caller left nothing behind.
    advanceApplied(database_, ownDeviceId_, last);
  });

  std::int64_t count = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SyncPacket& part = packets[i];
    // The order in this loop matters: blob ids, journal and `onPacket` all read the part's
    // changes, which the sink then takes away. The ids are kept under the counter for the push.
    ownBlobIds_[part.counter] = part.blobIds();
    co_await logPackaged(part, payloads[i], run);
    count += static_cast<std::int64_t>(part.changes.size());
    if (onPacket) onPacket(part);
    // The packet is done with: its changes (with every note text) move.
    if (!repackage && changeSink) {
      changeSink->insert(changeSink->end(), std::make_move_iterator(part.changes.begin()),
                         std::make_move_iterator(part.changes.end()));
    }
    // Frees the encrypted bytes as soon as they are journalled, instead of holding all of them
    // until the last packet is done.
    payloads[i] = {};
  }
  co_return count;
}

// Journals one stored packet, into the caller's run when there is one and otherwise into a run of
// its own. An own run is finished here, while a borrowed one is just flushed and left open for its
// owner. With neither a run nor a journal nothing is written.
Task<void> OutgoingPackets::logPackaged(const SyncPacket& packet, std::span<const std::uint8_t> payload,
                                        SyncLogRun* run) {
  std::optional<SyncLogRun> own;
  if (!run) {
    if (!journal_) co_return;
    own.emplace(co_await journal_->begin(std::string(sync_log_trigger::package), ownDeviceId_, std::nullopt));
    // Points into the local optional, so the rest of the function need not tell the two cases
    // apart.
    run = &*own;
  }
  const std::string hash = payloadHash(payload);
  const auto count = static_cast<std::int64_t>(packet.changes.size());
  nlohmann::ordered_json detail = {{"changes", count},
                                   {"full_state", packet.fullState},
                                   {"bytes", static_cast<std::int64_t>(payload.size())},
                                   {"blobs", static_cast<std::int64_t>(packet.blobIds().size())}};
  if (packet.vector) {
    nlohmann::ordered_json vector = nlohmann::ordered_json::object();
    for (const auto& [origin, counter] : *packet.vector) vector[origin] = counter;
    detail["vector"] = std::move(vector);
  }
  run->add(sync_log_kind::packaged,
           {.counter = packet.counter,
            .detail = std::move(detail),
            .direction = std::string(sync_log_direction::out),
            .message = std::string(packet.fullState ? "Packaged full-state packet #" : "Packaged packet #") +
                       std::to_string(packet.counter) + " (" + countText(count, "change", "changes") + ")",
            .originDevice = packet.deviceId,
            .packetHash = hash});
  // Makes room for one event per change ahead of the loop; a full state only tallies its changes
  // and needs none.
  if (!packet.fullState) run->reserve(packet.changes.size());
  // Each event hashes and previews its value: thousands of them are more
  // than a frame's work, so the loop gets turns between slices.
  auto sliceStart = std::chrono::steady_clock::now();
  std::size_t logged = 0;
  for (const SyncChange& change : packet.changes) {
    // The clock is read at every 256th change, not at each: a packet of 1000 changes checks it at
    // 256, 512 and 768, and gives way if the slice has used its 10 ms by then.
    if (++logged % 256 == 0 && std::chrono::steady_clock::now() - sliceStart >= kLogSlice) {
      co_await nextIdle();
      sliceStart = std::chrono::steady_clock::now();
    }
    // A full state can hold the entire database, so its changes are counted in the journal without
    // an event for each.
    if (packet.fullState) {
      run->tally(sync_log_kind::changeOut);
      continue;
    }
    SyncLogEvent event{.counter = packet.counter,
                       .direction = std::string(sync_log_direction::out),
                       .entityType = change.entityType,
                       .field = change.field,
                       .hasValue = true,
                       .originDevice = packet.deviceId,
                       .packetHash = hash,
                       .remoteTs = change.timestamp,
                       .value = change.value,
                       .worldId = change.worldId};
    if (change.isCreation) event.detail = nlohmann::ordered_json{{"creation", true}};
    run->add(sync_log_kind::changeOut, std::move(event));
  }
  if (own) {
    co_await own->finish(std::string(sync_log_outcome::ok));
  } else {
    co_await run->flush();
  }
}

Task<std::vector<std::string>> OutgoingPackets::blobIdsIn(std::string origin, std::int64_t counter,
                                                          std::vector<std::uint8_t> payload) const {
  try {
    // Key, bytes and origin are moved or copied into the work, so it refers to nothing in this
    // frame. An exception from the decoding comes back through the await and is caught here.
    co_return co_await onWorkerThread(
        [key = crypto_.relayKeyForWorker(), bytes = std::move(payload), origin = std::move(origin), counter] {
          return decodePacketPayload(key, bytes, origin, counter).blobIds();
        });
  } catch (const std::exception&) {
    // Such a packet goes up without blob ids; the relay then checks
    // nothing for it, and a receiver meets the gap as a pending blob.
    co_return {};
  }
}

Task<std::int64_t> OutgoingPackets::pushToRelay(SyncApiClient& client, SyncVector relayVector) {
  std::int64_t uploaded = 0;
  // Decides which origins are visited, in the vector's order. An origin the relay knows but this
  // device holds nothing of is not looked at.
  const SyncVector local = database_.getSyncVector();
  for (const auto& [origin, localCounter] : local) {
    const std::int64_t relayCounter = relayVector.counterFor(origin);
    // With 7 held here and 5 on the relay, packets 6 and 7 are read and sent; equal or lower
    // counters leave nothing to send.
    if (localCounter <= relayCounter) continue;
    std::vector<SyncPacketRow> rows = database_.getSyncPacketsAbove(origin, relayCounter);
    for (SyncPacketRow& row : rows) {
      if (throwIfCancelled_) throwIfCancelled_();
      // The remembered ids are looked up for own packets alone, because counters repeat from one
      // origin to the next. They live in memory, so an own packet stored before this object was
      // made is decoded like a foreign one.
      const auto known = origin == ownDeviceId_ ? ownBlobIds_.find(row.counter) : ownBlobIds_.end();
      std::vector<std::string> blobs =
          known != ownBlobIds_.end() ? known->second : co_await blobIdsIn(origin, row.counter, row.payload);
      const std::string hash = row.payloadHash.empty() ? payloadHash(row.payload) : row.payloadHash;
      // `blobs` is passed as a copy; the upload below still needs the list.
      if (!co_await ensureBlobsOnRelay(client, blobs)) {
        if (run_) {
          run_->add(sync_log_kind::pushBlocked,
                    {.counter = row.counter,
                     .direction = std::string(sync_log_direction::out),
                     .level = SyncLogLevel::warning,
                     .message = "Not uploaded: an attachment it references is not on this device yet; the rest of "
                                "this stream waits too",
                     .originDevice = origin,
                     .packetHash = hash});
        }
        // Leaves just this origin's loop. Sending a later packet of the stream would leave a hole
        // at this counter, so the rest waits as well.
        break;
      }
      // Counted before the list is moved into the upload call.
      const auto blobCount = static_cast<std::int64_t>(blobs.size());
      const PacketUploadOutcome outcome =
          co_await client.uploadPacket(std::move(blobs), row.counter, origin, row.payload);
      if (run_) {
        std::string message = outcome.result == PacketUploadResult::alreadyHeld ? "Relay already held this packet"
                              : origin == ownDeviceId_                          ? "Uploaded"
                                                                                : "Uploaded on behalf of another device";
        run_->add(sync_log_kind::pushed,
                  {.counter = row.counter,
                   .detail = nlohmann::ordered_json{{"bytes", static_cast<std::int64_t>(row.payload.size())},
                                                    {"blobs", blobCount},
                                                    {"result", std::string(packetUploadResultName(outcome.result))}},
                   .direction = std::string(sync_log_direction::out),
                   .message = std::move(message),
                   .originDevice = origin,
                   .packetHash = hash});
      }
      ++uploaded;
    }
  }
  if (run_) co_await run_->flush();
  co_return uploaded;
}

Task<bool> OutgoingPackets::ensureBlobsOnRelay(SyncApiClient& client, std::vector<std::string> blobIds) {
  for (const std::string& id : blobIds) {
    // The local copy is looked for before the relay is asked, so an id without bytes here ends the
    // check without a request. Blobs handled earlier in the list stay uploaded, and a later call
    // finds them through `hasBlob`.
    const std::optional<std::vector<std::uint8_t>> bytes = database_.findBlobLocally(id);
    if (!bytes) co_return false;
    if (co_await client.hasBlob(id)) continue;
    // The encryption takes in data made from the blob's id, which ties the sealed bytes to that
    // id: opening them as another blob would fail.
    crypto::Bytes sealed = crypto_.encryptNow(*bytes, SyncCrypto::blobAad(id));
    // The sealed size, read before the bytes are moved into the upload.
    const auto length = static_cast<std::int64_t>(sealed.size());
    co_await client.putBlob(id, std::move(sealed));
    if (run_) {
      run_->add(sync_log_kind::blobUploaded, {.detail = nlohmann::ordered_json{{"bytes", length}},
                                              .direction = std::string(sync_log_direction::out),
                                              .message = "Attachment " + id.substr(0, 12) + "\u2026 uploaded",
                                              .packetHash = id});
    }
  }
  co_return true;
}

}  // namespace qiv
