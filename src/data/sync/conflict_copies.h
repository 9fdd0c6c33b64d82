// Saves text a remote change would otherwise lose. When a task's title or
// note was edited on this device and the sender of a packet had not seen
// that edit, and the packet's edit of the same field lost or tied
// last-writer-wins (or the packet removed the task), the losing text is
// kept; so is the local text a winning remote edit writes over before this
// device sent it (once sent, it loses on the other device, which keeps
// it). The text is kept in a new task named "<title> (conflict
// YYYY-MM-DD HH:MM)", the stamp being the local time of the losing change,
// not of the copying, so that devices making the same copy agree on it. A
// packet is applied in several transactions: the copies its earlier chunks
// ask for are stored with those chunks (as a store property, per packet),
// so a cancel, quit or crash between chunks loses none of them, and all
// are created in the packet's last transaction (or at the end of orphan
// retry); a copy is an ordinary local creation, so it syncs like any task.
//
// Main loop only; synchronous (it runs inside store transactions). Borrows
// the store and, while set, the journal run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/utils/instant.h"
#include "data/database/sync_vector.h"
#include "data/database/tables.h"
#include "data/services/conflict_copy.h"
#include "data/sync/remote_change_applier.h"
#include "data/sync/sync_packet.h"

namespace qiv {

class QivDatabase;
class SyncJournal;
class SyncLogRun;

// One task's copy waiting to be made.
struct PendingConflictCopy {
  std::int64_t taskId = 0;
  std::optional<std::string> losingTitle;
  std::optional<std::string> losingContent;
  bool deleted = false;
  // The newest time of the remote changes behind the copy; it stamps the
  // copy's name, so every device that makes this copy names it alike.
  std::optional<Instant> conflictTime;

  friend bool operator==(const PendingConflictCopy&, const PendingConflictCopy&) = default;
};

// Journals a note save that found the stored note changed by someone else:
// a run of its own (trigger "note-save") with one event on the task: an
// info note when both edits were `merged`, else a conflict-copy warning
// naming `copy` (none when the same copy existed already). Never fails; keeps `journal` alive while it runs.
[[nodiscard]] Task<void> journalNoteSaveOverChange(std::shared_ptr<SyncJournal> journal, std::string deviceId,
                                                   std::string taskWorldId, bool merged,
                                                   std::optional<MadeConflictCopy> copy);

class ConflictCopies {
 public:
  // The task watermark the last packaging read, when there was one.
  using WatermarkSource = std::function<std::optional<std::int64_t>()>;

  ConflictCopies(QivDatabase& database, std::string ownDeviceId, WatermarkSource cachedTaskWatermark = {});

  void setJournalRun(SyncLogRun* run) { run_ = run; }
  // The packet the next copies come from (none during orphan retry).
  void setPacket(std::optional<std::string> origin, std::optional<std::int64_t> counter);

  // Whether the sender (by `senderVector`; none: by the push watermark) had
  // not yet received local task-history row `historyId`.
  bool senderHadNotSeen(std::int64_t historyId, const std::optional<SyncVector>& senderVector);
  // Queues the losing remote text of an edit of title or note.
  void noteEditConflict(const TaskRow& task, const SyncChange& change, const std::optional<HistoryTaskData>& latest,
                        const std::optional<SyncVector>& senderVector, bool fullState);
  // Queues a copy of the local text of a title or note that a winning
  // remote edit writes over before this device sent it (the applier tells
  // which).
  void noteOverwrittenEdit(const TaskRow& task, const SyncChange& change,
                           const std::optional<HistoryTaskData>& overwritten, bool fullState);
  // Queues a copy of the local text of a task a remote removal takes.
  void noteRemovalConflict(const TaskRow& task, const SyncChange& removal,
                           const std::optional<SyncVector>& senderVector, bool fullState);
  // Notes every request of `requests` (emptying it) into the copies stored
  // for the current packet. Call it inside the transaction of the changes
  // that asked, so the requests commit and roll back with them. Throws
  // what the store throws.
  void keepRequests(std::vector<SyncConflictRequest>& requests);
  // The step at the end of each transaction of `packet`
  // (PacketIngest::setChunkStep): takes the applier's requests; keeps them
  // after a middle chunk, makes every copy of the packet after its last.
  void finishChunk(const SyncPacket& packet, RemoteChangeApplier& applier, bool last);

  // Creates the copies stored for the current packet and the ones queued
  // since, in queued order, and forgets them; a task gone meanwhile is
  // skipped. A copy's world id follows from the task and the copy's text,
  // so a copy another device already made (or that arrived from it, or
  // that an earlier try of the packet made) is not made twice. Call it
  // inside a transaction. Answers the copies made. Throws what the store
  // throws.
  std::int64_t materializeConflictCopies();

  // Replaces the local-time stamp of copy names (given the conflict's time).
  void setStampForTesting(std::function<std::string(Instant)> stamp) { stamp_ = std::move(stamp); }

 private:
  PendingConflictCopy& pendingFor(const TaskRow& task);
  void takeRequests(std::vector<SyncConflictRequest>& requests);
  // The key the current packet's copies are stored under.
  std::string storeKey() const;
  // Replaces pending_ by what is stored for the current packet.
  void loadStored();
  // Stores pending_ for the current packet (removes the entry when empty).
  void storePending();

  QivDatabase& database_;
  std::string ownDeviceId_;
  WatermarkSource cachedTaskWatermark_;
  SyncLogRun* run_ = nullptr;
  std::optional<std::string> origin_;
  std::optional<std::int64_t> counter_;
  std::vector<std::pair<std::string, PendingConflictCopy>> pending_;
  std::function<std::string(Instant)> stamp_;
};

}  // namespace qiv
