// Tasks and their per-field history.
//
// The hot statements (task insert, history insert, the outline) are written
// by hand and bound positionally: they run once per task during imports and
// sync, and building them from insert records costs more than the engine's
// own work (measured by bench/store).
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/utils/case_fold.h"
#include "core/utils/diff_utils.h"
#include "core/utils/utf16.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/database/search_terms.h"
#include "data/database/text_match.h"

namespace qiv {
namespace {

constexpr std::size_t kMaxSearchResults = 500;
constexpr std::int64_t kMaxNameMatches = 200;

// Siblings made on two devices before they synced share an order number;
// the world id orders them alike everywhere (the local id would follow
// each device's own arrival order).
constexpr std::string_view kLiveOrder = " ORDER BY order_id ASC, world_id ASC, id ASC";

// One history row, written through the cached statement.
struct HistoryWrite {
  std::int64_t taskId;
  std::string_view worldId;
  std::string_view field;
  const std::optional<std::string>& oldValue;
  const std::optional<std::string>& newValue;
  std::string_view timestamp;
  bool isRemote;
};

std::int64_t appendHistory(SqlConnection& connection, const HistoryWrite& row) {
  Statement statement = connection.prepare(kInsertTaskHistorySql);
  statement.bindAll(row.taskId, row.worldId, row.field, row.oldValue, row.newValue, row.timestamp,
                    row.isRemote ? 1 : 0);
  statement.run();
  return connection.lastInsertRowId();
}

std::optional<std::string> decimal(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// The live children of `parentId`, in list order.
std::vector<std::int64_t> liveChildIds(SqlConnection& connection, std::int64_t parentId) {
  Statement statement =
      connection.prepare(std::string("SELECT id FROM tasks WHERE parent_id = ? AND removed = 0").append(kLiveOrder));
  statement.bindAll(parentId);
  std::vector<std::int64_t> ids;
  while (statement.step()) ids.push_back(statement.int64(0));
  return ids;
}

}  // namespace

std::string taskHistoryPatch(const std::optional<std::string>& oldText, const std::string& newText) {
  if (oldText == newText) return std::string();  // no patches: nothing changed
  std::optional<std::string> patch = DiffUtils::computeDiff(oldText, newText);
  return patch ? std::move(*patch) : newText;
}

// --- Reads ----------------------------------------------------------------

std::optional<TaskRow> QivDatabase::getTaskById(std::int64_t id) {
  return schema_.tasks.selectOne("WHERE id = ?", id);
}

std::optional<TaskRow> QivDatabase::getTaskByWorldId(std::string_view worldId) {
  return schema_.tasks.selectOne("WHERE world_id = ? ORDER BY id ASC LIMIT 1", worldId);
}

std::optional<std::int64_t> QivDatabase::findTaskIdByWorldId(std::string_view worldId) {
  return connection_.queryInt64("SELECT id FROM tasks WHERE world_id = ? ORDER BY id ASC LIMIT 1", worldId);
}

std::vector<TaskRow> QivDatabase::getChildTasks(std::int64_t parentId) {
  return schema_.tasks.select(std::string("WHERE parent_id = ? AND removed = 0").append(kLiveOrder), parentId);
}

std::vector<TaskRow> QivDatabase::getTopLevelTasks() {
  return schema_.tasks.select(std::string("WHERE parent_id IS NULL AND removed = 0").append(kLiveOrder));
}

std::vector<TaskRow> QivDatabase::getAllTasks() {
  return schema_.tasks.select(std::string("WHERE removed = 0").append(kLiveOrder));
}

std::vector<TaskRow> QivDatabase::getAllTaskRows() { return schema_.tasks.select(); }

namespace {

constexpr std::string_view kOutlineColumns = "SELECT id, parent_id, title, flags, world_id, order_id FROM tasks";

std::vector<QivDatabase::TaskOutlineRow> readOutlineRows(Statement& statement) {
  std::vector<QivDatabase::TaskOutlineRow> rows;
  while (statement.step()) {
    rows.push_back(QivDatabase::TaskOutlineRow{.id = statement.int64(0),
                                               .parentId = statement.optionalInt64(1),
                                               .title = statement.text(2),
                                               .flags = statement.int64(3),
                                               .worldId = statement.text(4),
                                               .orderId = statement.int64(5)});
  }
  return rows;
}

}  // namespace

std::vector<QivDatabase::TaskOutlineRow> QivDatabase::getTaskOutline() {
  Statement statement =
      connection_.prepare(std::string(kOutlineColumns).append(" WHERE removed = 0").append(kLiveOrder));
  return readOutlineRows(statement);
}

std::vector<QivDatabase::TaskOutlineRow> QivDatabase::getTaskOutlinePage(std::int64_t afterId, std::size_t limit) {
  Statement statement =
      connection_.prepare(std::string(kOutlineColumns).append(" WHERE removed = 0 AND id > ? ORDER BY id ASC LIMIT ?"));
  statement.bind(1, afterId);
  statement.bind(2, limit);
  return readOutlineRows(statement);
}

std::vector<TaskRow> QivDatabase::getMcpExcludedTasks() {
  return schema_.tasks.select(std::string("WHERE removed = 0 AND (flags & ?) != 0").append(kLiveOrder),
                              kTaskMcpExcludedFlag);
}

std::vector<TaskRow> QivDatabase::searchTasks(std::string_view query, std::int64_t afterId, std::size_t limit,
                                              std::int64_t throughId) {
  const std::vector<std::string> terms = boundedSearchTerms(query);
  if (terms.empty() || throughId <= afterId) return {};
  // The terms are bound folded, after the two ids; qiv_task_matches takes
  // every character of them literally.
  std::string sql =
      "SELECT * FROM tasks WHERE removed = 0 AND id > ?1 AND id <= ?2 AND qiv_task_matches(title, content";
  for (std::size_t i = 0; i < terms.size(); ++i) sql += ", ?" + std::to_string(i + 3);
  sql += ") ORDER BY id LIMIT " + std::to_string(std::min(limit, kMaxSearchResults));
  Statement statement = connection_.prepare(sql);
  statement.bind(1, afterId);
  statement.bind(2, throughId);
  for (std::size_t i = 0; i < terms.size(); ++i) statement.bind(static_cast<int>(i) + 3, foldCase(terms[i]));
  std::vector<TaskRow> rows;
  while (statement.step()) rows.push_back(TaskRow::read(statement));
  return rows;
}

std::int64_t QivDatabase::maxTaskId() {
  Statement statement = connection_.prepare("SELECT coalesce(max(id), 0) FROM tasks");
  return statement.step() ? statement.int64(0) : 0;
}

std::set<std::string> QivDatabase::worldIdsMatchingName(std::string_view name) {
  const std::string pattern = "%" + boundedSearchPhrase(name) + "%";
  Statement statement = connection_.prepare(
      "SELECT world_id AS w FROM tasks WHERE title LIKE ? UNION SELECT world_id AS w FROM file WHERE filename LIKE ? "
      "LIMIT ?");
  statement.bindAll(pattern, pattern, kMaxNameMatches);
  std::set<std::string> ids;
  while (statement.step()) ids.insert(statement.text(0));
  return ids;
}

std::optional<HistoryTaskData> QivDatabase::getLatestTaskHistoryForField(std::int64_t taskId,
                                                                          std::string_view field) {
  return schema_.historyTask.selectOne(
      "WHERE task_id = ? AND field = ? ORDER BY timestamp DESC, id DESC LIMIT 1", taskId, field);
}

std::optional<std::string> QivDatabase::getLatestTaskHistoryTimestamp(std::int64_t taskId, std::string_view field) {
  return connection_.queryText(kLatestTaskHistoryTimeSql, taskId, field);
}

// --- Creation -------------------------------------------------------------

std::int64_t QivDatabase::createTask(const NewTask& task) {
  const std::string timestamp = formatIso(currentTime());
  std::int64_t id = 0;           // set once the task row is in
  std::int64_t firstHistory = 0;  // set once its first history row is in
  auto create = [&] {
    Statement insert = connection_.prepare(
        "INSERT INTO tasks (parent_id, world_id, order_id, title, content, flags, timestamp, removed) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
    insert.bindAll(task.parentId, task.worldId, task.orderId, task.title, task.content, task.flags, timestamp);
    insert.run();
    id = connection_.lastInsertRowId();

    Statement history = connection_.prepare(kInsertTaskHistorySql);
    const std::optional<std::string> none;
    auto created = [&](std::string_view field, const std::optional<std::string>& value) {
      history.bindAll(id, task.worldId, field, none, value, timestamp, 0);
      history.run();
      if (firstHistory == 0) firstHistory = connection_.lastInsertRowId();
    };
    created("title", task.title);
    if (task.content) created("content", task.content);
    if (task.parentId) created("parentId", decimal(task.parentId));
    created("orderId", std::to_string(task.orderId));
    created("flags", std::to_string(task.flags));
    return id;
  };
  // Inside a caller's transaction a savepoint per task costs about a fifth
  // of the creation (measured by bench/store). The rows are all new, so a
  // refused write is undone by deleting them, and the id counters go back,
  // so that what comes next gets the ids a rollback would have left it.
  auto undo = [&] {
    if (id == 0) return;  // the task row itself was refused: nothing is in
    if (firstHistory != 0) {
      connection_.execute("DELETE FROM history_task WHERE task_id = ? AND id >= ?", id, firstHistory);
    }
    connection_.execute("DELETE FROM tasks WHERE id = ?", id);
    // A file whose tables were made elsewhere may count ids without it.
    if (!connection_.queryInt64("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'")) return;
    if (firstHistory != 0) {
      connection_.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'history_task'", firstHistory - 1);
    }
    connection_.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'tasks'", id - 1);
  };
  return connection_.transactionWithUndo(create, undo);
}

std::int64_t QivDatabase::createTaskFromRemote(std::optional<std::int64_t> parentId,
                                               std::string_view remoteTimestamp, std::string_view worldId) {
  return schema_.tasks.insert(TasksCompanion{.parentId = parentId,
                                             .worldId = std::string(worldId),
                                             .timestamp = normalizeIso(remoteTimestamp)});
}

// --- Changes --------------------------------------------------------------

bool QivDatabase::updateTask(std::int64_t id, const TaskUpdate& update) {
  const bool remote = update.remoteTimestamp.has_value();
  const std::string changeTime = remote ? normalizeIso(*update.remoteTimestamp) : formatIso(currentTime());

  return connection_.transaction([&] {
    const std::optional<TaskRow> old = getTaskById(id);
    if (!old) return false;

    TasksCompanion changes{.timestamp = changeTime};
    if (update.clearParent) {
      changes.parentId = std::optional<std::int64_t>();
    } else if (update.parentId) {
      changes.parentId = update.parentId;
    }
    if (update.orderId) changes.orderId = *update.orderId;
    if (update.title) changes.title = *update.title;
    if (update.content) changes.content = update.content;
    if (update.flags) changes.flags = *update.flags;
    if (schema_.tasks.updateById(id, changes) == 0) return false;

    auto append = [&](std::string_view field, const std::optional<std::string>& oldValue,
                      const std::optional<std::string>& newValue) {
      const std::string time = remote ? changeTime : localChangeTime(HistoryOf::task, id, field);
      appendHistory(connection_, {id, old->worldId, field, oldValue, newValue, time, remote});
    };
    // A field's history holds its full text once: as the creation row's new
    // value, or as the old value of the first change of a task that has no
    // earlier row (created remotely, or from an older file).
    auto appendText = [&](std::string_view field, const std::optional<std::string>& oldText,
                          const std::string& newText, const PreparedHistoryPatch* prepared = nullptr) {
      const bool first = !connection_.queryInt64(kAnyTaskHistorySql, id, field);
      const std::optional<std::string> noOldText(std::string{});
      const std::optional<std::string>& oldValue = first ? oldText : noOldText;
      if (prepared && prepared->from == oldText && prepared->to == newText) {
        append(field, oldValue, prepared->patch);
      } else {
        append(field, oldValue, taskHistoryPatch(oldText, newText));
      }
    };

    // A remote value equal to the stored one still is the field's newest
    // write: its row keeps that time, so that an older change arriving
    // later from a third device loses here as it does everywhere else.
    if (update.title && (remote || *update.title != old->title)) appendText("title", old->title, *update.title);
    if (update.content && (remote || update.content != old->content)) {
      appendText("content", old->content, *update.content, update.contentPatch);
    }
    if (update.orderId && (remote || *update.orderId != old->orderId)) {
      append("orderId", std::to_string(old->orderId), std::to_string(*update.orderId));
    }
    if (update.clearParent) {
      if (remote || old->parentId) append("parentId", decimal(old->parentId), std::nullopt);
    } else if (update.parentId && (remote || update.parentId != old->parentId)) {
      append("parentId", decimal(old->parentId), decimal(update.parentId));
    }
    if (update.flags && (remote || *update.flags != old->flags)) {
      append("flags", std::to_string(old->flags), std::to_string(*update.flags));
    }
    return true;
  });
}

PreparedHistoryPatch QivDatabase::prepareHistoryPatch(std::optional<std::string> from, std::string to) {
  std::string patch = taskHistoryPatch(from, to);
  return PreparedHistoryPatch{.from = std::move(from), .to = std::move(to), .patch = std::move(patch)};
}

std::int64_t QivDatabase::insertTaskHistory(const TaskHistoryRecord& record) {
  const std::optional<TaskRow> task = getTaskById(record.taskId);
  const std::string timestamp = record.timestamp ? normalizeIso(*record.timestamp)
                                                 : localChangeTime(HistoryOf::task, record.taskId, record.field);
  return appendHistory(connection_, {record.taskId, task ? std::string_view(task->worldId) : std::string_view(),
                                     record.field, record.oldValue, record.newValue, timestamp, record.isRemote});
}

bool QivDatabase::deleteTask(std::int64_t id, std::optional<std::string> remoteTimestamp) {
  const bool remote = remoteTimestamp.has_value();
  const std::string changeTime = remote ? normalizeIso(*remoteTimestamp) : formatIso(currentTime());

  return connection_.transaction([&] {
    // The subtree is collected inside the transaction, so a child added
    // just before the delete is marked with its parent. Depth first, each
    // child followed by its own descendants; iterative, because outlines
    // can be deeper than the stack, and a visited set, because a file
    // written elsewhere may hold a cycle in its parent links.
    std::vector<std::int64_t> ids{id};
    if (!remote) {
      std::unordered_set<std::int64_t> seen{id};
      std::vector<std::pair<std::vector<std::int64_t>, std::size_t>> stack;
      stack.emplace_back(liveChildIds(connection_, id), 0);
      while (!stack.empty()) {
        auto& [children, next] = stack.back();
        if (next == children.size()) {
          stack.pop_back();
          continue;
        }
        const std::int64_t child = children[next++];
        if (!seen.insert(child).second) continue;
        ids.push_back(child);
        stack.emplace_back(liveChildIds(connection_, child), 0);
      }
    }

    const std::optional<std::string> removedValue("1");
    const std::optional<std::string> liveValue("0");
    bool any = false;
    for (const std::int64_t taskId : ids) {
      const std::optional<std::string> worldId =
          connection_.queryText("SELECT world_id FROM tasks WHERE id = ?", taskId);
      if (!worldId) continue;
      connection_.execute("UPDATE tasks SET removed = 1, timestamp = ? WHERE id = ?", changeTime, taskId);
      const std::string time = remote ? changeTime : localChangeTime(HistoryOf::task, taskId, "removed");
      appendHistory(connection_, {taskId, *worldId, "removed", liveValue, removedValue, time, remote});
      any = true;
    }
    return any;
  });
}

bool QivDatabase::undeleteTask(std::int64_t id, std::string_view remoteTimestamp) {
  const std::string changeTime = normalizeIso(remoteTimestamp);
  return connection_.transaction([&] {
    const std::optional<std::string> worldId = connection_.queryText("SELECT world_id FROM tasks WHERE id = ?", id);
    if (!worldId) return false;
    connection_.execute("UPDATE tasks SET removed = 0, timestamp = ? WHERE id = ?", changeTime, id);
    appendHistory(connection_, {id, *worldId, "removed", std::optional<std::string>("1"),
                                std::optional<std::string>("0"), changeTime, true});
    return true;
  });
}

// --- Tree tests -----------------------------------------------------------

std::vector<TaskRow> QivDatabase::getLiveTasksUnderRemovedParents() {
  return schema_.tasks.select(
      "WHERE removed = 0 AND parent_id IN (SELECT id FROM tasks WHERE removed != 0) ORDER BY id");
}

bool QivDatabase::wouldCreateCycle(std::int64_t taskId, std::int64_t newParentId) {
  std::unordered_set<std::int64_t> visited;
  std::int64_t current = newParentId;
  while (current != taskId) {
    if (!visited.insert(current).second) return false;
    const std::optional<std::int64_t> parent =
        connection_.queryInt64("SELECT parent_id FROM tasks WHERE id = ?", current);
    if (!parent) return false;  // no such row, or the top level
    current = *parent;
  }
  return true;
}

bool QivDatabase::isTaskMcpExcluded(std::int64_t taskId) {
  // Walks all the way to the root: a hidden branch must stay hidden however
  // deep the task sits. The visited set ends the walk at a cycle in the
  // parent links.
  std::unordered_set<std::int64_t> visited;
  std::optional<std::int64_t> current = taskId;
  while (current && visited.insert(*current).second) {
    Statement statement = connection_.prepare("SELECT parent_id, flags FROM tasks WHERE id = ?");
    statement.bindAll(*current);
    if (!statement.step()) return false;
    if ((statement.int64(1) & kTaskMcpExcludedFlag) != 0) return true;
    current = statement.optionalInt64(0);
  }
  return false;
}

bool QivDatabase::setTaskMcpExcluded(std::int64_t taskId, bool excluded) {
  const std::optional<std::int64_t> flags = connection_.queryInt64("SELECT flags FROM tasks WHERE id = ?", taskId);
  if (!flags) return false;
  const std::int64_t wanted = excluded ? (*flags | kTaskMcpExcludedFlag) : (*flags & ~kTaskMcpExcludedFlag);
  if (wanted == *flags) return true;
  return updateTask(taskId, TaskUpdate{.flags = wanted});
}

}  // namespace qiv
