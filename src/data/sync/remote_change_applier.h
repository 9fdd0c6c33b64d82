// Applies remote field changes to the store, one at a time: finds the
// entity by world id (creating it from a creation change), decides
// last-writer-wins for that one field against the newest history time of
// the same field on this device, writes the value with the change's time
// (so the store records it as remote history and it is never sent back),
// classifies the outcome and journals one event per change.
//
// SyncService owns one and calls it inside each packet's transaction and
// for orphan retry; it keeps the per-packet kind counts, the run's
// last-writer-wins losses and the conflicts waiting to be copied.
//
// Main loop only; synchronous (it runs inside a store transaction).
// Borrows the store and, while set, the journal run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utils/instant.h"
#include "data/database/qiv_database.h"
#include "data/database/remote_task_writer.h"
#include "data/database/sync_vector.h"
#include "data/database/tables.h"
#include "data/sync/sync_change.h"
#include "data/sync/sync_journal.h"

namespace qiv {

// Only applied changes count in a run's applied total.
enum class ApplyOutcome { applied, skipped, orphaned };

// A remote value that lost last-writer-wins.
struct SyncLwwSkip {
  std::string entityType;
  std::string worldId;
  std::string field;
  Instant remoteTime;
  Instant localTime;
  std::optional<std::string> label;  // set by the summary only

  // Zero for a tie.
  std::chrono::microseconds localAheadBy() const { return localTime - remoteTime; }

  friend bool operator==(const SyncLwwSkip&, const SyncLwwSkip&) = default;
};

// A local task value that a remote change could not take over (an edit
// that lost, a remote removal that won over local edits, or a remote edit
// that won over the local text of its field): the conflict copies work
// from these.
struct SyncConflictRequest {
  enum class Kind { edit, removal, overwrite };
  Kind kind = Kind::edit;
  SyncChange change;
  // The field's local history row: the one that won, for an edit; the one
  // written over, for an overwrite.
  std::optional<HistoryTaskData> latest;
  TaskRow task;                           // the local row before the change
  std::optional<SyncVector> senderVector;  // of the packet; none for orphan retry
  bool fullState = false;                  // the packet is a full state
};

class RemoteChangeApplier {
 public:
  explicit RemoteChangeApplier(QivDatabase& database) : database_(database) {}

  // While the outermost Chunk lives, the changes applied share one task
  // write path: its statements stay compiled and each task's row is read
  // once, and their history rows go in many at a time. A chunk is one
  // transaction: make it inside the transaction, close it before the
  // commit, never keep it across a yield. A change applied with no chunk
  // open gets one of its own, which writes as it goes.
  class Chunk {
   public:
    // `holdHistory` false: each write's history goes in with it.
    explicit Chunk(RemoteChangeApplier& applier, bool holdHistory = true);
    // Without close() (the transaction failed) what waits is dropped.
    ~Chunk();
    // Writes what the chunk's changes still hold back; before the commit.
    void close();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

   private:
    RemoteChangeApplier& applier_;
    bool outermost_;
  };

  // The journal run events go to; none writes no events.
  void setJournalRun(SyncLogRun* run) { run_ = run; }
  // The packet under way: events carry its origin and counter, a full
  // state only tallies its info events; the kind counts start over.
  void beginPacket(std::string originDevice, std::int64_t counter, bool fullState);
  // No packet under way (orphan retry): events carry no origin or counter,
  // and conflicts still queued are dropped.
  void endPacket();
  // While set, messages read "Orphan retried: ...".
  void setOrphanRetry(bool retrying) { orphanRetry_ = retrying; }

  // Applies one change. An orphaned change is stored for retry when
  // `recordOrphans`. Throws when a time does not parse, inline content is
  // not Base64, or the store fails; the caller rolls the packet back.
  // Inside a packet, a move that would close a cycle is held back (answered
  // as skipped, not journalled) until settleDeferredMoves.
  ApplyOutcome applyRemoteChange(const SyncChange& change, bool recordOrphans = true,
                                 const std::optional<SyncVector>& senderVector = std::nullopt);
  // Applies the moves held back since the packet began, after the rest of
  // the packet, and appends the applied ones to `applied`. The packet's
  // last transaction calls it after its last change: a packet lists each
  // task's move by its first edit, so a move can come before the move that
  // took its new parent out from under it on the sender.
  void settleDeferredMoves(std::vector<SyncChange>& applied);

  // Puts every live task whose parent is removed (a remote removal took
  // the parent of a task made or moved here, or a remote creation or move
  // went under a parent removed here) at the top level, as a local move,
  // so that every device ends alike and every outline shows it; a task of
  // a branch hidden from agents stays hidden. Journals a warning per task.
  // After a packet's last changes (with no Chunk open) and after orphan
  // retry, inside the transaction. Answers how many it moved.
  std::int64_t liftTasksOfRemovedParents();

  // Per event kind, the changes of the current packet (its "packet-applied").
  const std::map<std::string, std::int64_t>& packetKindCounts() const { return kindCounts_; }
  // The run's last-writer-wins losses; the run clears them and trims them
  // back when a packet rolls back.
  std::vector<SyncLwwSkip>& lwwSkips() { return lwwSkips_; }
  // The conflicts queued for copies since the packet's last transaction
  // began (beginPacket and endPacket clear them); the conflict copies take
  // them in that transaction.
  std::vector<SyncConflictRequest>& conflicts() { return conflicts_; }

  // One loss per entity and field (the latest remote time), labelled,
  // newest remote time first.
  std::vector<SyncLwwSkip> summarizeLwwSkips();

  // "<n> ms", "<n> s", "<n> min", "<n> h", "<n> days" (whole, truncated).
  static std::string describeGap(std::chrono::microseconds gap);

 private:
  struct Note {
    std::string kind;
    SyncLogLevel level = SyncLogLevel::info;
    std::optional<std::string> localTs;
    std::optional<std::string> message;
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  };

  ApplyOutcome applyTaskChange(const SyncChange& change, const std::optional<SyncVector>& senderVector);
  ApplyOutcome applyTaskField(std::int64_t taskId, const SyncChange& change);
  // Settles a move of `taskId` under `newParent` that would close a cycle.
  void breakCycle(std::int64_t taskId, const TaskRow& newParent, const SyncChange& change,
                  QivDatabase::TaskUpdate& update);
  ApplyOutcome createTaskFromRemote(const SyncChange& change, const std::optional<SyncVector>& senderVector);
  ApplyOutcome applyFileChange(const SyncChange& change);
  ApplyOutcome applyFileField(const FileEntry& row, const SyncChange& change);
  ApplyOutcome createFileFromRemote(const SyncChange& change);
  ApplyOutcome applyTimelineChange(const SyncChange& change);
  ApplyOutcome applyTimelineField(const TimelineEntry& row, const SyncChange& change);
  ApplyOutcome createTimelineFromRemote(const SyncChange& change);
  // Whether the remote value wins; a tie between equal values is no
  // conflict and makes the change quiet (nothing journalled or counted).
  bool remoteWins(const SyncChange& change, const std::optional<std::string>& localTime);
  // Whether `latest`, the newest history row of one of task `taskId`'s
  // texts, is a local edit not yet sent of a task the other devices know:
  // written over, its text would be on no device (what is sent is the
  // field's value).
  bool writesOverUnsentText(std::int64_t taskId, const RemoteTaskWriter::HistoryMark& latest);
  // Whether the field already holds the change's value here.
  bool holdsValue(const SyncChange& change);
  void noteChange(std::string kind, SyncLogLevel level = SyncLogLevel::info,
                  std::optional<std::string> message = std::nullopt, std::optional<std::string> localTs = std::nullopt,
                  nlohmann::ordered_json detail = nlohmann::ordered_json::object());
  void logChange(const SyncChange& change, ApplyOutcome outcome, bool recordOrphans);

  QivDatabase& database_;
  std::optional<RemoteTaskWriter> tasks_;  // while a Chunk lives
  SyncLogRun* run_ = nullptr;
  std::optional<std::string> packetOrigin_;
  std::optional<std::int64_t> packetCounter_;
  bool fullState_ = false;
  bool orphanRetry_ = false;
  std::optional<Note> note_;
  bool quietChange_ = false;  // the change under way is an equal value at the same time
  std::map<std::string, std::int64_t> kindCounts_;
  std::vector<SyncLwwSkip> lwwSkips_;
  std::vector<SyncConflictRequest> conflicts_;
  struct DeferredMove {
    SyncChange change;
    std::optional<SyncVector> senderVector;
  };
  bool inPacket_ = false;
  bool settling_ = false;
  bool deferredThisChange_ = false;
  std::vector<DeferredMove> deferred_;
};

}  // namespace qiv
