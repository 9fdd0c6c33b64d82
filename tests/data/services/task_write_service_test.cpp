// The one writer of tasks and time records against a real store: sibling
// keys after every create and move, the refusals, the running record closed
// with a delete, and the running record found again when a file opens.
#include "data/services/task_write_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

class TaskWriteServiceTest : public test::TempStoreTest {
 protected:
  std::int64_t add(const std::string& title, std::int64_t key, std::optional<std::int64_t> parent = std::nullopt) {
    return db().createTask({.orderId = key, .parentId = parent, .title = title, .worldId = generateUuidV4()});
  }
  // "title:key" per live child, in display order.
  std::vector<std::string> stored(std::optional<std::int64_t> parent) {
    std::vector<std::string> rows;
    for (const TaskRow& row : parent ? db().getChildTasks(*parent) : db().getTopLevelTasks()) {
      rows.push_back(row.title + ":" + std::to_string(row.orderId));
    }
    return rows;
  }
  // Made per use: the store exists from SetUp on.
  TaskWriteService writes() { return TaskWriteService(db()); }
};

TEST_F(TaskWriteServiceTest, CreatesAtAPositionAndClosesGapsInOneGo) {
  struct Case {
    const char* name;
    std::optional<std::size_t> position;
    std::vector<std::string> expected;
  };
  // The list holds keys 0, 2, 5 (a delete left gaps): a new key equal to an
  // old one would let ids decide the order.
  const Case cases[] = {
      {"appended", std::nullopt, {"A:0", "B:1", "C:2", "new:3"}},
      {"past the end", 9, {"A:0", "B:1", "C:2", "new:3"}},
      {"first", 0, {"new:0", "A:1", "B:2", "C:3"}},
      {"between", 2, {"A:0", "B:1", "new:2", "C:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t parent = add(c.name, 0);
    add("A", 0, parent);
    add("B", 2, parent);
    add("C", 5, parent);
    const std::int64_t id = writes().createTask(
        {.parentId = parent, .position = c.position, .title = "new", .worldId = generateUuidV4()});
    EXPECT_EQ(stored(parent), c.expected);
    EXPECT_EQ(db().getTaskById(id)->parentId, parent);
  }
}

TEST_F(TaskWriteServiceTest, MovesRenumberTheListsLeftAndEnteredAndRefuseLoops) {
  const std::int64_t a = add("A", 0);
  const std::int64_t b = add("B", 3);
  const std::int64_t x = add("X", 0, a);
  const std::int64_t y = add("Y", 4, a);

  EXPECT_TRUE(writes().moveTask(x, b, 0));
  EXPECT_EQ(stored(a), std::vector<std::string>{"Y:0"});
  EXPECT_EQ(stored(b), std::vector<std::string>{"X:0"});

  // Within one list the position counts the siblings without the task.
  EXPECT_TRUE(writes().moveTask(a, std::nullopt, 1));
  EXPECT_EQ(stored(std::nullopt), (std::vector<std::string>{"B:0", "A:1"}));
  EXPECT_TRUE(writes().moveTask(y, std::nullopt, 0));
  EXPECT_EQ(stored(std::nullopt), (std::vector<std::string>{"Y:0", "B:1", "A:2"}));

  EXPECT_FALSE(writes().moveTask(b, b, 0)) << "under itself";
  EXPECT_FALSE(writes().moveTask(b, x, 0)) << "under its own child";
  db().deleteTask(a);
  EXPECT_FALSE(writes().moveTask(a, b, 0)) << "a removed task";
  EXPECT_EQ(stored(std::nullopt), (std::vector<std::string>{"Y:0", "B:1"}));
  EXPECT_EQ(stored(b), std::vector<std::string>{"X:0"});
}

TEST_F(TaskWriteServiceTest, ANoteIsWrittenOnlyIntoALiveTask) {
  const std::int64_t a = add("A", 0);
  writes().saveNote(a, R"([{"insert":"typed\n"}])");
  EXPECT_EQ(db().getTaskById(a)->content, R"([{"insert":"typed\n"}])");
  db().deleteTask(a);
  EXPECT_THROW(writes().saveNote(a, R"([{"insert":"late\n"}])"), std::runtime_error);
  EXPECT_EQ(db().getTaskById(a)->content, R"([{"insert":"typed\n"}])");
  EXPECT_THROW(writes().saveNote(12345, "[]"), std::runtime_error);

  // A change of the stored note: given what is stored, refused as a save is.
  const std::int64_t b = add("B", 1);
  writes().changeNote(b, [](const std::optional<std::string>& note) { return note.value_or("") + "+"; });
  writes().changeNote(b, [](const std::optional<std::string>& note) { return note.value_or("") + "+"; });
  EXPECT_EQ(db().getTaskById(b)->content, "++");
  EXPECT_THROW(writes().changeNote(b, [](const std::optional<std::string>&) -> std::string {
    throw std::runtime_error("no");
  }), std::runtime_error);
  EXPECT_EQ(db().getTaskById(b)->content, "++");
  db().deleteTask(b);
  EXPECT_THROW(writes().changeNote(b, [](const std::optional<std::string>&) { return std::string("late"); }),
               std::runtime_error);
  EXPECT_EQ(db().getTaskById(b)->content, "++");
}

// The editor loaded "base"; before its save another writer stored "stored".
// Whatever happens, neither text's words are lost: merged into the note, or
// the stored text kept in a copy beside the task.
TEST_F(TaskWriteServiceTest, ASaveOverAChangedNoteMergesOrKeepsTheOtherTextAsACopy) {
  using Kind = TaskWriteService::NoteSave::Kind;
  const auto delta = [](const std::string& text) { return R"([{"insert":")" + text + R"(\n"}])"; };
  struct Case {
    const char* name;
    std::string base;
    std::string stored;
    std::string typed;
    Kind kind;
    std::string note;  // what the task holds afterwards
  };
  const Case cases[] = {
      {"nobody else wrote", delta("X original"), delta("X original"), delta("X original typed"), Kind::written,
       delta("X original typed")},
      {"the other writer wrote the same", delta("X original"), delta("X typed"), delta("X typed"), Kind::written,
       delta("X typed")},
      {"apart", delta("first line. second line"), delta("first LINE. second line"),
       delta("first line. second line typed"), Kind::merged, delta("first LINE. second line typed")},
      {"the same place", delta("X original"), delta("X note by A"), delta("X original typed"), Kind::copied,
       delta("X original typed")},
      {"both appended", delta("note"), delta("note AG1"), delta("note typed"), Kind::copied, delta("note typed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t parent = add(c.name, 0);
    const std::int64_t task = add("X", 0, parent);
    db().updateTask(task, {.content = c.base});
    db().updateTask(task, {.content = c.stored});
    const TaskWriteService::NoteSave save = writes().saveNoteOver(task, c.base, c.typed);
    EXPECT_EQ(save.kind, c.kind);
    EXPECT_EQ(save.content, c.note);
    EXPECT_EQ(db().getTaskById(task)->content, c.note);
    const std::vector<TaskRow> siblings = db().getChildTasks(parent);
    if (c.kind != Kind::copied) {
      EXPECT_EQ(siblings.size(), 1u);
      EXPECT_FALSE(save.copy);
      continue;
    }
    ASSERT_EQ(siblings.size(), 2u);
    ASSERT_TRUE(save.copy);
    const TaskRow& copy = siblings[0].id == task ? siblings[1] : siblings[0];
    EXPECT_EQ(copy.id, save.copy->id);
    EXPECT_EQ(copy.worldId, save.copy->worldId);
    EXPECT_EQ(copy.content, c.stored);
    EXPECT_EQ(copy.title.rfind("X (conflict ", 0), 0u) << copy.title;
    EXPECT_EQ(copy.title, save.copy->title);
  }
  // A save of a removed task still refuses and leaves no copy behind.
  const std::int64_t gone = add("gone", 0);
  db().updateTask(gone, {.content = delta("elsewhere")});
  db().deleteTask(gone);
  EXPECT_THROW(writes().saveNoteOver(gone, delta("before"), delta("typed")), std::runtime_error);
  EXPECT_EQ(db().getTopLevelTasks().size(), 5u);
}

// The running record of a task that goes is closed with the delete, also
// when only its task and start are known (the record was never written).
TEST_F(TaskWriteServiceTest, ADeleteClosesTheRunningRecordOfItsSubtree) {
  const Instant start = *QivDatabase::parseIso("2026-01-05T08:00:00.000Z");
  const std::int64_t a = add("A", 0);
  const std::int64_t x = add("X", 0, a);
  const std::int64_t other = add("Other", 1);

  const std::int64_t open = writes().startTimeRecord(x, start);
  EXPECT_FALSE(writes().deleteTask(other, RunningRecord{.taskId = x, .start = start, .recordId = open}));
  EXPECT_FALSE(db().getTimelineForTask(x).front().endTime) << "another task's delete leaves it running";

  EXPECT_TRUE(writes().deleteTask(a, RunningRecord{.taskId = x, .start = start, .recordId = open}));
  ASSERT_EQ(db().getTimelineForTask(x).size(), 1u);
  EXPECT_TRUE(db().getTimelineForTask(x).front().endTime);
  EXPECT_TRUE(db().getTaskById(x)->removed);

  const std::int64_t b = add("B", 0);
  EXPECT_TRUE(writes().deleteTask(b, RunningRecord{.taskId = b, .start = start}));
  const std::vector<TimelineEntry> records = db().getTimelineForTask(b);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().startTime, QivDatabase::formatIsoMillis(start));
  EXPECT_TRUE(records.front().endTime);
}

TEST_F(TaskWriteServiceTest, TheStoredRunningRecordIsOnlyOneThatCanBeResumed) {
  const Instant start = *QivDatabase::parseIso("2026-01-05T08:00:00.000Z");
  EXPECT_EQ(writes().storedRunningRecord(), RunningRecord{}) << "nothing recorded";

  const std::int64_t task = add("Task", 0);
  writes().addTimeRecord(task, start, start + std::chrono::minutes(5));
  EXPECT_EQ(writes().storedRunningRecord(), RunningRecord{}) << "a closed record";

  const std::int64_t open = writes().startTimeRecord(task, start);
  EXPECT_EQ(writes().storedRunningRecord(), (RunningRecord{.taskId = task, .start = start, .recordId = open}));

  db().deleteTask(task);
  EXPECT_EQ(writes().storedRunningRecord(), RunningRecord{}) << "its task was removed";

  // A start another device wrote that does not parse gives nothing to count from.
  const std::int64_t garbled = add("Garbled", 1);
  db().createTimeRecord({.taskId = garbled, .startTime = "9999-99-99", .worldId = generateUuidV4()});
  EXPECT_EQ(writes().storedRunningRecord(), RunningRecord{});
}

}  // namespace
}  // namespace qiv
