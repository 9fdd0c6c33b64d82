// The receiving half of a sync run: takes packets from a packet source
// page by page, stores each in the packet table, decodes and applies the
// ones that continue what this device holds, retries the ones that arrive
// ahead of their predecessors, records the ones that cannot be used, and
// applies stored packets that were never applied (the backlog).
//
// A packet's changes are applied in bounded transactions (at most
// `chunkChanges` changes or about `chunkTime` of work each) and the loop is
// yielded to only between them, so no transaction spans a yield and a
// write made meanwhile by the user (auto-save, a rename) is its own. The
// applied vector is advanced inside the transaction of a packet's last
// chunk: a packet interrupted in the middle (cancel, crash, store failure)
// stays unapplied and the backlog applies it again on the next run, which
// last-writer-wins makes harmless for the chunks already written.
//
// A packet that does not decrypt (a different database password), that
// inflates past this device's own cap, or whose store write failed is not
// given up: the applied vector stays below it and the backlog (or the
// source, for one that did not decrypt) brings it again on every run; the
// journal and the run's list of skipped packets say so once, in the first
// run it fails in (kept in the store across restarts), and the runs after
// it retry it without listing it again, until it applies. A packet that does not parse,
// carries another identity or fails to apply for a reason of its own is
// given up (advanced past).
//
// Main loop only (decoding alone runs on a worker thread, under a copy of
// the key). Borrows the store, the keys and, while set, the journal run
// and the apply meter. The sync service owns one for its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "data/database/sync_vector.h"
#include "data/sync/packet_source.h"
#include "data/sync/remote_change_applier.h"
#include "data/sync/sync_change.h"
#include "data/sync/sync_packet.h"

namespace qiv {

class ApplyMeter;
class QivDatabase;
class SyncCrypto;
class SyncLogRun;

// A sync run was cancelled by the user.
class SyncCancelledException : public OperationCancelled {
 public:
  const char* what() const noexcept override { return "Sync cancelled"; }
};

// A packet this device did not apply.
struct SyncSkippedPacket {
  std::string originDeviceId;
  std::int64_t counter = 0;
  std::string stage;  // "decrypt", "damaged", "parse", "identity", "apply", "diverged"
  std::string error;

  static constexpr const char* kDamagedStage = "damaged";
  // "<origin>:<counter>".
  std::string id() const { return originDeviceId + ":" + std::to_string(counter); }
  bool isDecryptFailure() const { return stage == "decrypt"; }
  // Did not decrypt although the device's earlier packets did: damaged on
  // the way, and fetched again.
  bool isDamaged() const { return stage == kDamagedStage; }
  // "<id> (<stage>)".
  std::string text() const { return id() + " (" + stage + ")"; }

  friend bool operator==(const SyncSkippedPacket&, const SyncSkippedPacket&) = default;
};

// What ingesting one pulled packet came to.
struct SyncIngestResult {
  std::int64_t applied = 0;  // changes applied
  bool deferred = false;     // waits for a retry pass
  bool progressed = false;   // stored and dealt with

  friend bool operator==(const SyncIngestResult&, const SyncIngestResult&) = default;
};

class PacketIngest {
 public:
  struct Options {
    // The time bound keeps the loop responsive; the count only bounds what
    // a crash makes the next run apply again. Every commit syncs the file,
    // which costs more than hundreds of small writes, so the count is high.
    std::size_t chunkChanges = 5000;
    std::chrono::milliseconds chunkTime{10};
    std::chrono::milliseconds yieldAfter{11};
  };

  PacketIngest(QivDatabase& database, const SyncCrypto& crypto, std::string ownDeviceId);
  PacketIngest(QivDatabase& database, const SyncCrypto& crypto, std::string ownDeviceId, Options options);

  // The journal run events go to; none writes no events.
  void setJournalRun(SyncLogRun* run);
  SyncLogRun* journalRun() const { return run_; }
  // The meter that counts packets and changes; none counts nothing.
  void setApplyMeter(ApplyMeter* meter) { meter_ = meter; }
  // Asked before every page, packet and chunk; true throws
  // SyncCancelledException.
  void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
  RemoteChangeApplier& applier() { return applier_; }
  // Runs inside every transaction of an applied packet, after its
  // changes, with `last` in the packet's last one (before the packet is
  // marked applied): what a chunk decides to keep (the requests for
  // conflict copies) commits with it, and the last one makes the copies.
  // A throw rolls that transaction back like a failed change. When a
  // packet is given up after a failure, it runs once more, `last`, in a
  // transaction of its own, for what its committed chunks kept. None runs
  // nothing.
  using ChunkStep = std::function<void(const SyncPacket& packet, bool last)>;
  void setChunkStep(ChunkStep step) { chunkStep_ = std::move(step); }

  // A run starts: its skipped packets are the ones recorded from now on,
  // and its last-writer-wins losses start empty.
  void beginRun();
  // The remote changes committed to the store since the run began, those
  // of packets that failed later included: what the screens must reload
  // even when the run then fails.
  std::int64_t appliedInRun() const { return appliedInRun_; }
  // Why the store refused to write a packet in this run, in our words
  // ("the disk is full"); none when it wrote every packet it was given.
  // Such a packet is not skipped: it is tried again at the next sync, and
  // its chunks committed before the refusal stay applied.
  const std::optional<std::string>& storeRefusalInRun() const { return storeRefusalInRun_; }

  // Pages of 100 from `source` beyond what is held, each packet ingested,
  // the ones ahead of their predecessors retried after the page; stops
  // after a page in which nothing progressed or when the source has no
  // more. Answers the changes applied. Throws what the source and the
  // store throw outside a packet, and SyncCancelledException.
  [[nodiscard]] Task<std::int64_t> pullFromSource(PacketSource& source, std::vector<SyncChange>* changeSink = nullptr);
  // Applies stored packets above the applied vector, origin by origin in
  // counter order; an origin stops at a packet that must be retried.
  // Answers the changes applied.
  [[nodiscard]] Task<std::int64_t> applyBacklog(std::vector<SyncChange>* changeSink = nullptr);
  // Stores, journals and (when it continues what is held) applies one
  // pulled packet; raises `have` for a packet taken in.
  [[nodiscard]] Task<SyncIngestResult> ingestPacket(const RemotePacket& packet, SyncVector& have,
                                                     std::vector<SyncChange>* changeSink);
  // The packet, or none after recording it as skipped. Decrypting,
  // inflating and parsing run on a worker thread (tens of milliseconds for
  // a large packet); the loop goes on meanwhile.
  [[nodiscard]] Task<std::optional<SyncPacket>> decodePacket(std::int64_t counter, std::string origin,
                                                             std::vector<std::uint8_t> payload);
  // One turn of the loop when more than `yieldAfter` passed since the last.
  [[nodiscard]] Task<void> yieldIfBusy();

  // The skipped packets recorded since the run began, but for the ones
  // retried run after run that an earlier run already listed.
  std::vector<SyncSkippedPacket> runSkippedPackets() const;
  // The ids of every packet skipped in this service's lifetime, each once,
  // the quietly retried ones included.
  std::vector<std::string> skippedPacketIds() const;

 private:
  // How applying a stored or pulled packet ended.
  struct PacketOutcome {
    std::int64_t applied = 0;
    bool settled = false;  // the applied vector is past it
  };
  // What the last chunk's transaction does besides the changes.
  using FinalStep = std::function<void()>;

  [[nodiscard]] Task<PacketOutcome> applyPacketBlob(std::vector<SyncChange>* changeSink, std::int64_t counter,
                                                    const std::string& origin, std::vector<std::uint8_t> payload);
  // Applies the packet; `settle` runs in its last transaction. Answers
  // none when it failed (journalled, recorded), with `retry` set when the
  // store failed and the packet must not be given up.
  [[nodiscard]] Task<std::optional<std::int64_t>> applyDecodedPacket(const SyncPacket& packet,
                                                                     std::vector<SyncChange>* changeSink,
                                                                     FinalStep settle, bool& retry);
  [[nodiscard]] Task<std::int64_t> applyRemotePacket(const SyncPacket& packet, std::vector<SyncChange>* changeSink,
                                                     const std::function<void(std::int64_t)>& settle);
  [[nodiscard]] Task<SyncIngestResult> ingestOne(const RemotePacket& packet, SyncVector& have,
                                                 std::vector<SyncChange>* changeSink, std::vector<RemotePacket>& deferred);
  // A skipped packet; `toldBefore` when an earlier run listed it.
  struct RecordedSkip {
    SyncSkippedPacket packet;
    bool toldBefore = false;
  };

  void throwIfCancelled() const;
  void countPacketDone();
  void recordSkipped(SyncSkippedPacket skipped, bool toldBefore = false);
  // Whether the journal already told of the failure of `id` that is
  // retried run after run (kept in the store across restarts).
  bool retryNoted(const std::string& id);
  void noteRetry(const std::string& id, bool pending);

  QivDatabase& database_;
  const SyncCrypto& crypto_;
  std::string ownDeviceId_;
  Options options_;
  RemoteChangeApplier applier_;
  SyncLogRun* run_ = nullptr;
  ApplyMeter* meter_ = nullptr;
  std::function<bool()> cancelled_;
  ChunkStep chunkStep_;
  std::vector<RecordedSkip> skippedPackets_;
  std::size_t runStartIndex_ = 0;
  std::chrono::steady_clock::time_point lastYield_;
  std::size_t committedChanges_ = 0;  // of the packet under way
  std::int64_t appliedInRun_ = 0;
  std::optional<std::string> storeRefusalInRun_;
  bool lastDecodeRetryable_ = false;  // it did not decrypt: not kept, served again
  bool lastDecodePastLimit_ = false;  // past this device's own cap: kept, retried
};

}  // namespace qiv
