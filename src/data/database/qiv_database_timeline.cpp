// Time records: the rows of `timeline` and their per-field history.
#include <string>
#include <utility>

#include "data/database/qiv_database.h"

namespace qiv {

namespace {

// The time a write carries: the remote change time when given (parsed
// before anything is read or written, so bad text changes nothing), else
// now.
std::string stampOf(const std::optional<std::string>& remoteTimestamp) {
  return remoteTimestamp ? QivDatabase::normalizeIso(*remoteTimestamp) : QivDatabase::nowIso();
}

// Appends a history row of a record already read. A local row takes the
// store's local change time, a remote one the change's stamp.
void appendHistory(QivDatabase& database, QivSchema& schema, const TimelineEntry& record, std::string_view field,
                   std::optional<std::string> oldValue, std::optional<std::string> newValue,
                   const std::optional<std::string>& remoteStamp) {
  // Whether remoteStamp is set decides both the time and isRemote, so a row marked remote carries
  // the change's own stamp. localChangeTime is asked only for local rows.
  schema.historyTimeline.insert(HistoryTimelineCompanion{
      .timelineId = record.id,
      .worldId = record.worldId,
      .field = std::string(field),
      .oldValue = std::move(oldValue),
      .newValue = std::move(newValue),
      .timestamp = remoteStamp ? *remoteStamp
                               : database.localChangeTime(QivDatabase::HistoryOf::timeRecord, record.id, field),
      .isRemote = remoteStamp ? 1 : 0,
  });
}

}  // namespace

// Writes the record and its first history rows in one transaction, so a failure in any insert
// leaves neither behind. The old values are null, which sets a creation apart from a later change.
std::int64_t QivDatabase::createTimeRecord(const NewTimeRecord& record) {
  return connection_.transaction([&] {
    TimelineCompanion row{
        .taskId = record.taskId,
        .worldId = record.worldId,
        .startTime = record.startTime,
        .timestamp = nowIso(),
    };
    // The column is nullable, so the companion wraps it twice: the outer optional says whether to
    // write it, the inner one holds the value.
    if (record.endTime) row.endTime = std::optional<std::string>(*record.endTime);
    const std::int64_t id = schema_.timeline.insert(row);
    // appendHistory reads just the id and worldId of the record it is given, so this partly filled
    // entry is enough and the new row need not be read back.
    const TimelineEntry written{.id = id, .taskId = record.taskId, .worldId = record.worldId};
    appendHistory(*this, schema_, written, "taskId", std::nullopt, std::to_string(record.taskId), std::nullopt);
    appendHistory(*this, schema_, written, "startTime", std::nullopt, record.startTime, std::nullopt);
    if (record.endTime) appendHistory(*this, schema_, written, "endTime", std::nullopt, *record.endTime, std::nullopt);
    return id;
  });
}

// Adds one history row without touching the record itself. Unlike appendHistory, it takes isRemote
// from the options and not from the presence of a timestamp, so the caller must set both to match.
// An unknown timelineId still gets a row, with an empty worldId.
std::int64_t QivDatabase::insertTimelineHistory(std::string_view field, std::optional<std::string> newValue,
                                                std::int64_t timelineId, const TimelineHistoryOptions& options) {
  const std::string stamp = stampOf(options.timestamp);
  const std::optional<TimelineEntry> record = getTimeRecordById(timelineId);
  return schema_.historyTimeline.insert(HistoryTimelineCompanion{
      .timelineId = timelineId,
      .worldId = record ? record->worldId : std::string(),
      .field = std::string(field),
      .oldValue = options.oldValue,
      .newValue = std::move(newValue),
      .timestamp = stamp,
      .isRemote = options.isRemote ? 1 : 0,
  });
}

// Finds removed records too, so updates and deletes also reach a row whose removed flag is set.
std::optional<TimelineEntry> QivDatabase::getTimeRecordById(std::int64_t id) {
  return schema_.timeline.selectOne("WHERE id = ?", id);
}

// If several rows share a world id, the one with the lowest id wins, which keeps the answer the
// same from call to call. Removed rows count as well.
std::optional<TimelineEntry> QivDatabase::getTimeRecordByWorldId(std::string_view worldId) {
  return schema_.timeline.selectOne("WHERE world_id = ? ORDER BY id LIMIT 1", worldId);
}

// Returns false, with nothing written, when the record does not exist. Otherwise the row's
// timestamp moves to the new stamp even if no field differs, while history rows depend on the
// checks below.
bool QivDatabase::updateTimeRecord(std::int64_t id, const TimeRecordUpdate& update) {
  const std::string stamp = stampOf(update.remoteTimestamp);
  const std::optional<std::string> remoteStamp = update.remoteTimestamp ? std::optional(stamp) : std::nullopt;
  return connection_.transaction([&] {
    // Read before the update, because the history rows need the values that the update replaces.
    const std::optional<TimelineEntry> old = getTimeRecordById(id);
    if (!old) return false;
    TimelineCompanion change{.timestamp = stamp};
    if (update.startTime) change.startTime = *update.startTime;
    if (update.endTime) change.endTime = std::optional<std::string>(*update.endTime);
    if (schema_.timeline.updateById(id, change) == 0) return false;
    // A remote value equal to the stored one keeps its time too (see
    // updateTask).
    if (update.startTime && (remoteStamp || *update.startTime != old->startTime)) {
      appendHistory(*this, schema_, *old, "startTime", old->startTime, *update.startTime, remoteStamp);
    }
    // A stored null differs from any given time, so ending a running record locally is logged with
    // a null old value. Sending the same end time again locally adds no row, but a remote repeat
    // does.
    if (update.endTime && (remoteStamp || update.endTime != old->endTime)) {
      appendHistory(*this, schema_, *old, "endTime", old->endTime, *update.endTime, remoteStamp);
    }
    return true;
  });
}

// Marks the record as removed and keeps its row, so its history still has a record to refer to and
// lookups by id still find it.
bool QivDatabase::deleteTimeRecord(std::int64_t id, std::optional<std::string> remoteTimestamp) {
  const std::string stamp = stampOf(remoteTimestamp);
  const std::optional<std::string> remoteStamp = remoteTimestamp ? std::optional(stamp) : std::nullopt;
  return connection_.transaction([&] {
    const std::optional<TimelineEntry> old = getTimeRecordById(id);
    if (!old) return false;
    if (schema_.timeline.updateById(id, TimelineCompanion{.timestamp = stamp, .removed = 1}) == 0) return false;
    appendHistory(*this, schema_, *old, "removed", "0", "1", remoteStamp);
    return true;
  });
}

std::vector<TimelineEntry> QivDatabase::getTimelineForTask(std::int64_t taskId) {
  return schema_.timeline.select("WHERE task_id = ? AND removed = 0 ORDER BY start_time ASC", taskId);
}

// Of the records that are not removed and have no end time, takes the one with the latest start;
// there may be none.
std::optional<TimelineEntry> QivDatabase::getActiveTimeRecord() {
  return schema_.timeline.selectOne("WHERE removed = 0 AND end_time IS NULL ORDER BY start_time DESC LIMIT 1");
}

// max() over a table without local rows gives NULL, which the outer max() skips, so local history
// in one table is enough for a result. Remote rows are left out on purpose: they carry the times
// of other changes.
std::optional<std::string> QivDatabase::getNewestLocalChangeTime() {
  // Stored times share one fixed-width form, so the text order is the time order.
  return connection_.queryText(
      "SELECT max(t) FROM (SELECT max(timestamp) AS t FROM history_task WHERE is_remote = 0 "
      "UNION ALL SELECT max(timestamp) FROM history_file WHERE is_remote = 0 "
      "UNION ALL SELECT max(timestamp) FROM history_timeline WHERE is_remote = 0)");
}

// Returns removed rows too, in no promised order, unlike getTimelineForTask.
std::vector<TimelineEntry> QivDatabase::getAllTimelineRows() { return schema_.timeline.select(); }

// Hands over one row at a time instead of building a vector. The visitor gets views into the
// statement's current row, so it must copy any text it wants to keep after it returns.
void QivDatabase::visitLiveTimeSpans(
    const std::function<void(std::int64_t, std::string_view, std::optional<std::string_view>)>& visit) {
  Statement statement = connection_.prepare("SELECT task_id, start_time, end_time FROM timeline WHERE removed = 0");
  while (statement.step()) {
    // Both views stay valid until the next step.
    const std::string_view start = statement.textView(1);
    // A missing end is passed on as nullopt, so the visitor can tell a running span from one with
    // an end text.
    if (statement.isNull(2)) {
      visit(statement.int64(0), start, std::nullopt);
    } else {
      visit(statement.int64(0), start, statement.textView(2));
    }
  }
}

// Rows with equal times are settled by id: of ids 7 and 9 with the same timestamp, 9 is returned,
// being the later insert.
std::optional<HistoryTimelineData> QivDatabase::getLatestTimelineHistoryForField(std::int64_t timelineId,
                                                                                 std::string_view field) {
  return schema_.historyTimeline.selectOne(
      "WHERE timeline_id = ? AND field = ? ORDER BY timestamp DESC, id DESC LIMIT 1", timelineId, field);
}

// Inserts the bare row with the remote time and no history row, unlike createTimeRecord. The stamp
// is normalized before the insert, while startTime is stored as passed.
std::int64_t QivDatabase::createTimeRecordFromRemote(const RemoteTimeRecord& record) {
  const std::string stamp = normalizeIso(record.remoteTimestamp);
  return schema_.timeline.insert(TimelineCompanion{
      .taskId = record.taskId,
      .worldId = record.worldId,
      .startTime = record.startTime,
      .timestamp = stamp,
  });
}

}  // namespace qiv
