/*
 * Exercises how a QivDatabase store creates, updates, deletes, searches and lists tasks, and which
 * history_task rows those calls leave behind. The fixture opens a fresh store file per test; a
 * test drives it through the public calls, then reads the outcome back through the getters or
 * straight from the tables. Raw SQL on the same connection builds states for a test, such as
 * parent cycles, and installs triggers that make a chosen write fail. Many expectations count
 * history rows or rely on ids and world ids that follow creation order, so adding or moving a
 * creation inside a test shifts the later numbers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/utils/dmp_oracle_client.h"
#include "core/utils/dmp_test_texts.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "support/search_cases.h"
#include "support/time_limit.h"

namespace qiv {
namespace {

using NewTask = QivDatabase::NewTask;
using TaskUpdate = QivDatabase::TaskUpdate;

constexpr const char* kWorld1 = "0b0f8a64-9f5e-4c11-8a59-1d8f3c2b7e01";

class QivDatabaseTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time, and
    // tests within one process, out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("qiv-tasks-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its directory behind, and a later process can get the same id, so
    // leftovers go before the store is opened.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = QivDatabase::fromPath((dir_ / "t.qiv").string(), std::nullopt);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use db_ without
    // checking it again.
    ASSERT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
  }
  void TearDown() override {
    // The store goes before its directory, so that the file is not deleted under an open
    // connection.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // This is the store's own connection, not a second one on the same file. TEMP triggers are
  // visible only to the connection that made them, so the test that uses one depends on this.
  SqlConnection& sql() { return QivDatabaseInternals::connection(*db_); }

  // The world id comes from a counter that starts anew with the fixture: the first call in a test
  // gives "w-1", the next "w-2". No content is passed, so a creation leaves three history rows
  // (title, orderId, flags), or four with a parent; callers skip rows by these numbers.
  std::int64_t task(std::string title, std::optional<std::int64_t> parent = std::nullopt, std::int64_t order = 0,
                    std::int64_t flags = 0) {
    return db_->createTask(NewTask{.orderId = order,
                                   .parentId = parent,
                                   .title = std::move(title),
                                   .worldId = "w-" + std::to_string(++worldCounter_),
                                   .flags = flags});
  }

  // History rows of `taskId` in insertion order.
  std::vector<HistoryTaskData> history(std::int64_t taskId) {
    return QivDatabaseInternals::schema(*db_).historyTask.select("WHERE task_id = ? ORDER BY id", taskId);
  }
  // Drops the first `skip` rows, so that a test can note the history size, make a change and look
  // only at what that change wrote. The skip is clamped to the row count: 5 on a history of 4
  // gives an empty result instead of erasing past the end.
  std::vector<HistoryTaskData> historySince(std::int64_t taskId, std::size_t skip) {
    std::vector<HistoryTaskData> rows = history(taskId);
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(skip, rows.size())));
    return rows;
  }
  // Counts over the whole table, not one task, so an unchanged count also shows that no other task
  // got a row. An aggregate without GROUP BY yields one row even on an empty table, hence the
  // plain dereference.
  std::int64_t historyCount() { return *sql().queryInt64("SELECT count(*) FROM history_task"); }

  // Keeps the order of the rows, so comparing the result with a literal list checks the sort order
  // as well as the members.
  static std::vector<std::int64_t> ids(const std::vector<TaskRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<QivDatabase> db_;
  int worldCounter_ = 0;
};

// The (field, old, new) triple of a history row, for compact expectations.
struct Change {
  std::string field;
  std::optional<std::string> oldValue;
  std::optional<std::string> newValue;
  // Comparing the optionals tells an absent value from an empty string. The tests lean on that: a
  // creation row has no old value, while a patch row has an empty one.
  friend bool operator==(const Change&, const Change&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << c.field << ": " << c.oldValue.value_or("<none>") << " -> " << c.newValue.value_or("<none>");
  }
};

std::vector<Change> changes(const std::vector<HistoryTaskData>& rows) {
  std::vector<Change> out;
  for (const auto& r : rows) out.push_back({r.field, r.oldValue, r.newValue});
  return out;
}

const std::optional<std::string> kNone;

TEST_F(QivDatabaseTasksTest, CreateTaskWritesTheRowAndItsCreationHistoryInOrder) {
  const std::int64_t parent = task("");
  // Taken before the creation as a lower bound for the stored time. Timestamps in this fixed-width
  // UTC form sort as text in the order of time, so the string comparisons below are comparisons of
  // time.
  const std::string before = QivDatabase::nowIso();
  const std::int64_t id = db_->createTask(NewTask{.orderId = 3,
                                                  .parentId = parent,
                                                  .title = "Plan",
                                                  .worldId = kWorld1,
                                                  .content = R"([{"insert":"note\n"}])",
                                                  .flags = 1});
  const TaskRow row = *db_->getTaskById(id);
  EXPECT_EQ(row.parentId, parent);
  EXPECT_EQ(row.worldId, kWorld1);
  EXPECT_EQ(row.orderId, 3);
  EXPECT_EQ(row.title, "Plan");
  EXPECT_EQ(row.content, R"([{"insert":"note\n"}])");
  EXPECT_EQ(row.flags, 1);
  EXPECT_EQ(row.removed, 0);
  EXPECT_GE(row.timestamp, before);

  // Numbers are stored in history as decimal text. Title, content, parentId, orderId, flags is the
  // fixed order in which a creation writes its rows.
  const std::vector<HistoryTaskData> rows = history(id);
  EXPECT_EQ(changes(rows), (std::vector<Change>{{"title", kNone, "Plan"},
                                                {"content", kNone, R"([{"insert":"note\n"}])"},
                                                {"parentId", kNone, std::to_string(parent)},
                                                {"orderId", kNone, "3"},
                                                {"flags", kNone, "1"}}));
  for (const auto& h : rows) {
    EXPECT_EQ(h.worldId, kWorld1);
    EXPECT_EQ(h.isRemote, 0);
    // 27 characters is the full form with six decimals, as in "2024-03-05T07:08:09.000000Z".
    EXPECT_EQ(h.timestamp.size(), 27u);
    EXPECT_GE(h.timestamp, row.timestamp);
  }
  // A top-level task without note: an empty title still has its row, no
  // content or parent rows.
  EXPECT_EQ(changes(history(parent)),
            (std::vector<Change>{{"title", kNone, ""}, {"orderId", kNone, "0"}, {"flags", kNone, "0"}}));
}

TEST_F(QivDatabaseTasksTest, TitleHistoryHoldsTheFullTextOnceThenPatches) {
  const std::int64_t id = task("a");
  ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.title = "ab"}));
  // Skips the title, orderId and flags rows of the creation, which leaves the one row of the
  // update.
  std::vector<HistoryTaskData> rows = historySince(id, 3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].field, "title");
  // The creation row already holds "a" in full, so the old value here is an empty marker and the
  // new value is a patch, not the text "ab".
  EXPECT_EQ(rows[0].oldValue, "");
  // rfind with position 0 can match only at the start, which makes this a "starts with" check.
  EXPECT_EQ(rows[0].newValue->rfind("@@ -", 0), 0u) << *rows[0].newValue;

  // The same title again: no history, but the timestamp moves.
  const std::string stamp = db_->getTaskById(id)->timestamp;
  ::usleep(2000);
  ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.title = "ab"}));
  // Three creation rows and one patch: the repeated title added nothing.
  EXPECT_EQ(history(id).size(), 4u);
  // The short pause above keeps the two stamps apart, so that a strict comparison can hold.
  EXPECT_GT(db_->getTaskById(id)->timestamp, stamp);

  // A task without any "title" row keeps the full old title in its first change.
  const std::int64_t remote = db_->createTaskFromRemote(std::nullopt, "2024-03-05T07:08:09Z", "w-r");
  // createTaskFromRemote writes no history, so this is the task's first title row. The empty old
  // value has a different reason in each of the two rows: here it is the real old title, in the
  // next one it only says that the full text is already held further up.
  ASSERT_TRUE(db_->updateTask(remote, TaskUpdate{.title = "a", .remoteTimestamp = "2024-03-05T07:08:09Z"}));
  ASSERT_TRUE(db_->updateTask(remote, TaskUpdate{.title = "ab"}));
  rows = history(remote);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].oldValue, "");  // the old title was empty: full text
  EXPECT_EQ(rows[0].newValue->rfind("@@ -", 0), 0u);
  EXPECT_EQ(rows[1].oldValue, "");
}

TEST_F(QivDatabaseTasksTest, FirstChangeOfATaskWithoutHistoryKeepsTheOldText) {
  const std::int64_t id = db_->createTaskFromRemote(std::nullopt, "2024-03-05T07:08:09Z", "w-r");
  sql().execute("UPDATE tasks SET title = 'x' WHERE id = ?", id);  // as an older file would hold it
  ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.title = "xy"}));
  // Content from none to the empty text: the full new text, none as old.
  ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.content = ""}));
  // With no earlier title row, the old value "x" is kept in full beside the patch. The patch
  // header reads: one character from position 1 becomes two, with "x" as context and "y" added. A
  // note that did not exist before has nothing to patch, so its new value is the text itself and
  // its old value stays absent.
  EXPECT_EQ(changes(history(id)), (std::vector<Change>{{"title", "x", "@@ -1 +1,2 @@\n x\n+y\n"},
                                                       {"content", kNone, ""}}));
}

// A patch made beforehand (off the loop) stands for one change only: from
// the note it was made from to the note it ends in. For any other change
// the store makes the patch itself.
TEST_F(QivDatabaseTasksTest, APatchMadeBeforehandIsStoredOnlyForTheChangeItDescribes) {
  const std::int64_t id = db_->createTask(NewTask{.title = "t", .worldId = "w", .content = "one"});
  // The cases build on each other, because they all write to the same task: the stored note is
  // "one", then "one two", then "three" when they run. The second patch starts from a note that is
  // no longer stored; the third starts from the right one but ends in "four" while "five" is
  // written. "made beforehand" is no patch at all, so finding it in the history shows that the
  // prepared text was taken as it is.
  const struct {
    const char* what;
    std::string written;
    PreparedHistoryPatch made;
    std::string stored;  // the history value expected
  } cases[] = {
      {"made from the stored note", "one two", {"one", "one two", "made beforehand"}, "made beforehand"},
      {"made from an older note", "three", {"one", "three", "made beforehand"},
       QivDatabase::prepareHistoryPatch("one two", "three").patch},
      {"made for another note", "five", {"three", "four", "made beforehand"},
       QivDatabase::prepareHistoryPatch("three", "five").patch},
  };
  for (const auto& c : cases) {
    // The update gets only a pointer to the prepared patch, which lives in the case table and so
    // outlasts the call.
    ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.content = c.written, .contentPatch = &c.made})) << c.what;
    const std::vector<HistoryTaskData> rows = history(id);
    EXPECT_EQ(rows.back().field, "content") << c.what;
    EXPECT_EQ(rows.back().newValue, c.stored) << c.what;
    EXPECT_EQ(db_->getTaskById(id)->content, c.written) << c.what;
  }
}

TEST_F(QivDatabaseTasksTest, RemoteChangesCarryTheirNormalisedTimeAndAreMarkedRemote) {
  const std::int64_t parent = task("p");
  const std::int64_t id = task("t");
  const std::size_t before = history(id).size();
  // A remote time stands in for the current time on the task row and on its history rows alike. It
  // is turned into UTC with six decimals first: 08:08:09+01:00 becomes 07:08:09.000000Z.
  ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.title = "t2",
                                             .orderId = 4,
                                             .parentId = parent,
                                             .flags = 2,
                                             .remoteTimestamp = "2024-03-05T08:08:09+01:00"}));
  const TaskRow row = *db_->getTaskById(id);
  EXPECT_EQ(row.timestamp, "2024-03-05T07:08:09.000000Z");
  const std::vector<HistoryTaskData> rows = historySince(id, before);
  // One row for each of title, parentId, orderId and flags; the content was not part of the
  // update.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& h : rows) {
    EXPECT_EQ(h.isRemote, 1);
    EXPECT_EQ(h.timestamp, "2024-03-05T07:08:09.000000Z");
  }
  // Unparseable remote time: refused before anything is written.
  EXPECT_THROW(db_->updateTask(id, TaskUpdate{.title = "t3", .remoteTimestamp = "yesterday"}), InvalidDataError);
  EXPECT_EQ(db_->getTaskById(id)->title, "t2");
  EXPECT_THROW(db_->deleteTask(id, "not a time"), InvalidDataError);
  EXPECT_EQ(db_->getTaskById(id)->removed, 0);
}

TEST_F(QivDatabaseTasksTest, MovesWriteParentHistoryConsistentWithTheRow) {
  const std::int64_t a = task("a");
  const std::int64_t b = task("b");
  const std::int64_t t = task("t");
  const std::string sa = std::to_string(a);
  const std::string sb = std::to_string(b);
  struct Case {
    const char* name;
    TaskUpdate update;
    std::optional<std::int64_t> parentAfter;
    std::vector<Change> written;
  };
  // The cases run in this order on one task, and each starts from the parent the one before left:
  // none, a, a, b, none, none, none. Setting the parent it already has, or clearing one it lacks,
  // writes no row.
  const std::vector<Case> cases = {
      {"top level to a", {.parentId = a}, a, {{"parentId", kNone, sa}}},
      {"a to a", {.parentId = a}, a, {}},
      {"a to b", {.parentId = b}, b, {{"parentId", sa, sb}}},
      {"clear from b", {.clearParent = true}, std::nullopt, {{"parentId", sb, kNone}}},
      {"clear at top level", {.clearParent = true}, std::nullopt, {}},
      // clearParent wins: neither the row nor its history takes the parent.
      {"clear wins at top level", {.parentId = a, .clearParent = true}, std::nullopt, {}},
      {"order and flags", {.orderId = 7, .flags = 3}, std::nullopt, {{"orderId", "0", "7"}, {"flags", "0", "3"}}},
  };
  for (const Case& c : cases) {
    const std::size_t before = history(t).size();
    ASSERT_TRUE(db_->updateTask(t, c.update)) << c.name;
    EXPECT_EQ(db_->getTaskById(t)->parentId, c.parentAfter) << c.name;
    EXPECT_EQ(changes(historySince(t, before)), c.written) << c.name;
  }
  // Repeats the clash between the two fields with a real parent to clear. The history must say "a
  // to none", with no mention of b, or a reader of it would end up with another parent than the
  // row holds.
  ASSERT_TRUE(db_->updateTask(t, TaskUpdate{.parentId = a}));
  ASSERT_TRUE(db_->updateTask(t, TaskUpdate{.parentId = b, .clearParent = true}));
  EXPECT_EQ(db_->getTaskById(t)->parentId, std::nullopt);
  // Skipping one less than the full size leaves just the newest row.
  EXPECT_EQ(changes(historySince(t, history(t).size() - 1)), (std::vector<Change>{{"parentId", sa, kNone}}));

  const std::int64_t count = historyCount();
  // An absent id is reported by the return value, not by an exception, and leaves no history
  // without a task.
  EXPECT_FALSE(db_->updateTask(9999, TaskUpdate{.title = "x"}));
  EXPECT_EQ(historyCount(), count);
}

TEST_F(QivDatabaseTasksTest, AFailedChangeLeavesNeitherRowNorHistoryAndNestsAsASavepoint) {
  const std::int64_t id = task("before");
  // Fails the "orderId" row of a change, after the row and the title row
  // were written.
  sql().executeScript(
      "CREATE TRIGGER fail_order BEFORE INSERT ON history_task WHEN NEW.field = 'orderId' AND NEW.old_value "
      "IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Creation rows for orderId have no old value, so the trigger lets creations pass and refuses
  // only later changes of the order. That is why task("kept") below still works while the trigger
  // is in place.
  const std::int64_t count = historyCount();
  EXPECT_THROW(db_->updateTask(id, TaskUpdate{.title = "after", .orderId = 5}), SqlError);
  EXPECT_EQ(db_->getTaskById(id)->title, "before");
  EXPECT_EQ(historyCount(), count);

  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so the
  // title already written must be taken back by a savepoint of the update's own. EXPECT_THROW
  // catches the error inside the lambda, so the outer transaction goes on, takes "later" and
  // commits it together with "kept".
  const std::int64_t created = db_->transaction([&] {
    const std::int64_t other = task("kept");
    EXPECT_THROW(db_->updateTask(id, TaskUpdate{.title = "after", .orderId = 5}), SqlError);
    EXPECT_TRUE(db_->updateTask(id, TaskUpdate{.title = "later"}));
    return other;
  });
  EXPECT_EQ(db_->getTaskById(created)->title, "kept");
  EXPECT_EQ(db_->getTaskById(id)->title, "later");
  EXPECT_EQ(db_->getTaskById(id)->orderId, 0);
}

// A creation refused at any one of its writes leaves no trace: inside a
// caller's transaction that transaction goes on as if it had not been
// tried (no row, no history, the same ids for what comes next, no
// notification), and on its own it stores nothing.
TEST_F(QivDatabaseTasksTest, AFailedCreationLeavesNoTraceAndTheCallersTransactionGoesOn) {
  const std::int64_t parent = task("parent");
  // Gets one entry per notification, so its size counts how many were sent rather than how many
  // tables they named.
  std::vector<TableSet> notified;
  const sigc::connection subscription = db_->subscribeToTables(
      {"tasks", "history_task"}, [&](const TableSet& tables) { notified.push_back(tables); });
  // Sets every part that leads to a history row, so the creation makes six writes: the task row
  // and five history rows. The table below has one refusing trigger for each of them; a new
  // history field would need its own case.
  const NewTask doomed{.orderId = 4, .parentId = parent, .title = "doomed", .worldId = "w-doomed",
                       .content = "note", .flags = 1};
  // Looks rows up by world id, because a creation that failed returns no task id to search with.
  auto doomedRows = [&] { return *sql().queryInt64("SELECT count(*) FROM history_task WHERE world_id = 'w-doomed'"); };

  struct Case {
    const char* failingWrite;
    const char* trigger;
  };
  const std::vector<Case> cases = {
      {"task row", "BEFORE INSERT ON tasks WHEN NEW.world_id = 'w-doomed'"},
      {"title", "BEFORE INSERT ON history_task WHEN NEW.world_id = 'w-doomed' AND NEW.field = 'title'"},
      {"content", "BEFORE INSERT ON history_task WHEN NEW.world_id = 'w-doomed' AND NEW.field = 'content'"},
      {"parentId", "BEFORE INSERT ON history_task WHEN NEW.world_id = 'w-doomed' AND NEW.field = 'parentId'"},
      {"orderId", "BEFORE INSERT ON history_task WHEN NEW.world_id = 'w-doomed' AND NEW.field = 'orderId'"},
      {"flags", "BEFORE INSERT ON history_task WHEN NEW.world_id = 'w-doomed' AND NEW.field = 'flags'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingWrite);
    sql().executeScript(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The task("next") of the previous round has notified too, so the count starts again for each
    // case.
    notified.clear();
    std::int64_t kept = 0;
    std::int64_t after = 0;
    db_->transaction([&] {
      kept = task("kept");
      EXPECT_THROW(db_->createTask(doomed), SqlError);
      after = task("after");
    });
    // The refused creation stood between these two, so adjacent ids show that it used none up. The
    // next line checks the same for the history ids: the first row of "after" directly follows the
    // last row of "kept".
    EXPECT_EQ(after, kept + 1);
    EXPECT_EQ(history(after).front().id, history(kept).back().id + 1);
    EXPECT_EQ(db_->findTaskIdByWorldId("w-doomed"), std::nullopt);
    EXPECT_EQ(doomedRows(), 0);
    // Two creations in one committed transaction give a single notification.
    EXPECT_EQ(notified.size(), 1u);

    // Here the refused creation is the whole content of the transaction: it commits with nothing
    // changed, so the count of notifications stays at 1. The line after it tries the same without
    // a transaction around it.
    db_->transaction([&] { EXPECT_THROW(db_->createTask(doomed), SqlError); });
    EXPECT_THROW(db_->createTask(doomed), SqlError);
    EXPECT_EQ(db_->findTaskIdByWorldId("w-doomed"), std::nullopt);
    EXPECT_EQ(doomedRows(), 0);
    EXPECT_EQ(notified.size(), 1u);
    // Comes after the last check of the notification count because it sends one itself. Its id
    // follows directly on "after", so the two further failures left no gap either.
    EXPECT_EQ(task("next"), after + 1);
    // The next round creates a trigger of the same name, which would fail while this one exists.
    sql().executeScript("DROP TRIGGER refuse");
  }
}

TEST_F(QivDatabaseTasksTest, LocalDeleteMarksTheSubtreeDepthFirstAndLookupsStillSeeIt) {
  const std::int64_t root = task("root");
  // Made before "first" but given the higher order number, so a walk in creation order would show
  // up in the expected sequence below.
  const std::int64_t second = task("second", root, 2);
  const std::int64_t first = task("first", root, 1);
  const std::int64_t grandchild = task("grandchild", first);
  const std::int64_t alreadyGone = task("gone", root, 3);
  // Passing a time makes this a remote delete, which marks just this task. It gives the root one
  // child that is already removed and that the local delete must pass over.
  ASSERT_TRUE(db_->deleteTask(alreadyGone, "2024-01-01T00:00:00Z"));
  const std::int64_t other = task("other");
  // History ids grow with insertion, so the rows above this one are those the delete is about to
  // write.
  const std::int64_t before = *sql().queryInt64("SELECT max(id) FROM history_task");

  ASSERT_TRUE(db_->deleteTask(root));
  Statement s = sql().prepare("SELECT task_id, old_value, new_value, is_remote FROM history_task WHERE id > ? ORDER BY id");
  s.bindAll(before);
  std::vector<std::int64_t> order;
  while (s.step()) {
    order.push_back(s.int64(0));
    EXPECT_EQ(s.text(1), "0");
    EXPECT_EQ(s.text(2), "1");
    EXPECT_EQ(s.int64(3), 0);
  }
  // A parent comes before its children, siblings go by order number, and a branch is finished
  // before the next begins: root, first (order 1), its grandchild, then second (order 2). The
  // child removed earlier gets no second row.
  EXPECT_EQ(order, (std::vector<std::int64_t>{root, first, grandchild, second}));

  EXPECT_EQ(ids(db_->getAllTasks()), (std::vector<std::int64_t>{other}));
  EXPECT_TRUE(db_->getChildTasks(root).empty());
  EXPECT_EQ(ids(db_->getTopLevelTasks()), (std::vector<std::int64_t>{other}));
  EXPECT_EQ(db_->getTaskOutline().size(), 1u);
  EXPECT_EQ(db_->searchTasks("first").size(), 0u);
  // This call keeps removed tasks, so it returns all six made above, while the lists before it
  // show only the one still live. The lookups by id and world id below find removed tasks as well.
  EXPECT_EQ(db_->getAllTaskRows().size(), 6u);
  ASSERT_TRUE(db_->getTaskById(grandchild));
  EXPECT_EQ(db_->getTaskById(grandchild)->removed, 1);
  EXPECT_EQ(db_->getTaskByWorldId(db_->getTaskById(first)->worldId)->id, first);

  // Deleting a removed task again writes another row; an absent id nothing.
  const std::int64_t count = historyCount();
  EXPECT_TRUE(db_->deleteTask(root));
  EXPECT_EQ(historyCount(), count + 1);  // its children are no longer live
  EXPECT_FALSE(db_->deleteTask(9999));
  EXPECT_EQ(historyCount(), count + 1);
}

TEST_F(QivDatabaseTasksTest, RemoteDeleteAndUndeleteTouchOnlyTheNamedTask) {
  const std::int64_t root = task("root");
  const std::int64_t child = task("child", root);
  ASSERT_TRUE(db_->deleteTask(root, "2024-03-05T07:08:09.5Z"));
  EXPECT_EQ(db_->getTaskById(root)->removed, 1);
  // Shorter fractions are padded to six decimals, so .5 becomes .500000 and the text order of
  // timestamps stays the order of time.
  EXPECT_EQ(db_->getTaskById(root)->timestamp, "2024-03-05T07:08:09.500000Z");
  EXPECT_EQ(db_->getTaskById(child)->removed, 0);
  HistoryTaskData last = history(root).back();
  EXPECT_EQ((Change{last.field, last.oldValue, last.newValue}), (Change{"removed", "0", "1"}));
  EXPECT_EQ(last.isRemote, 1);
  EXPECT_EQ(last.timestamp, "2024-03-05T07:08:09.500000Z");

  // The root is already removed at this point, yet the walk still goes down from it and reaches
  // the live child.
  ASSERT_TRUE(db_->deleteTask(root));  // local: marks the live child too
  ASSERT_TRUE(db_->undeleteTask(root, "2024-03-06T00:00:00Z"));
  EXPECT_EQ(db_->getTaskById(root)->removed, 0);
  // Undeleting does not reach down: the child stays removed until it is named itself.
  EXPECT_EQ(db_->getTaskById(child)->removed, 1);
  last = history(root).back();
  EXPECT_EQ((Change{last.field, last.oldValue, last.newValue}), (Change{"removed", "1", "0"}));
  EXPECT_EQ(last.isRemote, 1);
  EXPECT_FALSE(db_->undeleteTask(9999, "2024-03-06T00:00:00Z"));
}

TEST_F(QivDatabaseTasksTest, DeleteEndsOnACycleInTheParentLinks) {
  const std::int64_t a = task("a");
  const std::int64_t b = task("b", a);
  // b already hangs under a, so this closes the ring a, b, a, which a walk without a memory of
  // visited tasks would follow forever.
  sql().execute("UPDATE tasks SET parent_id = ? WHERE id = ?", b, a);
  {
    // The inner block ends the time limit before the checks that follow, so it covers the delete
    // alone.
    test::TimeLimit limit(std::chrono::seconds(10), "deleteTask on a cycle");
    ASSERT_TRUE(db_->deleteTask(a));
  }
  // Each of the two tasks is marked once; passing a a second time would add a third row.
  EXPECT_EQ(*sql().queryInt64("SELECT count(*) FROM history_task WHERE field = 'removed'"), 2);
}

TEST_F(QivDatabaseTasksTest, DeleteMarksTheSubtreeInOneTransaction) {
  const std::int64_t root = task("root");
  const std::int64_t child = task("child", root);
  const std::int64_t grandchild = task("grandchild", child);
  const std::int64_t rows = historyCount();
  // Installed after the tasks exist, so their creation rows pass. The grandchild is the last task
  // the delete reaches, which means root and child have been marked by then and must both be taken
  // back.
  sql().executeScript(
      "CREATE TEMP TRIGGER refuse_grandchild BEFORE INSERT ON history_task WHEN NEW.task_id = " +
      std::to_string(grandchild) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(db_->deleteTask(root), SqlError);
  for (const std::int64_t id : {root, child, grandchild}) EXPECT_EQ(db_->getTaskById(id)->removed, 0) << id;
  EXPECT_EQ(historyCount(), rows);
  // The child list leaves out removed tasks, so finding the grandchild here shows that it is still
  // live.
  EXPECT_EQ(ids(db_->getChildTasks(child)), (std::vector<std::int64_t>{grandchild}));
}

TEST_F(QivDatabaseTasksTest, WouldCreateCycle) {
  const std::int64_t root = task("root");
  const std::int64_t child = task("child", root);
  const std::int64_t grandchild = task("grandchild", child);
  const std::int64_t unrelated = task("unrelated");
  const std::int64_t loopA = task("loop a");
  const std::int64_t loopB = task("loop b", loopA);
  sql().execute("UPDATE tasks SET parent_id = ? WHERE id = ?", loopB, loopA);
  ASSERT_TRUE(db_->deleteTask(child, "2024-01-01T00:00:00Z"));  // removed rows still count
  struct Case {
    std::int64_t task, newParent;
    bool cycle;
  };
  test::TimeLimit limit(std::chrono::seconds(10), "wouldCreateCycle");
  // The answer is true when the task stands on the chain upwards from the new parent. For root
  // under grandchild that chain runs grandchild, child, root, and passes through the removed
  // child. A task under itself counts as a cycle, and an absent parent has no chain. The loop of a
  // and b does not contain root, so the answer is false, provided the walk stops.
  for (const Case& c : std::vector<Case>{{root, grandchild, true},
                                         {root, child, true},
                                         {root, root, true},
                                         {root, unrelated, false},
                                         {grandchild, root, false},
                                         {root, 9999, false},
                                         {root, loopA, false}}) {
    EXPECT_EQ(db_->wouldCreateCycle(c.task, c.newParent), c.cycle) << c.task << " under " << c.newParent;
  }
}

TEST_F(QivDatabaseTasksTest, McpExclusionReachesEveryDepthAndStopsAtCycles) {
  // Only the root carries the flag. The 70 levels below it are made without, so the answer for the
  // deepest one has to come from its ancestors.
  const std::int64_t root = task("hidden root", std::nullopt, 0, QivDatabase::kTaskMcpExcludedFlag);
  std::int64_t deepest = root;
  db_->transaction([&] {
    for (int level = 0; level < 70; ++level) deepest = task("level", deepest);
  });
  EXPECT_TRUE(db_->isTaskMcpExcluded(root));
  EXPECT_TRUE(db_->isTaskMcpExcluded(deepest));

  const std::int64_t plain = task("plain");
  const std::int64_t plainChild = task("plain child", plain);
  EXPECT_FALSE(db_->isTaskMcpExcluded(plainChild));
  EXPECT_FALSE(db_->isTaskMcpExcluded(9999));
  // Turns the two unflagged tasks into a ring, so the search upwards finds neither a flag nor a
  // top and must end by itself.
  sql().execute("UPDATE tasks SET parent_id = ? WHERE id = ?", plainChild, plain);
  test::TimeLimit limit(std::chrono::seconds(10), "isTaskMcpExcluded on a cycle");
  EXPECT_FALSE(db_->isTaskMcpExcluded(plainChild));

  // Lists the tasks that carry the flag themselves, not the 70 that are excluded through an
  // ancestor.
  EXPECT_EQ(ids(db_->getMcpExcludedTasks()), (std::vector<std::int64_t>{root}));
}

TEST_F(QivDatabaseTasksTest, SetTaskMcpExcludedChangesOnlyItsBitThroughHistory) {
  const std::int64_t id = task("t", std::nullopt, 0, 1);
  const std::size_t before = history(id).size();
  // Flags start at 1 and become 3, then go back to 1: only the bit worth 2 moves, and the bit set
  // at creation survives both steps.
  ASSERT_TRUE(db_->setTaskMcpExcluded(id, true));
  EXPECT_EQ(db_->getTaskById(id)->flags, 3);
  ASSERT_TRUE(db_->setTaskMcpExcluded(id, true));  // already so: no row
  ASSERT_TRUE(db_->setTaskMcpExcluded(id, false));
  EXPECT_EQ(db_->getTaskById(id)->flags, 1);
  // Three successful calls but two rows, since setting the flag a second time changed nothing.
  EXPECT_EQ(changes(historySince(id, before)),
            (std::vector<Change>{{"flags", "1", "3"}, {"flags", "3", "1"}}));
  EXPECT_FALSE(db_->setTaskMcpExcluded(9999, true));
}

TEST_F(QivDatabaseTasksTest, SearchMatchesEveryTermAsLiteralText) {
  const std::int64_t both = db_->createTask(
      NewTask{.title = "Weekly REVIEW", .worldId = "w1", .content = R"([{"insert":"budget 100%\n"}])"});
  // Decoded, this note reads: say "hi" C:\tmp ÄPFEL. The stored JSON has extra backslashes before
  // the quotes and in the path, so the queries for "hi" in quotes and for c:\tmp can match only if
  // the decoded text is searched.
  const std::int64_t quoted = db_->createTask(
      NewTask{.title = "q",
              .worldId = "w2",
              .content = R"([{"insert":"say \"hi\" C:\\tmp "},{"insert":"ÄPFEL","attributes":{"bold":true}},)"
                         R"({"insert":"\n"}])"});
  const std::int64_t html =
      db_->createTask(NewTask{.title = "h", .worldId = "w3", .content = "<p>old <b>École</b></p>"});
  const std::int64_t underscore = task("file_name");
  // A decoy: with "_" as a LIKE wildcard, the query file_name would find this title too.
  task("file-name");
  task("filename");
  const std::int64_t percent = task("50% done");
  const std::int64_t gone = task("review archive");
  // Its title holds "review", so the review queries below also show that removed tasks are left
  // out.
  ASSERT_TRUE(db_->deleteTask(gone));
  struct Case {
    const char* query;
    std::vector<std::int64_t> found;
  };
  // All terms of a query must be found, but each may be in the title or in the note. "50%done"
  // would match "50% done" if the percent sign were a wildcard, and "b>" would match the HTML note
  // if its tags were searched.
  for (const Case& c : std::vector<Case>{
           {"budget review", {both}},            // one term in the note, one in the title
           {"  \t review \n ", {both}},          // case folds, blanks trim and split
           {"review\u00A0budget", {both}},       // a non-breaking space splits too
           {"file_name", {underscore}},          // "_" and "%" are literal characters
           {"50%done", {}},
           {"50% DONE", {percent}},
           {"review missing", {}},
           // The note's plain text is searched, never its stored JSON.
           {"insert", {}},
           {"attributes bold", {}},
           {"weekly\\", {}},
           {"\"hi\"", {quoted}},
           {"c:\\tmp", {quoted}},
           {"äpfel", {quoted}},                  // letters outside ASCII fold too
           {"ÉCOLE", {html}},
           {"b>", {}},
       }) {
    std::vector<std::int64_t> found = ids(db_->searchTasks(c.query));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.found) << c.query;
  }
  // A blank query needs no statement: it answers even on a closed store.
  db_->close();
  EXPECT_TRUE(db_->searchTasks(" \t\n").empty());
}

TEST_F(QivDatabaseTasksTest, SearchReadsNotesAsTheirTextShows) {
  std::vector<std::int64_t> rows;
  int n = 0;
  // The rows are stored first and searched afterwards, so each query runs against the notes of all
  // cases. Position i in `rows` belongs to case i.
  for (const test::SearchCase& c : test::searchCases()) {
    rows.push_back(db_->createTask(
        NewTask{.title = c.title, .worldId = "case-" + std::to_string(++n), .content = c.content}));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const test::SearchCase& c = test::searchCases()[i];
    const std::vector<std::int64_t> found = ids(db_->searchTasks(c.query));
    // Checks only whether the case's own row is found, because a query may rightly match the notes
    // of other cases as well.
    EXPECT_EQ(std::find(found.begin(), found.end(), rows[i]) != found.end(), c.byTerms) << c.name;
  }
}

TEST_F(QivDatabaseTasksTest, SearchAnswersAtMost500Rows) {
  // One transaction means one commit instead of 510, and the ids made in it are consecutive, which
  // the sums below rely on.
  db_->transaction([&] {
    for (int i = 0; i < 510; ++i) task("match " + std::to_string(i));
  });
  const std::vector<TaskRow> first = db_->searchTasks("match");
  ASSERT_EQ(first.size(), 500u);
  // The next page starts after the last id of the previous one.
  EXPECT_EQ(db_->searchTasks("match", first.back().id).size(), 10u);
  // A window of ids holds both of its ends' neighbours out and its upper end in.
  const std::int64_t lowest = first.front().id;
  // The lower id is excluded and the upper one included, so the window runs from lowest + 11 to
  // lowest + 20, ten rows.
  const std::vector<TaskRow> window = db_->searchTasks("match", lowest + 10, 500, lowest + 20);
  ASSERT_EQ(window.size(), 10u);
  EXPECT_EQ(window.front().id, lowest + 11);
  EXPECT_EQ(window.back().id, lowest + 20);
  // 510 consecutive ids starting at `lowest` end at lowest + 509.
  EXPECT_EQ(db_->maxTaskId(), lowest + 509);
}

TEST_F(QivDatabaseTasksTest, WorldIdsMatchingNameCoverTasksAndAttachments) {
  task("Groceries");
  const std::int64_t gone = task("old groceries");
  ASSERT_TRUE(db_->deleteTask(gone));
  QivDatabaseInternals::schema(*db_).files.insert(
      FilesCompanion{.taskId = 1, .worldId = "f-1", .filename = "groceries.png", .timestamp = QivDatabase::nowIso()});
  // The name is trimmed, compared without regard to case and found anywhere in a title or
  // filename. Unlike the task search, this one includes the removed task ("w-2").
  EXPECT_EQ(db_->worldIdsMatchingName("  GROCERIES "), (std::set<std::string>{"w-1", "w-2", "f-1"}));
  db_->transaction([&] {
    for (int i = 0; i < 250; ++i) task("t");
  });
  // An empty name matches everything. The store holds 253 world ids by now, 252 of tasks and one
  // of a file, so the result shows the limit of 200.
  EXPECT_EQ(db_->worldIdsMatchingName("").size(), 200u);
}

// Sizes past the engine's expression-depth and LIKE-pattern limits: the
// lookups answer (widened) instead of throwing.
TEST_F(QivDatabaseTasksTest, LookupsOnHugeInputAnswerInsteadOfFailing) {
  const std::string longWord(60000, 'x');
  const std::int64_t wanted = task("alpha beta " + longWord.substr(0, 2000));
  task("alpha only");
  std::string manyTerms;
  for (int i = 0; i < 1000; ++i) manyTerms += "alpha beta ";  // repeated terms count once
  // 2000 words boil down to two terms, and only the first task holds both.
  EXPECT_EQ(ids(db_->searchTasks(manyTerms)), std::vector<std::int64_t>{wanted});
  std::string distinctTerms = "beta";
  for (int i = 0; i < 1000; ++i) distinctTerms += " t" + std::to_string(i);
  // Asks only that the call returns: with 1001 different terms the answer may be wider than the
  // exact one.
  EXPECT_NO_THROW(db_->searchTasks(distinctTerms));
  // A 60 KB term is cut to its start, which the wanted title holds.
  EXPECT_EQ(ids(db_->searchTasks(longWord)), std::vector<std::int64_t>{wanted});
  EXPECT_EQ(db_->searchTasks("é" + longWord).size(), 0u);  // cut on a code point, still no match
  // The name lookup trims the blanks and cuts its pattern as well, and so finds the same single
  // title.
  EXPECT_EQ(db_->worldIdsMatchingName(" " + longWord + " ").size(), 1u);
}

TEST_F(QivDatabaseTasksTest, ListsBreakOrderTiesById) {
  const std::int64_t parent = task("parent");
  std::vector<std::int64_t> made;
  for (std::int64_t order : {5, 1, 5, 1, 5}) made.push_back(task("c", parent, order));
  // An index on order_id read backwards (as a planner may choose) hands out
  // equal keys in descending id order; the lists must not follow it.
  sql().executeScript("CREATE INDEX test_order_desc ON tasks (order_id DESC)");
  // Order 1 comes first, then order 5, with ties in creation order: positions 1 and 3, then 0, 2
  // and 4. Row ids and world ids ("w-2" to "w-6") both rise in that order here; from "w-10" on,
  // the text order of world ids would part from it.
  const std::vector<std::int64_t> expected{made[1], made[3], made[0], made[2], made[4]};
  EXPECT_EQ(ids(db_->getChildTasks(parent)), expected);
  std::vector<std::int64_t> outline;
  for (const auto& r : db_->getTaskOutline()) {
    if (r.parentId == parent) outline.push_back(r.id);
  }
  EXPECT_EQ(outline, expected);
  std::vector<std::int64_t> all = ids(db_->getAllTasks());
  // The parent is itself a live top-level task, so it appears in this list and in the top-level
  // one below, and is taken out before comparing.
  std::erase(all, parent);
  EXPECT_EQ(all, expected);
  // Moves the children to the top level in the table itself, so that the same five rows and orders
  // serve for the top-level list.
  for (std::int64_t id : made) sql().execute("UPDATE tasks SET parent_id = NULL WHERE id = ?", id);
  std::vector<std::int64_t> top = ids(db_->getTopLevelTasks());
  std::erase(top, parent);
  EXPECT_EQ(top, expected);
  for (std::int64_t id : made) ASSERT_TRUE(db_->setTaskMcpExcluded(id, true));
  EXPECT_EQ(ids(db_->getMcpExcludedTasks()), expected);
}

// Two devices that each made a task at the same place before they synced
// hold the same siblings under the same order number, made in opposite
// orders: every list shows them in one order on both.
TEST_F(QivDatabaseTasksTest, SiblingsTiedOnOrderStandInOneOrderOnEveryDevice) {
  // Placed in the fixture's directory, so TearDown removes its file; the store itself is gone by
  // then, as it ends with the test body.
  std::unique_ptr<QivDatabase> other = QivDatabase::fromPath((dir_ / "other.qiv").string(), std::nullopt);
  ASSERT_TRUE(other->verifyAccess());
  const std::vector<std::string> made{"w-made-here", "w-arrived", "w-copy"};
  // Fills a store with the given world ids, once at the top level and once under a parent, all
  // with order 3. Returns the parent's row id, which is local to that store.
  const auto make = [](QivDatabase& db, const std::vector<std::string>& worldIds) {
    const std::int64_t parent = db.createTask(NewTask{.title = "parent", .worldId = "w-parent"});
    for (const std::string& worldId : worldIds) {
      db.createTask(NewTask{.orderId = 3, .title = worldId, .worldId = worldId});
      db.createTask(NewTask{.orderId = 3, .parentId = parent, .title = worldId, .worldId = worldId + "-child"});
    }
    return parent;
  };
  const std::int64_t parentHere = make(*db_, made);
  // The reversed list makes "w-made-here" the first of the three here and the last there, so
  // ordering ties by row id would give the two stores different lists.
  const std::int64_t parentThere = make(*other, {made.rbegin(), made.rend()});
  // Rows are compared by world id because the same task has different row ids in the two stores.
  const auto worldIds = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.worldId);
    return out;
  };
  EXPECT_EQ(worldIds(db_->getTopLevelTasks()), (std::vector<std::string>{"w-parent", "w-arrived", "w-copy",
                                                                          "w-made-here"}));
  EXPECT_EQ(worldIds(db_->getTopLevelTasks()), worldIds(other->getTopLevelTasks()));
  EXPECT_EQ(worldIds(db_->getChildTasks(parentHere)), worldIds(other->getChildTasks(parentThere)));
  EXPECT_EQ(worldIds(db_->getTaskOutline()), worldIds(other->getTaskOutline()));
  EXPECT_EQ(worldIds(db_->getAllTasks()), worldIds(other->getAllTasks()));
}

TEST_F(QivDatabaseTasksTest, LatestHistoryBreaksTimestampTiesByIdAndInsertCopiesTheWorldId) {
  const std::int64_t id = task("t");
  // This row and the next name the same instant in two notations, so they tie once normalised, and
  // the higher id wins. The third row is inserted last but is earlier in time, which shows that
  // time counts before id.
  const std::int64_t a = db_->insertTaskHistory({.field = "x", .newValue = "a", .taskId = id,
                                                 .timestamp = "2024-03-05T07:08:09Z", .isRemote = true});
  const std::int64_t b = db_->insertTaskHistory({.field = "x", .newValue = "b", .taskId = id,
                                                 .timestamp = "2024-03-05T08:08:09+01:00"});
  db_->insertTaskHistory({.field = "x", .newValue = "older", .taskId = id, .timestamp = "2024-03-05T07:00:00Z"});
  ASSERT_GT(b, a);
  const HistoryTaskData latest = *db_->getLatestTaskHistoryForField(id, "x");
  EXPECT_EQ(latest.id, b);
  // No world id was passed in; it was copied from the task, the first one made in this test.
  EXPECT_EQ(latest.worldId, "w-1");
  EXPECT_EQ(latest.timestamp, "2024-03-05T07:08:09.000000Z");
  EXPECT_EQ(latest.isRemote, 0);
  EXPECT_EQ(QivDatabaseInternals::schema(*db_).historyTask.selectOne("WHERE id = ?", a)->isRemote, 1);
  EXPECT_FALSE(db_->getLatestTaskHistoryForField(id, "y"));

  const std::int64_t orphan = db_->insertTaskHistory({.field = "title", .newValue = "t", .taskId = 9999});
  // A history row for a task that does not exist is still accepted, with an empty world id as
  // there is none to copy.
  EXPECT_EQ(QivDatabaseInternals::schema(*db_).historyTask.selectOne("WHERE id = ?", orphan)->worldId, "");
}

TEST_F(QivDatabaseTasksTest, RemoteCreationIsBareAndWritesNoHistory) {
  const std::int64_t parent = task("p");
  const std::int64_t count = historyCount();
  const std::int64_t id = db_->createTaskFromRemote(parent, "2024-03-05T08:08:09+01:00", kWorld1);
  // Compares the whole row: an empty title but an absent note, order and flags 0, and the given
  // time in UTC.
  EXPECT_EQ(*db_->getTaskById(id), (TaskRow{.id = id,
                                            .parentId = parent,
                                            .worldId = kWorld1,
                                            .orderId = 0,
                                            .title = "",
                                            .content = std::nullopt,
                                            .flags = 0,
                                            .timestamp = "2024-03-05T07:08:09.000000Z",
                                            .removed = 0}));
  EXPECT_EQ(historyCount(), count);
  EXPECT_EQ(db_->getTaskByWorldId(kWorld1)->id, id);
  EXPECT_FALSE(db_->getTaskByWorldId("nobody"));
  EXPECT_FALSE(db_->getTaskById(9999));
}

// Every patch the history holds turns the previous text into the next one
// when the Python diff-match-patch module applies it, and a field's chain of
// rows rebuilds its current text from the one full text it holds.
TEST_F(QivDatabaseTasksTest, HistoryPatchesApplyWithTheReferenceImplementation) {
  std::string longNote;
  for (int i = 0; i < 300; ++i) longNote += "Line " + std::to_string(i) + " of a long note: café, 日本語, 😀.\n";
  std::string longEdited = longNote;
  longEdited.replace(longEdited.find("Line 100 "), 9, "inserted ✓ 🎉 text");
  longEdited += "tail";
  // Python counts positions in code points while a std::string counts bytes, so the texts outside
  // ASCII reveal wrong offsets in a patch. The signs %, +, - and @ have a meaning in the patch
  // format and must come through as plain text.
  std::vector<std::pair<std::string, std::string>> edits = {
      {"a", "ab"},
      {"Hello world", "Hello, brave new world"},
      {"naïve café", "naive cafe\u0301"},
      {"日本語のテキスト", "日本のテキストです"},
      {"emoji 😀 here", "emoji 🎉😀 there 👍🏽"},
      {"100% sure + - @", "99% sure - + @ %20"},
      {"line one\nline two\r\n", "line one\n\nline 2\r\n"},
      {"", "from nothing"},
      {"to nothing", ""},
      {longNote, longEdited},
  };
  for (auto& pair : testing::randomEdits(20241215, 40, 24)) edits.push_back(std::move(pair));

  struct Step {
    std::string field, before, after, patch;
  };
  std::vector<Step> steps;
  for (const auto& [before, after] : edits) {
    const std::int64_t id = db_->createTask(NewTask{.title = before, .worldId = "w", .content = before});
    ASSERT_TRUE(db_->updateTask(id, TaskUpdate{.title = after, .content = after}));
    // Title and note without a parent make four creation rows; what follows them are the patches
    // of the update.
    for (const auto& h : historySince(id, 4)) {
      ASSERT_TRUE(h.newValue);
      steps.push_back({h.field, before, after, *h.newValue});
    }
  }
  // Patches are collected for a single call to the reference module. Results are matched by
  // position, so the order matters: first the steps, then the chain.
  nlohmann::json cases = nlohmann::json::array();
  for (const Step& s : steps) cases.push_back(testing::oracleApply(s.patch, s.before));

  // One chain of successive notes on one task.
  std::vector<std::string> versions = {"Start", "Start here", "Started here 😀", "日本 Started", "", "end ✓"};
  const std::int64_t chain = db_->createTask(NewTask{.title = "c", .worldId = "w", .content = versions[0]});
  for (std::size_t i = 1; i < versions.size(); ++i) {
    ASSERT_TRUE(db_->updateTask(chain, TaskUpdate{.content = versions[i]}));
  }
  std::vector<std::string> chainPatches;
  for (const auto& h : history(chain)) {
    // The creation row holds the full first text and has no old value, which sets it apart from
    // the patch rows.
    if (h.field == "content" && h.oldValue) chainPatches.push_back(*h.newValue);
  }
  ASSERT_EQ(chainPatches.size(), versions.size() - 1);
  // Patch i leads from version i to version i + 1, so it is applied to version i.
  for (std::size_t i = 0; i < chainPatches.size(); ++i) cases.push_back(testing::oracleApply(chainPatches[i], versions[i]));

  const nlohmann::json results = testing::askDmpOracle(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Past the steps, positions count along the chain: the first result after them is chain patch
    // 0 and must give versions[1].
    const bool inChain = i >= steps.size();
    const std::string& expected = inChain ? versions[i - steps.size() + 1] : steps[i].after;
    const std::string& patch = inChain ? chainPatches[i - steps.size()] : steps[i].patch;
    ASSERT_FALSE(results[i].contains("error")) << patch << ": " << results[i].dump();
    EXPECT_EQ(results[i]["text"].get<std::string>(), expected) << patch;
    // The right final text is not enough: each part of the patch must also be reported as applied.
    for (const auto& applied : results[i]["applied"]) EXPECT_TRUE(applied.get<bool>()) << patch;
  }
}

}  // namespace
}  // namespace qiv
