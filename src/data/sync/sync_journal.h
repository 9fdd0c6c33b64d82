// The sync journal: one run row per sync run, packaging, peer exchange,
// download, compaction or identity reset, and one event row per step
// inside it, in the store's sync_log_runs / sync_log_events. Journalling
// never disturbs sync: begin() cannot fail (it falls back to an inert
// run), events are buffered and written in batches, and every store
// failure is swallowed.
//
// Main loop only. SyncJournal borrows the open store, which must outlive
// it and every run it began (syncJournalProvider rebuilds it with each
// database); a SyncLogRun borrows its journal the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/task.h"
#include "core/utils/instant.h"
#include "data/database/tables.h"

namespace qiv {

class QivDatabase;
class SyncJournal;

// The stored `level` column is the index: 0, 1, 2.
enum class SyncLogLevel { info = 0, warning = 1, error = 2 };

// The `trigger` column.
namespace sync_log_trigger {
inline constexpr std::string_view relay = "relay";
inline constexpr std::string_view lan = "lan";
inline constexpr std::string_view lanReturn = "lan-return";
inline constexpr std::string_view lanServe = "lan-serve";
inline constexpr std::string_view package = "package";
inline constexpr std::string_view attachment = "attachment";
inline constexpr std::string_view blobCollect = "blob-collect";
inline constexpr std::string_view identityReset = "identity-reset";
inline constexpr std::string_view compaction = "compaction";
inline constexpr std::string_view noteSave = "note-save";
}  // namespace sync_log_trigger

// The `outcome` column.
namespace sync_log_outcome {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view busy = "busy";
inline constexpr std::string_view interrupted = "interrupted";
}  // namespace sync_log_outcome

// The `direction` column.
namespace sync_log_direction {
inline constexpr std::string_view in = "in";        // received from another device
inline constexpr std::string_view out = "out";      // sent or served to another device
inline constexpr std::string_view local = "local";  // this device's own steps
}  // namespace sync_log_direction

// The `kind` column, with the part of the engine that writes each.
namespace sync_log_kind {
// packaging and push
inline constexpr std::string_view packaged = "packaged";
inline constexpr std::string_view changeOut = "change-out";
inline constexpr std::string_view pushed = "pushed";
inline constexpr std::string_view pushBlocked = "push-blocked";
inline constexpr std::string_view blobUploaded = "blob-uploaded";
// pulling and ingesting
inline constexpr std::string_view packetStored = "packet-stored";
inline constexpr std::string_view packetDuplicate = "packet-duplicate";
inline constexpr std::string_view packetDeferred = "packet-deferred";
inline constexpr std::string_view packetDiverged = "packet-diverged";
inline constexpr std::string_view decodeFailed = "decode-failed";
inline constexpr std::string_view packetApplied = "packet-applied";
inline constexpr std::string_view applyFailed = "apply-failed";
// applying changes
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view created = "created";
inline constexpr std::string_view lwwLost = "lww-lost";
inline constexpr std::string_view blobPending = "blob-pending";
inline constexpr std::string_view ignored = "ignored";
inline constexpr std::string_view lwwTie = "lww-tie";
inline constexpr std::string_view unknownField = "unknown-field";
inline constexpr std::string_view cycleToRoot = "cycle-to-root";
inline constexpr std::string_view parentMissing = "parent-missing";
inline constexpr std::string_view parentRemoved = "parent-removed";
inline constexpr std::string_view orphaned = "orphaned";
// conflict copies and orphans
inline constexpr std::string_view conflictCopy = "conflict-copy";
inline constexpr std::string_view orphanExpired = "orphan-expired";
// snapshots, blobs, runs, forks, compaction
inline constexpr std::string_view snapshotAdopted = "snapshot-adopted";
inline constexpr std::string_view blobFetched = "blob-fetched";
inline constexpr std::string_view blobFetchFailed = "blob-fetch-failed";
inline constexpr std::string_view blobsWaiting = "blobs-waiting";
inline constexpr std::string_view exchangeStart = "exchange-start";
inline constexpr std::string_view streamVerify = "stream-verify";
inline constexpr std::string_view forkCheck = "fork-check";
inline constexpr std::string_view identityReset = "identity-reset";
inline constexpr std::string_view compaction = "compaction";
inline constexpr std::string_view note = "note";
// peer server
inline constexpr std::string_view vectorServed = "vector-served";
inline constexpr std::string_view packetServed = "packet-served";
inline constexpr std::string_view hashesServed = "hashes-served";
inline constexpr std::string_view blobServed = "blob-served";
inline constexpr std::string_view syncRequested = "sync-requested";
}  // namespace sync_log_kind

// The optional columns of one event, as named arguments of
// SyncLogRun::add: run.add(sync_log_kind::packetStored, {.counter = 4, ...}).
struct SyncLogEvent {
  std::optional<std::int64_t> counter;
  std::optional<nlohmann::ordered_json> detail;  // an object; written as detail_json
  std::string direction = std::string(sync_log_direction::local);
  std::optional<std::string> entityType;
  std::optional<std::string> field;
  // The event carries `value` (which may be none): fills value_hash, and
  // value_preview when entityType and field are given too.
  bool hasValue = false;
  SyncLogLevel level = SyncLogLevel::info;
  std::optional<std::string> localTs;
  std::optional<std::string> message;
  std::optional<std::string> originDevice;
  std::optional<std::string> packetHash;
  std::optional<std::string> remoteTs;
  std::optional<std::string> value;
  std::optional<std::string> worldId;
};

// The buffered state of a run at one moment; rollbackTo() returns to it.
struct SyncLogMark {
  std::size_t events = 0;
  std::size_t tallies = 0;
};

// The events and counts of one journal run. Movable, not copyable.
class SyncLogRun {
 public:
  SyncLogRun(SyncLogRun&&) = default;
  SyncLogRun& operator=(SyncLogRun&&) = default;

  // The id of its run row; none for an inert run (its start failed), on
  // which every operation does nothing.
  std::optional<std::int64_t> runId() const { return runId_; }

  // Buffers one event (and its tallies: the kind, plus "warnings" or
  // "errors" by level). Nothing is written until flush or finish.
  void add(std::string_view kind, SyncLogEvent event = {});
  // Counts one occurrence of `kind` without an event row.
  void tally(std::string_view kind);
  // Makes room for `events` more buffered events at once (a packet's
  // change rows), sparing the buffer's repeated growth.
  void reserve(std::size_t events) {
    if (runId_) pendingEvents_.reserve(pendingEvents_.size() + events);
  }
  // The buffered state now.
  SyncLogMark mark() const { return {pendingEvents_.size(), pendingTallies_.size()}; }
  // Forgets what was buffered after `mark`; flushed events stay.
  void rollbackTo(SyncLogMark mark);
  // Writes the buffered events, then the counts; nothing when nothing is
  // buffered. A large buffer (a packet journals one event per change) goes
  // in slices with a loop turn between them. Store failures are swallowed
  // (the events are lost; the counts are written again next time).
  [[nodiscard]] Task<void> flush();
  // Flushes, then writes counts, outcome, error (when given) and
  // finished_at, and forgets the run id in the journal (once). Failures
  // are swallowed.
  [[nodiscard]] Task<void> finish(std::string outcome = std::string(sync_log_outcome::ok),
                                  std::optional<std::string> error = std::nullopt);

  // The counts so far, folded ones only (what counts_json holds).
  const std::map<std::string, std::int64_t>& counts() const { return counts_; }

 private:
  friend class SyncJournal;
  SyncLogRun(SyncJournal* journal, std::optional<std::int64_t> runId) : journal_(journal), runId_(runId) {}
  // Writes the buffered events after the first `written` (already in the
  // store), then the counts, and empties the buffer.
  void flushNow(std::size_t written = 0);
  // flushNow after writing all but the last slice of the events.
  Task<void> flushInSlices();
  std::string countsJson() const;

  SyncJournal* journal_;  // borrowed
  std::optional<std::int64_t> runId_;
  std::vector<SyncLogEventsCompanion> pendingEvents_;
  std::vector<std::pair<std::string, std::int64_t>> pendingTallies_;
  std::map<std::string, std::int64_t> counts_;
  std::int64_t nextSeq_ = 0;
  bool closed_ = false;
};

class SyncJournal {
 public:
  explicit SyncJournal(QivDatabase& database) : database_(database) {}
  SyncJournal(const SyncJournal&) = delete;
  SyncJournal& operator=(const SyncJournal&) = delete;

  // Runs housekeeping (at most hourly: at the first begin, runs an earlier
  // process left "running" become "interrupted"; runs older than 30 days
  // and all but the newest 200 are deleted with their events), then opens
  // a run row. Never fails: gives an inert run when the store refuses.
  // `remote` is stored without any user name or password a URL in it may
  // carry. Finishes without suspending.
  [[nodiscard]] Task<SyncLogRun> begin(std::string trigger, std::string deviceId,
                                       std::optional<std::string> remote);

  // "relay " and `serverUrl` without user information: the remote of a
  // relay run.
  static std::string relayRemote(std::string_view serverUrl);
  // `url` with any "user:password@" removed; unchanged when it has none.
  static std::string withoutUserinfo(std::string_view url);

  // None for none; else the first 16 hex digits of the SHA-256 of its
  // UTF-8 bytes.
  static std::optional<std::string> valueHash(const std::optional<std::string>& value);
  // A short readable form of a value: none for none; for file content
  // "blob " + 12 hex digits + "…" or "inline <n> bytes"; otherwise white
  // space runs made one space, trimmed, cut to 80 characters + "…".
  static std::optional<std::string> valuePreview(std::string_view entityType, std::string_view field,
                                                 const std::optional<std::string>& value);

  // The runs begun and not yet finished by this process.
  const std::set<std::int64_t>& activeRunIds() const { return activeRunIds_; }

  // Replaces the clock of housekeeping.
  void setClockForTesting(std::function<Instant()> clock) { clock_ = std::move(clock); }

 private:
  friend class SyncLogRun;
  void housekeeping();
  Instant now() const;

  QivDatabase& database_;
  std::set<std::int64_t> activeRunIds_;
  std::optional<Instant> lastHousekeeping_;
  std::function<Instant()> clock_;
};

}  // namespace qiv
