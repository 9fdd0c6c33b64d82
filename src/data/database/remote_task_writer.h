// The store's write path for the remote field changes of tasks that an
// applied packet holds by the thousand: title, note, order and flags.
//
// It writes what updateTask writes for such a change (the row's column and
// time, one remote history row, also for a value equal to the stored one),
// with statements compiled once and held while the writer lives, and each
// task's row read and written once however many of its fields change. Its
// history rows and changed task rows wait in the writer, the history going
// in by many rows a statement; a lookup of a field's history that one of
// them would answer writes them first.
//
// A writer serves one run of changes inside one transaction (a chunk of a
// packet). What it remembers is only true until the transaction ends or
// the rows are written another way, and its rows must be in the store
// before anything else reads or writes task history: so flush() comes
// before any other store operation on tasks (a read of a task row too) and
// before the commit,
// forget() after any other write of tasks, and the writer ends with the
// transaction. Dropped unflushed (the transaction failed), it writes
// nothing more.
//
// Main loop only, like the store. Borrows the store, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data/database/qiv_database.h"
#include "data/database/statement.h"

namespace qiv {

class RemoteTaskWriter {
 public:
  // The fields this path writes; the others go through updateTask.
  enum class Field { title, content, orderId, flags };
  // "title", "content", "orderId", "flags": the field's name in history and
  // in sync changes; nullopt for any other name.
  static std::optional<Field> fieldNamed(std::string_view name);

  // With `holdHistory` false, or when a write is no part of an enclosing
  // transaction, each write's history goes in with it.
  explicit RemoteTaskWriter(QivDatabase& database, bool holdHistory = true);
  RemoteTaskWriter(const RemoteTaskWriter&) = delete;
  RemoteTaskWriter& operator=(const RemoteTaskWriter&) = delete;

  // findTaskIdByWorldId, remembering the row for the writes that follow.
  std::optional<std::int64_t> findTask(std::string_view worldId);
  // What decides about a history row.
  struct HistoryMark {
    std::string time;
    std::int64_t id = 0;
    bool remote = false;  // written for a change from another device
  };
  // The newest history row of a field, as getLatestTaskHistoryTimestamp
  // picks it; none when the field has no history.
  std::optional<HistoryMark> latestHistory(std::int64_t taskId, std::string_view field);
  // The task's oldest history row: its creation, on this device or on the
  // one it came from; none without history.
  std::optional<HistoryMark> firstHistory(std::int64_t taskId);
  // updateTask(taskId, {.<field> = value, .remoteTimestamp = remoteTime})
  // for a text field (title, content) or a number field (orderId, flags).
  // Answers false when there is no such task. Throws InvalidDataError for a
  // time that does not parse, SqlError when the store fails.
  bool write(std::int64_t taskId, Field field, const std::variant<std::string, std::int64_t>& value,
             std::string_view remoteTime);

  // Writes the history rows and the task rows still waiting.
  void flush();
  // Drops the rows and history facts read so far; writes what waits first.
  void forget();

 private:
  // What the history of a change needs of the row before it.
  struct Row {
    std::string worldId;
    std::string title;
    std::optional<std::string> content;
    std::int64_t orderId = 0;
    std::int64_t flags = 0;
    // Set by a write until the row is in the store; `time` is the last
    // write's.
    bool changed = false;
    std::string time;
  };

  // Reads the row `statement` stepped to (id, world id, title, content,
  // order, flags) into `row`, answers its id, and resets the statement.
  static std::int64_t readRow(Statement& statement, Row& row);
  bool writeRow(std::int64_t taskId, Field field, const std::variant<std::string, std::int64_t>& value,
                const std::string& time);
  Statement& held(std::optional<Statement>& slot, std::string_view sql);
  Row* rowOf(std::int64_t taskId);
  bool hasHistory(std::int64_t taskId, Field field);
  void appendHistory(std::int64_t taskId, const Row& row, Field field, const std::optional<std::string>& oldValue,
                     const std::optional<std::string>& newValue, const std::string& time);

  struct PendingHistory {
    std::int64_t taskId;
    std::string worldId;
    Field field;
    std::optional<std::string> oldValue;
    std::optional<std::string> newValue;
    std::string time;
  };
  // Rows per insert statement, largest first; each times 7 columns stays
  // within the engine's parameter limit.
  static constexpr std::size_t kBatchSizes[] = {128, 16, 1};

  void insertPending(std::size_t from, std::size_t count, std::size_t batch);
  void writeChangedRows();
  // forget() without writing what waits.
  void drop();

  SqlConnection& connection_;
  const bool holdHistory_;
  std::optional<Statement> findByWorldId_;
  std::optional<Statement> readById_;
  std::optional<Statement> latestTime_;
  std::optional<Statement> firstRow_;
  std::optional<Statement> anyHistory_;
  std::optional<Statement> insertHistory_[std::size(kBatchSizes)];
  std::vector<PendingHistory> pending_;
  std::unordered_map<std::int64_t, unsigned> pendingFields_;  // bit per Field
  std::optional<Statement> updateRow_;
  std::vector<std::int64_t> changedRows_;  // in the order of their first write
  std::unordered_map<std::string, std::int64_t> ids_;
  std::unordered_map<std::int64_t, Row> rows_;
  // Per task and field, whether a history row exists (bit per Field).
  std::unordered_map<std::int64_t, unsigned> historyKnown_;
  std::unordered_map<std::int64_t, unsigned> historyPresent_;
};

}  // namespace qiv
