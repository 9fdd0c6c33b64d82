/*
 * Applies remote changes to single task fields, holding back history rows and row updates so that
 * many changes share few statements. write() updates a remembered copy of the row and queues its
 * history; flush() then inserts the queued history in batches and writes each changed row once.
 * Until that flush the store lags behind the remembered state, so the history lookups flush first
 * when queued rows could alter their answer. A caller that holds history must call flush() or
 * forget() before its transaction ends, or the queued writes stay out of it.
 */
#include "data/database/remote_task_writer.h"

#include <array>

#include "data/database/qiv_database_internal.h"

namespace qiv {
namespace {

// The order must match the Field enum, since fieldNamed and indexOf cast between a position here
// and a Field. For example "orderId" is at index 2, so its bit in the field masks is 1 << 2 = 4.
constexpr std::array<std::string_view, 4> kFieldNames{"title", "content", "orderId", "flags"};

// Every field a changed row may differ in, once for all the chunk's
// changes of that row; the columns unchanged are written as they are.
// OR FAIL as updateTask's own update: the values were checked before, so a
// failure has nothing of the statement to undo.
constexpr std::string_view kUpdateRowSql =
    "UPDATE OR FAIL tasks SET title = ?, content = ?, order_id = ?, flags = ?, timestamp = ? WHERE id = ?";

// This and kReadByIdSql must list the columns in the same order, because readRow reads both by
// position.
constexpr std::string_view kFindByWorldIdSql =
    "SELECT id, world_id, title, content, order_id, flags FROM tasks WHERE world_id = ? ORDER BY id ASC LIMIT 1";
constexpr std::string_view kReadByIdSql = "SELECT id, world_id, title, content, order_id, flags FROM tasks WHERE id = ?";
// The row kLatestTaskHistoryTimeSql reads the time of.
constexpr std::string_view kLatestHistoryRowSql =
    "SELECT timestamp, id, is_remote FROM history_task WHERE task_id = ? AND field = ? "
    "ORDER BY timestamp DESC, id DESC LIMIT 1";
constexpr std::string_view kFirstHistoryRowSql =
    "SELECT timestamp, id, is_remote FROM history_task WHERE task_id = ? ORDER BY id ASC LIMIT 1";

std::size_t indexOf(RemoteTaskWriter::Field field) { return static_cast<std::size_t>(field); }
unsigned bitOf(RemoteTaskWriter::Field field) { return 1u << indexOf(field); }

}  // namespace

std::optional<RemoteTaskWriter::Field> RemoteTaskWriter::fieldNamed(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

RemoteTaskWriter::RemoteTaskWriter(QivDatabase& database, bool holdHistory)
    : connection_(QivDatabaseInternals::connection(database)), holdHistory_(holdHistory) {}

// Prepares the statement on first use and keeps it for later calls. Once the slot is filled the
// sql argument is ignored, so a slot must be used with one text only.
Statement& RemoteTaskWriter::held(std::optional<Statement>& slot, std::string_view sql) {
  if (!slot) slot.emplace(connection_.prepare(sql));
  return *slot;
}

// Takes as many full batches of each size as fit, then moves on to the next size with what is
// left. If the sizes were 10 and 1, 23 rows would go out as two tens and three ones. The queue is
// cleared only after the inserts, which read from it.
void RemoteTaskWriter::flush() {
  std::size_t done = 0;
  for (std::size_t b = 0; b < std::size(kBatchSizes); ++b) {
    const std::size_t batch = kBatchSizes[b];
    for (; pending_.size() - done >= batch; done += batch) insertPending(done, batch, b);
  }
  pending_.clear();
  pendingFields_.clear();
  writeChangedRows();
}

void RemoteTaskWriter::writeChangedRows() {
  if (changedRows_.empty()) return;
  Statement& update = held(updateRow_, kUpdateRowSql);
  for (const std::int64_t id : changedRows_) {
    // An id without a remembered or still changed row has nothing to write and is passed over.
    const auto it = rows_.find(id);
    if (it == rows_.end() || !it->second.changed) continue;
    Row& row = it->second;
    update.bind(1, row.title);
    update.bind(2, row.content);
    update.bind(3, row.orderId);
    update.bind(4, row.flags);
    update.bind(5, row.time);
    update.bind(6, id);
    update.run();
    row.changed = false;
  }
  changedRows_.clear();
}

void RemoteTaskWriter::insertPending(std::size_t from, std::size_t count, std::size_t batch) {
  // Each row binds seven values. Only the first size is checked, so no later size may be larger
  // than it.
  static_assert(kBatchSizes[0] * 7 <= kMaxBoundParameters);
  std::optional<Statement>& slot = insertHistory_[batch];
  if (!slot) {
    // "INSERT ... VALUES (?, ...)" with `count` rows of values.
    std::string sql(kInsertTaskHistorySql);
    // The last opening parenthesis starts the group of placeholders, so the insert text must end
    // with that group. For a count of 3 the group is appended twice more.
    const std::string values = sql.substr(sql.rfind('('));
    for (std::size_t i = 1; i < count; ++i) sql += ", " + values;
    slot.emplace(connection_.prepare(sql));
  }
  Statement& insert = *slot;
  int index = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const PendingHistory& row = pending_[i];
    insert.bind(++index, row.taskId);
    insert.bind(++index, row.worldId);
    insert.bind(++index, kFieldNames[indexOf(row.field)]);
    insert.bind(++index, row.oldValue);
    insert.bind(++index, row.newValue);
    insert.bind(++index, row.time);
    insert.bind(++index, 1);
  }
  insert.run();
}

void RemoteTaskWriter::forget() {
  flush();
  drop();
}

// Forgets held-back writes and remembered rows without writing them, but keeps the prepared
// statements. Use forget() when the queued writes must still reach the store.
void RemoteTaskWriter::drop() {
  pending_.clear();
  pendingFields_.clear();
  ids_.clear();
  rows_.clear();
  historyKnown_.clear();
  historyPresent_.clear();
  changedRows_.clear();
}

// Expects a statement standing on a row. The values are copied out before the reset, which frees
// the statement for its next use.
std::int64_t RemoteTaskWriter::readRow(Statement& statement, Row& row) {
  const std::int64_t id = statement.int64(0);
  row.worldId = statement.text(1);
  row.title = statement.text(2);
  row.content = statement.optionalText(3);
  row.orderId = statement.int64(4);
  row.flags = statement.int64(5);
  statement.reset();
  return id;
}

// Remembers hits only: a miss is looked up again next time, so a task created in between is found.
std::optional<std::int64_t> RemoteTaskWriter::findTask(std::string_view worldId) {
  if (const auto it = ids_.find(std::string(worldId)); it != ids_.end()) return it->second;
  Statement& find = held(findByWorldId_, kFindByWorldIdSql);
  find.bindAll(worldId);
  if (!find.step()) {
    find.reset();
    return std::nullopt;
  }
  Row row;
  const std::int64_t id = readRow(find, row);
  // try_emplace keeps a row that is already remembered, since it may hold changes the store does
  // not have yet. The copy just read would bring back the older values.
  rows_.try_emplace(id, std::move(row));
  ids_.emplace(std::string(worldId), id);
  return id;
}

RemoteTaskWriter::Row* RemoteTaskWriter::rowOf(std::int64_t taskId) {
  if (const auto it = rows_.find(taskId); it != rows_.end()) return &it->second;
  Statement& read = held(readById_, kReadByIdSql);
  read.bindAll(taskId);
  if (!read.step()) {
    read.reset();
    return nullptr;
  }
  Row row;
  readRow(read, row);
  return &rows_.emplace(taskId, std::move(row)).first->second;
}

std::optional<RemoteTaskWriter::HistoryMark> RemoteTaskWriter::latestHistory(std::int64_t taskId,
                                                                               std::string_view field) {
  const std::optional<Field> known = fieldNamed(field);
  // The query sees stored rows only, so a queued row of this field has to be written first. Queued
  // rows of other fields can't change the answer and may wait.
  if (known && (pendingFields_[taskId] & bitOf(*known))) flush();
  Statement& latest = held(latestTime_, kLatestHistoryRowSql);
  latest.bindAll(taskId, field);
  std::optional<HistoryMark> row;
  const bool found = latest.step();
  if (found) row = HistoryMark{.time = latest.text(0), .id = latest.int64(1), .remote = latest.int64(2) != 0};
  latest.reset();
  // The result also answers later hasHistory calls for this field. A name outside kFieldNames is
  // still queried but has no bit to remember it by.
  if (known) {
    historyKnown_[taskId] |= bitOf(*known);
    if (found) {
      historyPresent_[taskId] |= bitOf(*known);
    } else {
      historyPresent_[taskId] &= ~bitOf(*known);
    }
  }
  return row;
}

std::optional<RemoteTaskWriter::HistoryMark> RemoteTaskWriter::firstHistory(std::int64_t taskId) {
  // The first row may belong to any field, so anything queued for the task forces a flush.
  if (pendingFields_[taskId] != 0) flush();
  Statement& first = held(firstRow_, kFirstHistoryRowSql);
  first.bindAll(taskId);
  std::optional<HistoryMark> row;
  if (first.step()) row = HistoryMark{.time = first.text(0), .id = first.int64(1), .remote = first.int64(2) != 0};
  first.reset();
  return row;
}

// Answers from the masks when it can. appendHistory sets both bits, so queued rows count as
// history without a flush; the store is asked at most once until drop() clears the masks.
bool RemoteTaskWriter::hasHistory(std::int64_t taskId, Field field) {
  if (historyKnown_[taskId] & bitOf(field)) return (historyPresent_[taskId] & bitOf(field)) != 0;
  Statement& any = held(anyHistory_, kAnyTaskHistorySql);
  any.bindAll(taskId, kFieldNames[indexOf(field)]);
  const bool found = any.step();
  any.reset();
  historyKnown_[taskId] |= bitOf(field);
  if (found) historyPresent_[taskId] |= bitOf(field);
  return found;
}

void RemoteTaskWriter::appendHistory(std::int64_t taskId, const Row& row, Field field,
                                     const std::optional<std::string>& oldValue,
                                     const std::optional<std::string>& newValue, const std::string& time) {
  pending_.push_back({taskId, row.worldId, field, oldValue, newValue, time});
  pendingFields_[taskId] |= bitOf(field);
  if (pending_.size() == kBatchSizes[0]) flush();
  historyKnown_[taskId] |= bitOf(field);
  historyPresent_[taskId] |= bitOf(field);
}

bool RemoteTaskWriter::write(std::int64_t taskId, Field field, const std::variant<std::string, std::int64_t>& value,
                             std::string_view remoteTime) {
  // Stands outside the try block: if the time can't be parsed, nothing has been changed yet and
  // the writes held for earlier changes are kept.
  const std::string time = QivDatabase::normalizeIso(remoteTime);
  try {
    return writeRow(taskId, field, value, time);
  } catch (...) {
    // The unit rolled back, and the transaction is failing: nothing
    // remembered of it may hold, and nothing held back is to be written.
    drop();
    throw;
  }
}

bool RemoteTaskWriter::writeRow(std::int64_t taskId, Field field, const std::variant<std::string, std::int64_t>& value,
                                const std::string& time) {
  // Must be read before the transaction below opens, as inside it inTransaction() would no longer
  // tell whether the caller had one.
  const bool alone = !holdHistory_ || !connection_.inTransaction();
  return connection_.transaction([&] {
    Row* row = rowOf(taskId);
    if (!row) return false;
    // A text's history holds its full text once: as the creation row's new
    // value, or as the old value of the first change of a task that has no
    // earlier row (created remotely, or from an older file).
    auto appendText = [&](const std::optional<std::string>& oldText, const std::string& newText) {
      // Asked before appendHistory, which marks the field as having history. With no earlier row,
      // a change from "a" to "b" stores "a" as the old value; the next one, from "b" to "c",
      // stores an empty old value and only the patch.
      const bool first = !hasHistory(taskId, field);
      appendHistory(taskId, *row, field, first ? oldText : std::optional<std::string>(std::string()),
                    taskHistoryPatch(oldText, newText), time);
    };
    switch (field) {
      case Field::title: {
        const std::string& title = std::get<std::string>(value);
        // The history is queued before the remembered title is replaced, because the patch is made
        // from the old text.
        appendText(row->title, title);  // an equal value too: see updateTask
        row->title = title;
        break;
      }
      case Field::content: {
        const std::string& content = std::get<std::string>(value);
        appendText(row->content, content);
        row->content = content;
        break;
      }
      case Field::orderId:
      case Field::flags: {
        std::int64_t& current = field == Field::orderId ? row->orderId : row->flags;
        const std::int64_t number = std::get<std::int64_t>(value);
        appendHistory(taskId, *row, field, std::to_string(current), std::to_string(number), time);
        current = number;
        break;
      }
    }
    // The row itself is written once for all of its changes, at the next
    // flush; until then the store holds its earlier values.
    row->time = time;
    // Done after the history is queued, since a full queue flushes inside appendHistory and clears
    // this flag. Setting it here puts the row back in line with its new values, and the flag keeps
    // an id from being listed twice between flushes.
    if (!row->changed) {
      row->changed = true;
      changedRows_.push_back(taskId);
    }
    // With no outer transaction to gather changes in, or with holding turned off, the history and
    // the row are written now, inside this transaction, so they succeed or fail together.
    if (alone) flush();
    return true;
  });
}

}  // namespace qiv
