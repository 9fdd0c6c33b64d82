// The sending half of a sync run: turns the local history no packet has
// carried yet into this device's next numbered packets, stores them encrypted
// together with the advanced watermarks, and uploads to the relay every
// stored packet (this device's and those held for others) the relay lacks,
// each after the attachment blobs it names.
//
// Packagings run one at a time in call order, whoever asks (a relay run, a
// peer exchange, the peer server before it answers a vector request): each
// waits for the one before it, and a failed packaging fails only its own
// caller.
//
// Main loop only. Borrows the store, the keys, the history reader and the
// journal (all of which must outlive it) and, while set, the journal run.
// The sync service owns one for its lifetime.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "data/database/sync_vector.h"
#include "data/sync/sync_change.h"
#include "data/sync/sync_packet.h"

namespace qiv {

class Completion;
class HistoryService;
class QivDatabase;
class SyncApiClient;
class SyncCrypto;
class SyncJournal;
class SyncLogRun;

// Store properties of packaging.
inline constexpr std::string_view kPushedTaskWatermark = "sync_pushed_task_hid";
inline constexpr std::string_view kPushedFileWatermark = "sync_pushed_file_hid";
inline constexpr std::string_view kPushedTimelineWatermark = "sync_pushed_timeline_hid";
inline constexpr std::string_view kRepackageNeeded = "sync_v2_repackage_needed";

// The watermark stored under `key`; 0 when absent or not a decimal integer.
std::int64_t readWatermark(QivDatabase& database, std::string_view key);

class OutgoingPackets {
 public:
  // Called with a packet once it is stored.
  using PacketCallback = std::function<void(const SyncPacket&)>;

  // `journal` may be null (no journal).
  OutgoingPackets(QivDatabase& database, const SyncCrypto& crypto, HistoryService& history, SyncJournal* journal,
                  std::string ownDeviceId);
  ~OutgoingPackets();
  OutgoingPackets(const OutgoingPackets&) = delete;
  OutgoingPackets& operator=(const OutgoingPackets&) = delete;

  // The journal run of the sync under way; a packaging takes the one set
  // when it is asked for. None journals each packaging as a run of its own
  // ("package") and the push not at all.
  void setJournalRun(SyncLogRun* run) { run_ = run; }
  // Called before each packet of the push; throws SyncCancelledException
  // after a cancel request.
  void setCancelCheck(std::function<void()> throwIfCancelled) { throwIfCancelled_ = std::move(throwIfCancelled); }

  // Queues one packaging behind the earlier ones and answers the number of
  // changes in the packets it made (0 when there was nothing to send). The
  // work goes in consecutive packets that each stay within the packet
  // budgets (sync_payload.h); of a full state only the first is marked
  // full-state. `changeSink` (not for a full state) receives the packets'
  // changes; `onPacket` is called with each stored packet in order. The
  // packets, the three watermarks, the push-log rows, the cleared repackage
  // flag and this device's applied-vector entry are written in one
  // transaction. Throws
  // StateError "Sync device id is not configured" and "Own packet slot
  // (<device>, <counter>) already held" (nothing written), and what the
  // store throws. Both pointers must outlive the returned task.
  [[nodiscard]] Task<std::int64_t> packageLocalChanges(std::vector<SyncChange>* changeSink = nullptr,
                                                       PacketCallback onPacket = {});

  // Uploads, origin by origin of the local vector, every stored packet
  // above `relayVector`'s counter for it, each after ensureBlobsOnRelay; a
  // packet whose blob is not on this device stops its origin's stream for
  // this run ("push-blocked") and the next origin goes on. Answers the
  // packets uploaded (stored or already held). Throws what the relay client
  // throws (the packets before stay uploaded) and SyncCancelledException.
  // `client` must outlive the task.
  [[nodiscard]] Task<std::int64_t> pushToRelay(SyncApiClient& client, SyncVector relayVector);

  // True when the relay holds every blob of `blobIds` afterwards (each one
  // it lacks is encrypted and uploaded, "blob-uploaded"); false at the
  // first id whose bytes are not on this device. Throws what the client
  // throws.
  [[nodiscard]] Task<bool> ensureBlobsOnRelay(SyncApiClient& client, std::vector<std::string> blobIds);

  // The blob ids a stored packet names, first seen first; empty when the
  // payload does not decrypt, inflate or parse. Decoding runs on a worker
  // thread: a packet of another device can be megabytes.
  [[nodiscard]] Task<std::vector<std::string>> blobIdsIn(std::string origin, std::int64_t counter,
                                                         std::vector<std::uint8_t> payload) const;

  // The task watermark the last packaging read; none before the first.
  std::optional<std::int64_t> cachedTaskWatermark() const { return cachedTaskWatermark_; }

 private:
  [[nodiscard]] Task<std::int64_t> packageOnce(std::vector<SyncChange>* changeSink, PacketCallback onPacket,
                                               SyncLogRun* run);
  [[nodiscard]] Task<void> logPackaged(const SyncPacket& packet, std::span<const std::uint8_t> payload,
                                       SyncLogRun* run);

  QivDatabase& database_;
  const SyncCrypto& crypto_;
  HistoryService& history_;
  SyncJournal* journal_;
  std::string ownDeviceId_;
  SyncLogRun* run_ = nullptr;
  std::function<void()> throwIfCancelled_;
  // The last packaging queued; complete when none is under way.
  std::shared_ptr<Completion> chainTail_;
  std::optional<std::int64_t> cachedTaskWatermark_;
  // The blob ids of the own packets this object stored, so the push need
  // not decrypt and parse them again (a large packet takes longer to parse
  // than to build).
  std::map<std::int64_t, std::vector<std::string>> ownBlobIds_;
};

}  // namespace qiv
