// The one place through which the application writes tasks and their time
// records: the outline's edits, the agent tools, the note editor and the
// time-line all come here, so sibling keys, the checks before a note write
// and the closing of the running record are decided once.
//
// Main loop only. Holds no state of its own; borrows the open store, which
// must outlive it. Every method runs in one store transaction (a nested
// savepoint inside a caller's transaction) and throws what the store throws
// (SqlError, StateError); a failed call leaves nothing behind. Sibling keys
// are read from the store, so a caller's picture of the outline never
// decides what is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/utils/instant.h"
#include "data/services/conflict_copy.h"

namespace qiv {

class QivDatabase;
struct PreparedHistoryPatch;

// The running time record as the shell holds it: the tracked task, since
// when, and its open row once one was written. An empty value tracks nothing.
struct RunningRecord {
  std::optional<std::int64_t> taskId;
  std::optional<Instant> start;
  std::optional<std::int64_t> recordId;
  bool operator==(const RunningRecord&) const = default;
};

class TaskWriteService {
 public:
  explicit TaskWriteService(QivDatabase& database) : database_(database) {}
  TaskWriteService(const TaskWriteService&) = delete;
  TaskWriteService& operator=(const TaskWriteService&) = delete;

  struct NewTask {
    std::optional<std::int64_t> parentId;  // none for the top level
    // Among the parent's live children; none or past the end appends.
    std::optional<std::size_t> position;
    std::string title;
    std::optional<std::string> content;  // none stores the empty note
    std::string worldId;                 // a fresh UUID v4 made by the caller
  };

  // Creates the task and gives its list the keys 0..n-1 in display order
  // (by key, then id), the new task at its position: a delete leaves gaps
  // (0, 1, 3), and a new key equal to an old one would make the order of
  // two siblings depend on their ids. Answers the new task's id.
  std::int64_t createTask(const NewTask& task);

  // Stores `title` exactly as given; false when the task has no row.
  bool renameTask(std::int64_t taskId, const std::string& title);

  // Puts the task under `parentId` (the top level when none) at `position`
  // among that parent's live children without the task itself (past the
  // end appends), and renumbers the list it entered and, when the parent
  // changes, the list it left. False, writing nothing, when the task has no
  // live row or the parent is the task or lies below it.
  bool moveTask(std::int64_t taskId, std::optional<std::int64_t> parentId, std::size_t position);

  // Writes `content` as the note of the task. Refuses, writing nothing,
  // when the task has no row or was removed (std::runtime_error saying
  // which): a late save must not revive a removed task's note and history.
  // `patch`, when given, is the change's history value made beforehand
  // (QivDatabase::TaskUpdate::contentPatch says when it is used).
  void saveNote(std::int64_t taskId, const std::string& content, const PreparedHistoryPatch* patch = nullptr);
  // Writes the note `change` makes of the stored one (none for a task
  // without a note), read and written in one transaction so that no other
  // write falls between. Refuses as saveNote does; what `change` throws
  // reaches the caller, with nothing written.
  void changeNote(std::int64_t taskId, const std::function<std::string(const std::optional<std::string>&)>& change);

  // What a save over a stored note did: wrote the editor's text (the note
  // held what the editor had loaded), merged the two edits, or kept the
  // stored text in a conflict copy and then wrote the editor's text.
  struct NoteSave {
    enum class Kind { written, merged, copied };
    Kind kind = Kind::written;
    std::string content;  // what the note now holds
    std::string taskWorldId;
    std::optional<MadeConflictCopy> copy;  // for `copied`, unless the same copy existed
  };

  // Writes the editor's `content` of a note it loaded as `loaded`. When the
  // stored note is no longer `loaded` (a sync, an agent or another window
  // wrote it meanwhile), that change is never written over: edits of
  // different places are merged (DiffUtils::mergeEdits; for a Delta
  // document only when the merge still is one), else the stored text is
  // kept as a conflict copy beside the task, named as sync names its
  // copies after the stored change's time, and then `content` is written.
  // Refuses as saveNote does; the copy and the write are one transaction.
  NoteSave saveNoteOver(std::int64_t taskId, const std::optional<std::string>& loaded, const std::string& content);

  // Removes the task and its live subtree. When `running` tracks a task of
  // that subtree, its record is closed now in the same transaction (see
  // closeRunningRecord). Answers whether it was, so the caller forgets the
  // running record; false also when the task has no row.
  bool deleteTask(std::int64_t taskId, const RunningRecord& running);

  // The live ids of the task and everything below it, the task first; empty
  // when it has no live row.
  std::vector<std::int64_t> liveSubtree(std::int64_t taskId);

  // --- Time records ----------------------------------------------------

  // The running record the store holds, to resume tracking from when a file
  // opens: the live record without an end that started last, when its task
  // is live and its start is readable. An empty value otherwise.
  RunningRecord storedRunningRecord();
  // When the running record `running` was started on this device, the time
  // of the newest change stored from this device (never before its start):
  // a session that ended without writing the record's end (a disk that
  // refused it, a crash) was last seen at work then. Nullopt for a record
  // from another device, or one without a row.
  std::optional<Instant> lastActivityOfRecordStartedHere(const RunningRecord& running);
  // The title of the task with local id `taskId`; empty when it has no row.
  std::string taskTitle(std::int64_t taskId);
  // Whether the task with local id `taskId` has a row that was not removed.
  bool isTaskLive(std::int64_t taskId);
  // Writes a running record (no end) for the task from `start`; answers its id.
  std::int64_t startTimeRecord(std::int64_t taskId, Instant start);
  // Gives the running record its end time `end`: by updating the named
  // record, or, with only a task and a start, by writing one closed record
  // over the tracked span. Nothing when `running` tracks nothing.
  void closeRunningRecord(const RunningRecord& running, Instant end);
  // A closed record added by hand; answers its id.
  std::int64_t addTimeRecord(std::int64_t taskId, Instant start, Instant end);
  // Changes the sides given (none writes nothing); false when the record has no row.
  bool changeTimeRecord(std::int64_t recordId, std::optional<Instant> start, std::optional<Instant> end);
  // Removes the record; false when it has no row.
  bool removeTimeRecord(std::int64_t recordId);

 private:
  // Keys 0..n-1 for `ids` in this order, written where a key differs.
  void renumber(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& keys);

  QivDatabase& database_;
};

}  // namespace qiv
