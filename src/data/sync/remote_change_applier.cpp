/*
 * Applies remote changes to the local store one field at a time, for tasks, attachments and time
 * entries. applyRemoteChange finds the row by its world id, creates it or reports an orphan, lets
 * remoteWins compare times, and writes with the remote timestamp. Notes left along the way are
 * merged into one journal event by logChange. beginPacket and endPacket bound the state of a
 * packet: moves put off because of a cycle, conflict requests and counts. A Chunk around several
 * changes shares one task writer, whose held history must be flushed before the database is read
 * for it.
 */
#include "data/sync/remote_change_applier.h"

#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "core/utils/hashing.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/sync_run_summary.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

// A missing value reads as "0", an unparsable one as 0.
std::int64_t integerOf(const std::optional<std::string>& value) {
  // The end test rejects a number followed by other text, so "12x" gives 0 and not 12. A value out
  // of range gives 0 too.
  const std::string text = value.value_or("0");
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

// Throws instead of falling back to some default, because the result decides which side wins and
// where a cycle is broken.
Instant instantOf(const std::string& text) {
  const std::optional<Instant> time = QivDatabase::parseIso(text);
  if (!time) throw InvalidDataError("Not a date-time: " + text);
  return *time;
}

// The kinds that a full-state packet merely counts when they are at info level. Any other kind
// gets its own journal event whatever its level, so a kind added here loses its detail in such
// packets.
bool isInfoTallied(std::string_view kind) {
  return kind == sync_log_kind::applied || kind == sync_log_kind::created || kind == sync_log_kind::lwwLost ||
         kind == sync_log_kind::blobPending || kind == sync_log_kind::changeOut;
}

}  // namespace

// Chunks nest, and only the one that finds no writer creates it. That lets applyRemoteChange open
// a chunk of its own whether or not its caller has one, and holdHistory counts only for the
// outermost.
RemoteChangeApplier::Chunk::Chunk(RemoteChangeApplier& applier, bool holdHistory)
    : applier_(applier), outermost_(!applier.tasks_) {
  if (outermost_) applier_.tasks_.emplace(applier_.database_, holdHistory);
}

// A separate step, not part of the destructor, because flushing writes to the database and may
// throw, while the destructor also runs during unwinding. A caller that holds history back must
// call it before leaving the scope normally.
void RemoteChangeApplier::Chunk::close() {
  if (outermost_) applier_.tasks_->flush();
}

// Drops the writer along with whatever it remembers about tasks. A nested chunk must leave it
// alone, as the enclosing one is still using it.
RemoteChangeApplier::Chunk::~Chunk() {
  if (outermost_) applier_.tasks_.reset();
}

// Origin and counter label the packet's journal events, and inPacket_ is what allows moves to be
// put off. The lists are cleared here as well as in endPacket, so a packet abandoned by an
// exception leaves nothing to the next.
void RemoteChangeApplier::beginPacket(std::string originDevice, std::int64_t counter, bool fullState) {
  packetOrigin_ = std::move(originDevice);
  packetCounter_ = counter;
  fullState_ = fullState;
  kindCounts_.clear();
  conflicts_.clear();
  inPacket_ = true;
  deferred_.clear();
}

// Discards the deferred moves and the conflict requests, so the moves have to be settled and the
// requests taken before this call.
void RemoteChangeApplier::endPacket() {
  inPacket_ = false;
  deferred_.clear();
  conflicts_.clear();
  packetOrigin_.reset();
  packetCounter_.reset();
  fullState_ = false;
  kindCounts_.clear();
}

ApplyOutcome RemoteChangeApplier::applyRemoteChange(const SyncChange& change, bool recordOrphans,
                                                    const std::optional<SyncVector>& senderVector) {
  // A change that threw may have left its note behind, which would otherwise be reported for this
  // one.
  note_.reset();
  quietChange_ = false;
  const Chunk chunk(*this, false);
  // The task write path holds history rows back only for the changes of
  // its own fields; anything else may read or write task history.
  if (change.entityType != sync_entity::task || !RemoteTaskWriter::fieldNamed(change.field)) tasks_->flush();
  ApplyOutcome outcome = ApplyOutcome::skipped;
  if (change.entityType == sync_entity::task) {
    deferredThisChange_ = false;
    outcome = applyTaskChange(change, senderVector);
    // The move is kept with its sender's vector for settleDeferredMoves. It is not logged and its
    // note is dropped, because it passes through here again and is logged then; skipped keeps it
    // out of the applied count meanwhile.
    if (deferredThisChange_) {
      deferred_.push_back({change, senderVector});
      note_.reset();
      return ApplyOutcome::skipped;
    }
  } else if (change.entityType == sync_entity::file) {
    outcome = applyFileChange(change);
  } else if (change.entityType == sync_entity::timeline) {
    outcome = applyTimelineChange(change);
  } else {
    noteChange(std::string(sync_log_kind::ignored), SyncLogLevel::warning,
               "Unknown entity type \"" + change.entityType + "\"");
  }
  logChange(change, outcome, recordOrphans);
  // With recordOrphans false the change is neither stored nor logged, and the outcome alone tells
  // the caller that its entity is still absent.
  if (outcome == ApplyOutcome::orphaned && recordOrphans) {
    database_.upsertSyncOrphan(SyncOrphanChange{change.entityType, change.worldId, change.field, change.value,
                                                change.timestamp, change.isCreation, change.parentWorldId});
  }
  return outcome;
}

// --- tasks ----------------------------------------------------------------

ApplyOutcome RemoteChangeApplier::applyTaskChange(const SyncChange& change,
                                                  const std::optional<SyncVector>& senderVector) {
  // Only the id and the field's newest history row decide; both come from
  // indexes. The whole row is read only when a conflict copy may need it.
  const std::optional<std::int64_t> id = tasks_->findTask(change.worldId);
  // A change to an unknown task can build it only if it is marked as a creation. Anything else
  // waits for the creation to arrive.
  if (!id) return change.isCreation ? createTaskFromRemote(change, senderVector) : ApplyOutcome::orphaned;
  const std::optional<RemoteTaskWriter::HistoryMark> latest = tasks_->latestHistory(*id, change.field);
  // Compared with the history of this one field, so a title edited on one device and flags edited
  // on another both survive, whichever came later.
  if (remoteWins(change, latest ? std::optional(latest->time) : std::nullopt)) {
    // The request takes a copy of the task before applyTaskField below deletes it. The same order
    // matters for an overwrite, where the copy must still hold the text about to be replaced.
    if (change.field == sync_field::removed && change.value == "1") {
      conflicts_.push_back({SyncConflictRequest::Kind::removal, change, std::nullopt,
                            database_.getTaskByWorldId(change.worldId).value(), senderVector, fullState_});
    } else if (latest && !latest->remote && !fullState_ && !change.isCreation &&
               (change.field == sync_field::title || change.field == sync_field::content) &&
               writesOverUnsentText(*id, *latest)) {
      // History rows the writer still holds back are not in the table yet, and the next query
      // would miss them.
      tasks_->flush();
      conflicts_.push_back({SyncConflictRequest::Kind::overwrite, change,
                            database_.getLatestTaskHistoryForField(*id, change.field),
                            database_.getTaskByWorldId(change.worldId).value(), senderVector, fullState_});
    }
    return applyTaskField(*id, change);
  }
  // Both sides hold the same value at the same time, so there is nothing to keep a copy of.
  if (quietChange_) return ApplyOutcome::skipped;
  // The local side of the conflict includes this chunk's earlier changes.
  tasks_->flush();
  // The remote change lost and is not written. The request carries both sides, so the losing edit
  // is not simply dropped.
  conflicts_.push_back({SyncConflictRequest::Kind::edit, change,
                        database_.getLatestTaskHistoryForField(*id, change.field),
                        database_.getTaskByWorldId(change.worldId).value(), senderVector, fullState_});
  return ApplyOutcome::skipped;
}

// True when the newest local edit has not been sent but the task itself is known elsewhere. With a
// watermark of 40, an edit in row 45 on a task whose first row is 12 qualifies. An edit in row 38
// was already sent, and a local task whose first row is 43 is itself unsent, so both give false.
bool RemoteChangeApplier::writesOverUnsentText(std::int64_t taskId, const RemoteTaskWriter::HistoryMark& latest) {
  const std::int64_t sent = readWatermark(database_, kPushedTaskWatermark);
  if (latest.id <= sent) return false;
  // A task made here and not sent yet is one another device made alike (a
  // conflict copy both made): its edit there was made after seeing it.
  const std::optional<RemoteTaskWriter::HistoryMark> made = tasks_->firstHistory(taskId);
  return made && (made->remote || made->id <= sent);
}

// Title, content, order and flags go through the task writer. Moves and removals go straight to
// the database, after which the writer must forget what it remembers. A null title is stored as an
// empty one, whereas a null content leaves the text as it is and still counts as applied.
ApplyOutcome RemoteChangeApplier::applyTaskField(std::int64_t taskId, const SyncChange& change) {
  using Field = RemoteTaskWriter::Field;
  QivDatabase::TaskUpdate update;
  update.remoteTimestamp = change.timestamp;
  const std::string& field = change.field;
  if (field == sync_field::title) {
    tasks_->write(taskId, Field::title, change.value.value_or(""), change.timestamp);
    return ApplyOutcome::applied;
  } else if (field == sync_field::content) {
    if (!change.value) return ApplyOutcome::applied;
    tasks_->write(taskId, Field::content, *change.value, change.timestamp);
    return ApplyOutcome::applied;
  } else if (field == sync_field::parentId) {
    // Null and empty both mean the top level.
    if (!change.value || change.value->empty()) {
      update.clearParent = true;
    } else {
      const std::optional<TaskRow> parent = database_.getTaskByWorldId(*change.value);
      // The parent may come in a later change or from another device's
      // packet (a packet lists a moved task before a parent created after
      // its first move); dropping the move would leave this device apart
      // for good, so it waits for the parent like any orphan.
      if (!parent) return ApplyOutcome::orphaned;
      if (database_.wouldCreateCycle(taskId, parent->id)) {
        // A later change of the same packet may open the cycle again. Say B is under A here, and
        // the packet moves A under B and then B to the root: the first move would close a cycle,
        // but after the second it fits. During settling, an orphan retry, or outside a packet
        // there is nothing left to wait for, and the cycle is broken at once.
        if (inPacket_ && !settling_ && !orphanRetry_) {
          deferredThisChange_ = true;
          return ApplyOutcome::skipped;
        }
        breakCycle(taskId, *parent, change, update);
      } else {
        update.parentId = parent->id;
      }
    }
  } else if (field == sync_field::orderId) {
    tasks_->write(taskId, Field::orderId, integerOf(change.value), change.timestamp);
    return ApplyOutcome::applied;
  } else if (field == sync_field::flags) {
    tasks_->write(taskId, Field::flags, integerOf(change.value), change.timestamp);
    return ApplyOutcome::applied;
  } else if (field == sync_field::removed) {
    // Any value other than 1 restores the task, including a missing or unreadable one, which reads
    // as 0.
    if (integerOf(change.value) == 1) {
      database_.deleteTask(taskId, change.timestamp);
    } else {
      database_.undeleteTask(taskId, change.timestamp);
    }
    tasks_->forget();
    return ApplyOutcome::applied;
  } else {
    noteChange(std::string(sync_log_kind::unknownField), SyncLogLevel::warning, "Unknown task field; ignored");
    return ApplyOutcome::skipped;
  }
  // Only a move comes here.
  database_.updateTask(taskId, update);
  // The move bypassed the writer, so what it remembers may no longer hold.
  tasks_->forget();
  return ApplyOutcome::applied;
}

// Runs after the packet's other changes and before endPacket, which would discard the list. Each
// move goes through applyRemoteChange in full, so it is compared by time again and loses to a
// newer move applied meanwhile. Moves that take effect are appended to applied.
void RemoteChangeApplier::settleDeferredMoves(std::vector<SyncChange>& applied) {
  std::vector<DeferredMove> moves;
  // Emptied by the swap first, so the loop walks a list that nothing else can change.
  moves.swap(deferred_);
  settling_ = true;
  try {
    for (const DeferredMove& move : moves) {
      if (applyRemoteChange(move.change, true, move.senderVector) == ApplyOutcome::applied) {
        applied.push_back(move.change);
      }
    }
  } catch (...) {
    // Left set, the flag would make moves in later packets break cycles at once instead of waiting
    // for the rest of their packet.
    settling_ = false;
    throw;
  }
  settling_ = false;
}

// Concurrent moves on different devices can close a cycle here that no
// device made (A under B on one, B under A on another). Every device must
// break it the same way whatever order the moves arrive in, so the
// decision looks only at the moves themselves: the newest parent link of
// the cycle (the greater world id on equal times) is the one undone, its
// task going to the top level with that link's own time. When the
// incoming move is the newest, that is the plain "moved to the root"; when
// an older move arrives after a newer local one, the newer one yields and
// the older move is applied, just as on a device that saw them in order.
void RemoteChangeApplier::breakCycle(std::int64_t taskId, const TaskRow& newParent, const SyncChange& change,
                                     QivDatabase::TaskUpdate& update) {
  // One parent link of the cycle: a task and the time it was last moved.
  struct Link {
    std::int64_t id;
    std::string worldId;
    std::optional<Instant> time;  // none: no move recorded here, the oldest
    std::optional<std::string> timeText;
  };
  auto newer = [](const Link& a, const Link& b) {
    // An empty optional orders below any time, so a task without a recorded move is never newer
    // than one with a move. On equal times, "b" beats "a".
    if (a.time != b.time) return a.time > b.time;
    return a.worldId > b.worldId;
  };
  // The incoming move is the first candidate, so newest still names this task at the end unless a
  // link on the way up is newer.
  Link newest{taskId, change.worldId, instantOf(change.timestamp), change.timestamp};
  // The links from the new parent up to this task; the walk is bounded by
  // the number of steps a stored tree could have, in case the data
  // already holds a cycle.
  std::optional<TaskRow> node = newParent;
  for (int steps = 0; node && node->id != taskId && steps < 100000; ++steps) {
    const std::optional<std::string> text = database_.getLatestTaskHistoryTimestamp(node->id, sync_field::parentId);
    Link link{node->id, node->worldId, text ? std::optional(instantOf(*text)) : std::nullopt, text};
    if (newer(link, newest)) newest = std::move(link);
    node = node->parentId ? database_.getTaskById(*node->parentId) : std::nullopt;
  }
  // The update is only filled in here; applyTaskField writes it with the change's own timestamp.
  if (newest.id == taskId) {
    noteChange(std::string(sync_log_kind::cycleToRoot), SyncLogLevel::warning,
               "Moving under " + newParent.worldId + " would create a cycle; moved to the root instead");
    update.clearParent = true;
    return;
  }
  noteChange(std::string(sync_log_kind::cycleToRoot), SyncLogLevel::warning,
             "Moving under " + newParent.worldId + " would close a cycle with the newer move of " +
                 newest.worldId + "; " + newest.worldId + " moved to the root instead");
  // Written before the caller places this task under its new parent, since the other order would
  // store a cycle for a moment. A link that beat the incoming move has a time, so the fallback to
  // the change's timestamp merely satisfies the optional.
  database_.updateTask(newest.id, {.clearParent = true, .remoteTimestamp = newest.timeText.value_or(change.timestamp)});
  tasks_->forget();
  update.parentId = newParent.id;
}

ApplyOutcome RemoteChangeApplier::createTaskFromRemote(const SyncChange& change,
                                                       const std::optional<SyncVector>& senderVector) {
  if (tasks_->findTask(change.worldId)) return applyTaskChange(change, senderVector);
  std::optional<std::int64_t> parentId;
  const bool wantsParent = change.parentWorldId && !change.parentWorldId->empty();
  if (wantsParent) {
    if (const std::optional<TaskRow> parent = database_.getTaskByWorldId(*change.parentWorldId)) parentId = parent->id;
  }
  // A missing parent does not hold a new task back; it is created at the top level with a warning.
  // Attachments and time entries differ: without their task they wait as orphans.
  if (wantsParent && !parentId) {
    noteChange(std::string(sync_log_kind::parentMissing), SyncLogLevel::warning,
               "Created at the root: its parent " + *change.parentWorldId + " is not on this device");
  } else {
    noteChange(std::string(sync_log_kind::created));
  }
  // A new row changes nothing the task write path remembers (it keeps no
  // misses).
  const std::int64_t id = database_.createTaskFromRemote(parentId, change.timestamp, change.worldId);
  const std::optional<TaskRow> row = database_.getTaskById(id);
  if (!row) return ApplyOutcome::skipped;
  // The change that creates the task also carries a field, which is written without a time
  // comparison because the row exists through this very change.
  return applyTaskField(row->id, change);
}

// --- attachments ------------------------------------------------------------

ApplyOutcome RemoteChangeApplier::applyFileChange(const SyncChange& change) {
  const std::optional<FileEntry> row = database_.getAttachmentByWorldId(change.worldId);
  if (!row) return change.isCreation ? createFileFromRemote(change) : ApplyOutcome::orphaned;
  const std::optional<HistoryFileData> latest = database_.getLatestFileHistoryForField(row->id, change.field);
  // Attachments and time entries raise no conflict request when the local side wins. The loss
  // shows only in the journal and in the list of skips.
  if (!remoteWins(change, latest ? std::optional(latest->timestamp) : std::nullopt)) return ApplyOutcome::skipped;
  return applyFileField(*row, change);
}

// A null filename or content leaves the stored value alone and still counts as applied, since
// there is nothing to retry.
ApplyOutcome RemoteChangeApplier::applyFileField(const FileEntry& row, const SyncChange& change) {
  const std::string& field = change.field;
  if (field == sync_field::filename) {
    if (change.value) {
      database_.updateAttachment(row.id, {.filename = change.value, .remoteTimestamp = change.timestamp});
    }
  } else if (field == sync_field::content) {
    if (!change.value) return ApplyOutcome::applied;
    // The value is either a blob reference or inline Base64. Referenced bytes already found on
    // this device are written at once, so nothing has to be downloaded for them.
    const std::optional<domain::BlobRef> ref = domain::BlobRef::tryParse(*change.value);
    if (!ref) {
      const std::optional<std::vector<std::uint8_t>> bytes = base64Decode(*change.value);
      if (!bytes) throw InvalidDataError("Inline attachment content is not Base64");
      database_.updateAttachmentContent(row.id, *bytes, change.timestamp);
    } else if (const std::optional<std::vector<std::uint8_t>> local = database_.findBlobLocally(ref->hash())) {
      database_.updateAttachmentContent(row.id, *local, change.timestamp);
    } else {
      noteChange(std::string(sync_log_kind::blobPending), SyncLogLevel::info,
                 "Content recorded; bytes of blob " + ref->hash().substr(0, 12) + "\u2026 still to download");
      // Records the hash under the change's timestamp, so the change counts as applied now
      // although its bytes come later.
      database_.markAttachmentPendingBlob(row.id, ref->hash(), change.timestamp);
    }
  } else if (field == sync_field::orderId) {
    database_.updateAttachment(row.id, {.orderId = integerOf(change.value), .remoteTimestamp = change.timestamp});
  } else if (field == sync_field::removed) {
    if (integerOf(change.value) == 1) {
      database_.deleteAttachment(row.id, change.timestamp);
    } else {
      database_.undeleteAttachment(row.id, change.timestamp);
    }
  } else {
    noteChange(std::string(sync_log_kind::unknownField), SyncLogLevel::warning, "Unknown file field; ignored");
    return ApplyOutcome::skipped;
  }
  return ApplyOutcome::applied;
}

ApplyOutcome RemoteChangeApplier::createFileFromRemote(const SyncChange& change) {
  if (database_.getAttachmentByWorldId(change.worldId)) return applyFileChange(change);
  // An attachment cannot exist without its task, so a creation that names none, or one not present
  // here, is kept as an orphan.
  if (!change.parentWorldId || change.parentWorldId->empty()) return ApplyOutcome::orphaned;
  const std::optional<TaskRow> task = database_.getTaskByWorldId(*change.parentWorldId);
  if (!task) return ApplyOutcome::orphaned;
  noteChange(std::string(sync_log_kind::created));
  const std::int64_t id = database_.createAttachmentFromRemote(
      QivDatabase::RemoteAttachment{.remoteTimestamp = change.timestamp, .taskId = task->id, .worldId = change.worldId});
  const std::optional<FileEntry> row = database_.getAttachmentWithContent(id);
  if (!row) return ApplyOutcome::skipped;
  return applyFileField(*row, change);
}

// --- time records -------------------------------------------------------------

ApplyOutcome RemoteChangeApplier::applyTimelineChange(const SyncChange& change) {
  const std::optional<TimelineEntry> row = database_.getTimeRecordByWorldId(change.worldId);
  if (!row) return change.isCreation ? createTimelineFromRemote(change) : ApplyOutcome::orphaned;
  const std::optional<HistoryTimelineData> latest =
      database_.getLatestTimelineHistoryForField(row->id, change.field);
  if (!remoteWins(change, latest ? std::optional(latest->timestamp) : std::nullopt)) return ApplyOutcome::skipped;
  return applyTimelineField(*row, change);
}

ApplyOutcome RemoteChangeApplier::applyTimelineField(const TimelineEntry& row, const SyncChange& change) {
  const std::string& field = change.field;
  if (field == sync_field::startTime) {
    if (change.value) {
      database_.updateTimeRecord(row.id, {.startTime = change.value, .remoteTimestamp = change.timestamp});
    }
  } else if (field == sync_field::endTime) {
    if (change.value) {
      database_.updateTimeRecord(row.id, {.endTime = change.value, .remoteTimestamp = change.timestamp});
    }
  } else if (field == sync_field::taskId) {
    // Right after a creation the task id merely repeats where the entry was just placed, so no
    // remark is made. For an existing entry the move is ignored, and the note says so.
    if (!note_ || note_->kind != sync_log_kind::created) {
      noteChange(std::string(sync_log_kind::ignored), SyncLogLevel::info,
                 "A time entry stays with the task it was created on");
    }
  } else if (field == sync_field::removed) {
    if (integerOf(change.value) == 1) {
      database_.deleteTimeRecord(row.id, change.timestamp);
    } else {
      noteChange(std::string(sync_log_kind::ignored), SyncLogLevel::warning,
                 "Time entries cannot be restored; ignored");
    }
  } else {
    noteChange(std::string(sync_log_kind::unknownField), SyncLogLevel::warning, "Unknown time entry field; ignored");
    return ApplyOutcome::skipped;
  }
  return ApplyOutcome::applied;
}

ApplyOutcome RemoteChangeApplier::createTimelineFromRemote(const SyncChange& change) {
  if (database_.getTimeRecordByWorldId(change.worldId)) return applyTimelineChange(change);
  std::optional<TaskRow> task;
  if (change.parentWorldId && !change.parentWorldId->empty()) task = database_.getTaskByWorldId(*change.parentWorldId);
  // A creation may name its task as the parent or as the value of a taskId change; the parent is
  // tried first.
  if (!task && change.field == sync_field::taskId && change.value) task = database_.getTaskByWorldId(*change.value);
  if (!task) return ApplyOutcome::orphaned;
  noteChange(std::string(sync_log_kind::created));
  // The row gets a start time whichever field arrives first: the value if this is the startTime
  // change, otherwise the change's own timestamp.
  const std::string start =
      change.field == sync_field::startTime && change.value ? *change.value : change.timestamp;
  const std::int64_t id = database_.createTimeRecordFromRemote(QivDatabase::RemoteTimeRecord{
      .remoteTimestamp = change.timestamp, .startTime = start, .taskId = task->id, .worldId = change.worldId});
  const std::optional<TimelineEntry> row = database_.getTimeRecordById(id);
  if (!row) return ApplyOutcome::skipped;
  return applyTimelineField(*row, change);
}

// --- last-writer-wins, notes, journal -------------------------------------------

bool RemoteChangeApplier::remoteWins(const SyncChange& change, const std::optional<std::string>& localTime) {
  // A field without local history has nothing to defend, so the remote value wins and no note is
  // made. Otherwise the remote must be strictly newer, and a timestamp that cannot be parsed
  // throws.
  if (!localTime) return true;
  const Instant remote = instantOf(change.timestamp);
  const Instant local = instantOf(*localTime);
  if (remote > local) {
    noteChange(std::string(sync_log_kind::applied), SyncLogLevel::info, std::nullopt, *localTime);
    return true;
  }
  const std::chrono::microseconds gap = local - remote;
  // Happens, for instance, when a change arrives a second time. quietChange_ then suppresses the
  // journal event, the skip entry and the conflict request.
  if (gap.count() == 0 && holdsValue(change)) {
    // The same value at the same time on both sides: no conflict at all.
    quietChange_ = true;
    return false;
  }
  if (gap.count() != 0) {
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
    // The gap is positive here, as the remote time is the older one. A local edit 90 seconds ahead
    // is logged as 90000, with the text "1 min".
    detail["local_ahead_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
    noteChange(std::string(sync_log_kind::lwwLost), SyncLogLevel::info,
               "Local value is newer by " + describeGap(gap), *localTime, std::move(detail));
  } else {
    noteChange(std::string(sync_log_kind::lwwTie), SyncLogLevel::warning,
               "Same timestamp on both sides: each device keeps its own value, so they stay different", *localTime);
  }
  // Collects both plain losses and ties with differing values; summarizeLwwSkips later reduces
  // them to one per field.
  lwwSkips_.push_back(SyncLwwSkip{change.entityType, change.worldId, change.field, remote, local, std::nullopt});
  return false;
}

// Compares the stored row with the incoming value in the form a write would give it: a null title
// as empty, numbers through integerOf. False for a missing row or a field not covered, which makes
// remoteWins report a tie.
bool RemoteChangeApplier::holdsValue(const SyncChange& change) {
  const std::optional<std::string>& value = change.value;
  const std::string& field = change.field;
  // Two times name the same instant whatever their spelling.
  const auto sameTime = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent times are equal and one absent time differs from any other. If either text cannot
    // be parsed, the plain texts are compared.
    if (!a || !b) return a == b;
    const std::optional<Instant> x = QivDatabase::parseIso(*a);
    const std::optional<Instant> y = QivDatabase::parseIso(*b);
    return x && y ? *x == *y : *a == *b;
  };
  if (change.entityType == sync_entity::task) {
    // The row is read from the database, so the writer's pending work has to be there first.
    tasks_->flush();
    const std::optional<TaskRow> row = database_.getTaskByWorldId(change.worldId);
    if (!row) return false;
    if (field == sync_field::title) return row->title == value.value_or("");
    if (field == sync_field::content) return row->content == value;
    if (field == sync_field::orderId) return row->orderId == integerOf(value);
    if (field == sync_field::flags) return row->flags == integerOf(value);
    if (field == sync_field::removed) return row->removed == integerOf(value);
    if (field == sync_field::parentId) {
      const std::optional<TaskRow> parent = row->parentId ? database_.getTaskById(*row->parentId) : std::nullopt;
      // A task at the top level compares as an empty parent id, which matches both a null and an
      // empty value.
      return (parent ? parent->worldId : std::string()) == value.value_or("");
    }
  } else if (change.entityType == sync_entity::file) {
    const std::optional<FileEntry> row = database_.getAttachmentByWorldId(change.worldId);
    if (!row) return false;
    if (field == sync_field::filename) return value && row->filename == *value;
    // Compares references only. Inline Base64 content never equals the "blob:" form and so counts
    // as different.
    if (field == sync_field::content) return value && !row->contentHash.empty() && *value == "blob:" + row->contentHash;
    if (field == sync_field::orderId) return row->orderId == integerOf(value);
    if (field == sync_field::removed) return row->removed == integerOf(value);
  } else if (change.entityType == sync_entity::timeline) {
    const std::optional<TimelineEntry> row = database_.getTimeRecordByWorldId(change.worldId);
    if (!row) return false;
    if (field == sync_field::startTime) return sameTime(row->startTime, value);
    if (field == sync_field::endTime) return sameTime(row->endTime, value);
    if (field == sync_field::removed) return row->removed == integerOf(value);
  }
  return false;
}

// Each unit is cut off, not rounded: 1500 ms gives "1 s", 47 hours give "47 h" and 71 hours give
// "2 days". The two-day test stands before the final return because that one takes whatever
// remains.
std::string RemoteChangeApplier::describeGap(std::chrono::microseconds gap) {
  using namespace std::chrono;
  if (gap < seconds(1)) return std::to_string(duration_cast<milliseconds>(gap).count()) + " ms";
  if (gap < minutes(1)) return std::to_string(duration_cast<seconds>(gap).count()) + " s";
  if (gap < hours(1)) return std::to_string(duration_cast<minutes>(gap).count()) + " min";
  if (gap >= hours(48)) return std::to_string(duration_cast<hours>(gap).count() / 24) + " days";
  return std::to_string(duration_cast<hours>(gap).count()) + " h";
}

// Moves live tasks out from under removed parents and returns how many it moved. Unlike the remote
// writes above, the update sets no remote timestamp.
std::int64_t RemoteChangeApplier::liftTasksOfRemovedParents() {
  std::int64_t lifted = 0;
  for (const TaskRow& task : database_.getLiveTasksUnderRemovedParents()) {
    const std::optional<TaskRow> parent = database_.getTaskById(*task.parentId);
    QivDatabase::TaskUpdate update{.clearParent = true};
    // Asked before the move, while the task is still under its parent. The flag then keeps the
    // task excluded at the top level, where it no longer has that parent.
    if (database_.isTaskMcpExcluded(task.id)) update.flags = task.flags | QivDatabase::kTaskMcpExcludedFlag;
    database_.updateTask(task.id, update);
    ++lifted;
    // Without a journal the tasks are still moved and counted; only the event is left out.
    if (!run_) continue;
    run_->add(sync_log_kind::parentRemoved,
              {.counter = packetCounter_,
               .direction = std::string(sync_log_direction::in),
               .entityType = std::string("task"),
               .field = std::string(sync_field::parentId),
               .level = SyncLogLevel::warning,
               .message = "Its parent " + (parent ? parent->worldId : std::string()) +
                          " was removed; moved to the top level",
               .originDevice = packetOrigin_,
               .worldId = task.worldId});
  }
  return lifted;
}

void RemoteChangeApplier::noteChange(std::string kind, SyncLogLevel level, std::optional<std::string> message,
                                     std::optional<std::string> localTs, nlohmann::ordered_json detail) {
  // The most serious note survives: a lower level cannot replace it, an equal or higher one does.
  // This relies on the level enum ascending with severity.
  if (note_ && static_cast<int>(note_->level) > static_cast<int>(level)) return;
  // When the cycle warning replaces the note left by remoteWins, the local time found there is
  // carried over. The earlier note's detail is not.
  if (!localTs && note_) localTs = note_->localTs;
  note_ = Note{std::move(kind), level, std::move(localTs), std::move(message), std::move(detail)};
}

void RemoteChangeApplier::logChange(const SyncChange& change, ApplyOutcome outcome, bool recordOrphans) {
  // Taken and cleared before the early returns, so the note is gone whichever way this ends. The
  // reset is needed because a moved-from optional still counts as holding a value.
  std::optional<Note> note = std::move(note_);
  note_.reset();
  if (!run_ || quietChange_) return;
  std::string kind;
  SyncLogLevel level = note ? note->level : SyncLogLevel::info;
  std::optional<std::string> message = note ? note->message : std::nullopt;
  if (outcome == ApplyOutcome::orphaned) {
    if (!recordOrphans) return;
    kind = sync_log_kind::orphaned;
    level = SyncLogLevel::warning;
    message = "The entity it belongs to has not arrived yet; kept for retry (30 days)";
  } else if (outcome == ApplyOutcome::skipped) {
    kind = note ? note->kind : std::string(sync_log_kind::ignored);
  } else {
    kind = note ? note->kind : std::string(sync_log_kind::applied);
  }
  // Counted before the tally branch, so full-state packets are included, but only while a journal
  // run is set.
  ++kindCounts_[kind];
  // The packet being read, if there is one, is not the packet that brought the orphan. For this
  // reason the event below also leaves out counter and origin.
  if (orphanRetry_) message = "Orphan retried: " + message.value_or(kind);
  // A full-state packet can touch a great many rows, so its routine events are only tallied.
  // Warnings still get an event of their own.
  if (fullState_ && level == SyncLogLevel::info && isInfoTallied(kind)) {
    run_->tally(kind);
    return;
  }
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  if (change.isCreation) detail["creation"] = true;
  if (change.parentWorldId) detail["parent"] = *change.parentWorldId;
  if (note) {
    // Merged last, so a key of the note replaces one set above.
    for (const auto& [key, value] : note->detail.items()) detail[key] = value;
  }
  SyncLogEvent event;
  event.counter = orphanRetry_ ? std::nullopt : packetCounter_;
  event.originDevice = orphanRetry_ ? std::nullopt : packetOrigin_;
  if (!detail.empty()) event.detail = std::move(detail);
  event.direction = std::string(sync_log_direction::in);
  event.entityType = change.entityType;
  event.field = change.field;
  // Set even when the value is null, which keeps a null that was sent distinct from an event that
  // carries no value.
  event.hasValue = true;
  event.level = level;
  event.localTs = note ? note->localTs : std::nullopt;
  event.message = std::move(message);
  event.remoteTs = change.timestamp;
  event.value = change.value;
  event.worldId = change.worldId;
  run_->add(kind, std::move(event));
}

// Keeps one skip per entity and field, the one with the newest remote time. Skips of one title at
// 10:00 and 10:05 leave the 10:05 entry, in the place of the first. lwwSkips_ itself is not
// changed, so a second call gives the same entries.
std::vector<SyncLwwSkip> RemoteChangeApplier::summarizeLwwSkips() {
  std::vector<SyncLwwSkip> kept;
  std::unordered_map<std::string, std::size_t> index;
  for (const SyncLwwSkip& skip : lwwSkips_) {
    const std::string key = skip.entityType + ":" + skip.worldId + ":" + skip.field;
    // kept.size() is the position the entry is about to take, so the map leads from a key to its
    // place in the list.
    const auto [it, inserted] = index.try_emplace(key, kept.size());
    if (inserted) {
      kept.push_back(skip);
    } else if (skip.remoteTime > kept[it->second].remoteTime) {
      kept[it->second] = skip;
    }
  }
  // Labels are looked up after the reduction, once for each entry that is kept.
  for (SyncLwwSkip& skip : kept) skip.label = labelForWorldId(database_, skip.entityType, skip.worldId);
  // Newest first; the stable sort leaves entries with equal times in the order in which they first
  // appeared.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SyncLwwSkip& a, const SyncLwwSkip& b) { return a.remoteTime > b.remoteTime; });
  return kept;
}

}  // namespace qiv
