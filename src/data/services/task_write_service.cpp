/*
 * Reads tasks and time records from the borrowed store, checks them and writes the change back.
 * Creating and moving a task derive the sibling keys from the rows just read and write the ones
 * that differ. Note saves refuse by throwing, which also abandons the transaction around them,
 * while several other edits report a missing row as false. The running record travels as a plain
 * value: it is built from the store, handed in on deletion, and closed there when its task lies in
 * the subtree being removed.
 */
#include "data/services/task_write_service.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/utils/diff_utils.h"
#include "core/utils/instant.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/time_record_mapping.h"

namespace qiv {

namespace {

Instant currentInstant() {
  return instantNow();
}

// Callers take a row's index in this list as its new key, so they depend on the store answering
// siblings in display order.
std::vector<TaskRow> liveChildren(QivDatabase& database, std::optional<std::int64_t> parentId) {
  return parentId ? database.getChildTasks(*parentId) : database.getTopLevelTasks();
}

}  // namespace

// Both lists run in parallel: keys[i] is the key stored for ids[i], and the index is the key
// wanted. Ids 4, 9, 6 with keys 0, 1, 3 cause one write, key 2 for task 6; rows already in place
// are not touched.
void TaskWriteService::renumber(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& keys) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto key = static_cast<std::int64_t>(i);
    if (keys[i] != key) database_.updateTask(ids[i], {.orderId = key});
  }
}

std::int64_t TaskWriteService::createTask(const NewTask& task) {
  return database_.transaction([&] {
    const std::vector<TaskRow> siblings = liveChildren(database_, task.parentId);
    // With three siblings, no position and position 9 both give 3, which appends.
    const std::size_t at = std::min(task.position.value_or(siblings.size()), siblings.size());
    // The siblings after the new task move one key on; gaps close on the way.
    for (std::size_t i = 0; i < siblings.size(); ++i) {
      // Inserting at 1 among keys 0, 1, 3 wants 0, 2, 3 for the old rows: only the second is
      // written, the gap absorbs the shift, and key 1 is free for the new task.
      const auto key = static_cast<std::int64_t>(i < at ? i : i + 1);
      if (siblings[i].orderId != key) database_.updateTask(siblings[i].id, {.orderId = key});
    }
    return database_.createTask({.orderId = static_cast<std::int64_t>(at),
                                 .parentId = task.parentId,
                                 .title = task.title,
                                 .worldId = task.worldId,
                                 .content = task.content});
  });
}

bool TaskWriteService::renameTask(std::int64_t taskId, const std::string& title) {
  return database_.updateTask(taskId, {.title = title});
}

bool TaskWriteService::moveTask(std::int64_t taskId, std::optional<std::int64_t> parentId, std::size_t position) {
  return database_.transaction([&] {
    const std::optional<TaskRow> row = database_.getTaskById(taskId);
    if (!row || row->removed != 0) return false;
    // Tested before the first write, so a refused move leaves both lists as they were. A task
    // placed below itself would form a loop cut off from the top level.
    if (parentId && database_.wouldCreateCycle(taskId, *parentId)) return false;
    const std::optional<std::int64_t> oldParent = row->parentId;

    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> keys;
    // The moved task is skipped so that the position counts only the others: in A, B, C, moving A
    // to position 1 gives B, A, C.
    for (const TaskRow& sibling : liveChildren(database_, parentId)) {
      if (sibling.id == taskId) continue;
      ids.push_back(sibling.id);
      keys.push_back(sibling.orderId);
    }
    const std::size_t at = std::min(position, ids.size());
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), taskId);
    // The task's own key is written with its parent; renumber() leaves it.
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::int64_t>(at));
    // A parent of none alone means "leave the parent", as in the updates that set only a key or a
    // title, so a move to the top level has to ask for the clearing explicitly.
    database_.updateTask(taskId, {.orderId = static_cast<std::int64_t>(at),
                                  .parentId = parentId,
                                  .clearParent = !parentId.has_value()});
    renumber(ids, keys);
    // The list left behind is read after the task got its new parent, so the task is no longer in
    // it and the remaining keys close up. Within one parent the renumbering above has already
    // covered everything.
    if (oldParent != parentId) {
      std::vector<std::int64_t> leftIds;
      std::vector<std::int64_t> leftKeys;
      for (const TaskRow& sibling : liveChildren(database_, oldParent)) {
        leftIds.push_back(sibling.id);
        leftKeys.push_back(sibling.orderId);
      }
      renumber(leftIds, leftKeys);
    }
    return true;
  });
}

void TaskWriteService::saveNote(std::int64_t taskId, const std::string& content, const PreparedHistoryPatch* patch) {
  database_.transaction([&] {
    const std::optional<TaskRow> row = database_.getTaskById(taskId);
    if (!row) throw std::runtime_error("the task no longer exists");
    // A removed task keeps its row, so finding one is not enough to allow the write.
    if (row->removed != 0) throw std::runtime_error("the task was deleted");
    if (!database_.updateTask(taskId, {.content = content, .contentPatch = patch})) {
      throw std::runtime_error("the task no longer exists");
    }
  });
}

void TaskWriteService::changeNote(std::int64_t taskId,
                                  const std::function<std::string(const std::optional<std::string>&)>& change) {
  database_.transaction([&] {
    const std::optional<TaskRow> row = database_.getTaskById(taskId);
    if (!row) throw std::runtime_error("the task no longer exists");
    if (row->removed != 0) throw std::runtime_error("the task was deleted");
    // The callback runs inside the open transaction and only after both checks, so it is not
    // called for a missing or removed task.
    if (!database_.updateTask(taskId, {.content = change(row->content)})) {
      throw std::runtime_error("the task no longer exists");
    }
  });
}

TaskWriteService::NoteSave TaskWriteService::saveNoteOver(std::int64_t taskId, const std::optional<std::string>& loaded,
                                                         const std::string& content) {
  return database_.transaction([&] {
    const std::optional<TaskRow> row = database_.getTaskById(taskId);
    if (!row) throw std::runtime_error("the task no longer exists");
    if (row->removed != 0) throw std::runtime_error("the task was deleted");
    NoteSave save{.content = content, .taskWorldId = row->worldId};
    const std::string stored = row->content.value_or("");
    // A conflict needs a stored text that differs both from what the editor loaded and from what
    // it wants to write. No note and an empty note count as the same text, and a stored text
    // already equal to the new one needs neither merge nor copy.
    if (row->content != loaded && stored != loaded.value_or("") && stored != content) {
      // The loaded text is the common base; the editor's text and the stored text are the two
      // edits made from it.
      std::optional<std::string> merged = DiffUtils::mergeEdits(loaded.value_or(""), content, stored);
      // A merge of two documents is kept only while it still is one.
      if (merged && nlohmann::json::accept(stored) && !nlohmann::json::accept(*merged)) merged.reset();
      if (merged) {
        save.kind = NoteSave::Kind::merged;
        save.content = std::move(*merged);
      } else {
        save.kind = NoteSave::Kind::copied;
        // Looked up before the note is updated below, so the time belongs to the stored text being
        // set aside and not to this save. A time that does not parse falls back to now.
        const std::optional<Instant> changed =
            QivDatabase::parseIso(database_.getLatestTaskHistoryTimestamp(taskId, "content").value_or(""));
        save.copy = createConflictCopy(database_, *row, row->title, row->content, changed.value_or(currentInstant()));
      }
    }
    if (!database_.updateTask(taskId, {.content = save.content})) throw std::runtime_error("the task no longer exists");
    return save;
  });
}

RunningRecord TaskWriteService::storedRunningRecord() {
  const std::optional<TimelineEntry> record = database_.getActiveTimeRecord();
  if (!record) return {};
  const std::optional<TaskRow> task = database_.getTaskById(record->taskId);
  if (!task || task->removed != 0) return {};
  const std::optional<domain::TimeRecord> running = timeRecordFromRow(*record);
  if (!running) return {};  // an unreadable start: nothing to count from
  // Carrying the record id makes a later close update this row instead of adding a second record.
  return RunningRecord{.taskId = running->taskId, .start = running->start, .recordId = running->id};
}

std::optional<Instant> TaskWriteService::lastActivityOfRecordStartedHere(const RunningRecord& running) {
  if (!running.recordId || !running.start) return std::nullopt;
  // The newest history entry of the start time tells where the record was started; without one the
  // origin is unknown and the answer is none.
  const std::optional<HistoryTimelineData> started =
      database_.getLatestTimelineHistoryForField(*running.recordId, "startTime");
  if (!started || started->isRemote != 0) return std::nullopt;
  Instant last = *running.start;
  if (const std::optional<std::string> newest = database_.getNewestLocalChangeTime()) {
    // Keeps the later of the two: for a start at 09:00, a newest change at 08:40 gives 09:00 and
    // one at 10:15 gives 10:15.
    if (const std::optional<Instant> at = QivDatabase::parseIso(*newest); at && *at > last) last = *at;
  }
  return last;
}

std::string TaskWriteService::taskTitle(std::int64_t taskId) {
  const std::optional<TaskRow> row = database_.getTaskById(taskId);
  return row ? row->title : std::string();
}

bool TaskWriteService::isTaskLive(std::int64_t taskId) {
  const std::optional<TaskRow> row = database_.getTaskById(taskId);
  return row && row->removed == 0;
}

std::vector<std::int64_t> TaskWriteService::liveSubtree(std::int64_t taskId) {
  std::vector<std::int64_t> ids;
  const std::optional<TaskRow> row = database_.getTaskById(taskId);
  if (!row || row->removed != 0) return ids;
  // Depth first with a seen set: links that loop in damaged data end the walk.
  std::unordered_set<std::int64_t> seen;
  // Used as a stack, so the last child is visited first: task 1 with children 2 and 3 gives 1, 3,
  // 2. The result is not in display order.
  std::vector<std::int64_t> pending{taskId};
  while (!pending.empty()) {
    const std::int64_t current = pending.back();
    pending.pop_back();
    if (!seen.insert(current).second) continue;
    ids.push_back(current);
    for (const TaskRow& child : database_.getChildTasks(current)) pending.push_back(child.id);
  }
  return ids;
}

bool TaskWriteService::deleteTask(std::int64_t taskId, const RunningRecord& running) {
  return database_.transaction([&] {
    // Collected before the deletion, because the walk sees only live rows and would come back
    // empty afterwards.
    const std::vector<std::int64_t> subtree = liveSubtree(taskId);
    const bool closes =
        running.taskId && std::find(subtree.begin(), subtree.end(), *running.taskId) != subtree.end();
    if (closes) closeRunningRecord(running, currentInstant());
    database_.deleteTask(taskId);
    return closes;
  });
}

// --- Time records ------------------------------------------------------------

std::int64_t TaskWriteService::startTimeRecord(std::int64_t taskId, Instant start) {
  // Leaving out the end time is what marks the record as running.
  return database_.createTimeRecord(QivDatabase::NewTimeRecord{
      .taskId = taskId, .startTime = QivDatabase::formatIsoMillis(start), .worldId = generateUuidV4()});
}

void TaskWriteService::closeRunningRecord(const RunningRecord& running, Instant end) {
  const std::string endText = QivDatabase::formatIsoMillis(end);
  // The stored row takes precedence, so a span already written is not recorded twice.
  if (running.recordId) {
    database_.updateTimeRecord(*running.recordId, QivDatabase::TimeRecordUpdate{.endTime = endText});
  } else if (running.taskId && running.start) {
    database_.createTimeRecord(QivDatabase::NewTimeRecord{.taskId = *running.taskId,
                                                          .startTime = QivDatabase::formatIsoMillis(*running.start),
                                                          .worldId = generateUuidV4(),
                                                          .endTime = endText});
  }
}

std::int64_t TaskWriteService::addTimeRecord(std::int64_t taskId, Instant start, Instant end) {
  return database_.createTimeRecord(QivDatabase::NewTimeRecord{.taskId = taskId,
                                                               .startTime = QivDatabase::formatIsoMillis(start),
                                                               .worldId = generateUuidV4(),
                                                               .endTime = QivDatabase::formatIsoMillis(end)});
}

bool TaskWriteService::changeTimeRecord(std::int64_t recordId, std::optional<Instant> start,
                                        std::optional<Instant> end) {
  QivDatabase::TimeRecordUpdate update;
  if (start) update.startTime = QivDatabase::formatIsoMillis(*start);
  if (end) update.endTime = QivDatabase::formatIsoMillis(*end);
  // With no side given the store is not asked, so this true does not tell whether the record
  // exists.
  if (!update.startTime && !update.endTime) return true;
  return database_.updateTimeRecord(recordId, update);
}

bool TaskWriteService::removeTimeRecord(std::int64_t recordId) { return database_.deleteTimeRecord(recordId); }

}  // namespace qiv
