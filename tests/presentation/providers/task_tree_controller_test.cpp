// The outline's model against a real store: loading, order keys, edits,
// moves, the saved tree state and the faults a reload can meet.
#include "presentation/providers/task_tree_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/services/ui_state_store.h"
#include "support/async_test.h"
#include "support/temp_store.h"
#include "support/warning_capture.h"

namespace qiv {
namespace {

using test::runMainLoopUntil;
using test::runTask;

class TaskTreeControllerTest : public test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    makeController();
  }
  void TearDown() override {
    controller_.reset();
    TempStoreTest::TearDown();
  }

  void makeController() {
    if (controller_) controller_->dispose();
    controller_ = std::make_unique<TaskTreeController>(db());
    controller_->selectedIdGetter = [this] { return selected_; };
    controller_->onRestoreSelection = [this](std::optional<std::int64_t> id) {
      selected_ = id;
      ++restores_;
    };
    controller_->signalChanged().connect([this] { ++notifications_; });
  }

  std::int64_t add(const std::string& title, std::optional<std::int64_t> parent = std::nullopt,
                   std::optional<std::int64_t> key = std::nullopt) {
    std::int64_t order = key ? *key : static_cast<std::int64_t>(parent ? db().getChildTasks(*parent).size()
                                                                      : db().getTopLevelTasks().size());
    return db().createTask({.orderId = order, .parentId = parent, .title = title, .worldId = generateUuidV4()});
  }
  void load() { runTask(controller_->loadTree()); }
  TaskTreeController& tree() { return *controller_; }

  // "title" per sibling in the tree, and "title:key" per live child in the store.
  std::vector<std::string> shown(std::optional<std::int64_t> parent) {
    const TaskTreeNode::List& list = parent ? *tree().nodeById(*parent)->children : tree().roots();
    std::vector<std::string> titles;
    for (const auto& node : list) titles.push_back(node->task.title);
    return titles;
  }
  std::vector<std::string> stored(std::optional<std::int64_t> parent) {
    std::vector<std::string> rows;
    for (const TaskRow& row : parent ? db().getChildTasks(*parent) : db().getTopLevelTasks()) {
      rows.push_back(row.title + ":" + std::to_string(row.orderId));
    }
    return rows;
  }
  // Tree and store agree, and the store's keys are 0..n-1.
  void expectDense(std::optional<std::int64_t> parent) {
    std::vector<std::string> expected;
    std::vector<std::string> titles = shown(parent);
    for (std::size_t i = 0; i < titles.size(); ++i) expected.push_back(titles[i] + ":" + std::to_string(i));
    EXPECT_EQ(stored(parent), expected);
  }

  std::unique_ptr<TaskTreeController> controller_;
  std::optional<std::int64_t> selected_;
  int restores_ = 0;
  int notifications_ = 0;
};

TEST_F(TaskTreeControllerTest, LoadsLiveTasksByKeyThenIdAndLeavesOrphansOut) {
  load();
  EXPECT_TRUE(tree().isLoaded());
  EXPECT_TRUE(tree().roots().empty());
  EXPECT_EQ(restores_, 0) << "an empty file restores no selection";

  const std::int64_t b = add("B", std::nullopt, 1);
  const std::int64_t a = add("A", std::nullopt, 0);
  add("A2", std::nullopt, 1);  // same key as B, later id: after B
  const std::int64_t x = add("X", a, 0);
  const std::int64_t gone = add("Gone", a, 1);
  add("Orphan", gone, 0);
  db().deleteTask(gone);
  add("Stray", b, 0);
  sql().execute("UPDATE tasks SET removed = 0 WHERE title = 'Orphan'");  // live below a removed parent
  load();
  EXPECT_EQ(shown(std::nullopt), (std::vector<std::string>{"A", "B", "A2"}));
  EXPECT_EQ(shown(a), std::vector<std::string>{"X"});
  EXPECT_EQ(tree().nodeById(x)->task.parentId, a);
  EXPECT_TRUE(tree().nodeById(x)->childrenLoaded);
  EXPECT_EQ(tree().findNode(x)->title, "X");
  EXPECT_EQ(tree().findNode(gone), std::nullopt);
  EXPECT_EQ(tree().nodeById(b)->children->size(), 1u);
  EXPECT_EQ(tree().nodeById(b)->toString(), "TaskTreeNode(id: " + std::to_string(b) + ", title: B, children: 1)");
}

TEST_F(TaskTreeControllerTest, NewTasksTakeTheNextKeysAndCloseGapsLeftByDeletes) {
  add("A");
  add("B");
  load();
  for (int i = 0; i < 3; ++i) runTask(tree().createTask(std::nullopt));
  EXPECT_EQ(stored(std::nullopt), (std::vector<std::string>{"A:0", "B:1", ":2", ":3", ":4"}));

  // Delete the middle of three: keys 0 and 2 stay; the next create closes
  // the gap instead of handing out key 2 a second time.
  const std::int64_t parent = add("P");
  load();
  std::vector<std::int64_t> kids;
  for (int i = 0; i < 3; ++i) kids.push_back(runTask(tree().createChildTask(parent)));
  EXPECT_TRUE(tree().isExpanded(parent));
  runTask(tree().deleteTask(kids[1]));
  EXPECT_EQ(stored(parent), (std::vector<std::string>{":0", ":2"}));
  const std::int64_t added = runTask(tree().createTask(parent));
  EXPECT_EQ(tree().nodeById(parent)->children->back()->task.id, added);
  expectDense(parent);
  for (const auto& node : *tree().nodeById(parent)->children) {
    EXPECT_EQ(node->task.index, db().getTaskById(node->task.id)->orderId);
  }
}

TEST_F(TaskTreeControllerTest, RenameStoresTheTitleAndNotifiesOnlyOnChange) {
  const std::int64_t a = add("A");
  load();
  const std::string before = db().getTaskById(a)->timestamp;
  const int told = notifications_;
  runTask(tree().updateTaskTitle(a, "A"));
  EXPECT_EQ(notifications_, told) << "same title: nothing to show";
  EXPECT_NE(db().getTaskById(a)->timestamp, before) << "the store is written all the same";
  runTask(tree().updateTaskTitle(a, "  New "));
  EXPECT_EQ(tree().nodeById(a)->task.title, "  New ");
  EXPECT_EQ(db().getTaskById(a)->title, "  New ");
  EXPECT_GT(notifications_, told);
}

TEST_F(TaskTreeControllerTest, DeleteRemovesTheSubtreeFromTreeAndStore) {
  const std::int64_t a = add("A");
  const std::int64_t b = add("B");
  const std::int64_t x = add("X", a);
  const std::int64_t y = add("Y", x);
  load();
  tree().toggleExpanded(x);
  runTask(tree().deleteTask(a));
  EXPECT_EQ(shown(std::nullopt), std::vector<std::string>{"B"});
  for (std::int64_t id : {a, x, y}) {
    EXPECT_EQ(tree().nodeById(id), nullptr);
    EXPECT_EQ(db().getTaskById(id)->removed, 1);
  }
  EXPECT_FALSE(tree().isExpanded(x));
  EXPECT_EQ(db().getTaskById(b)->orderId, 1) << "siblings keep their keys";
  runTask(tree().deleteTask(a));  // not loaded any more: nothing
}

TEST_F(TaskTreeControllerTest, StepMovesFollowTheirEnablementAndKeepKeysDense) {
  struct Case {
    const char* task;
    TaskMove move;
    bool moved;
    std::vector<std::string> roots;
    std::vector<std::string> underA;
  };
  const std::vector<Case> cases = {
      {"B", TaskMove::down, true, {"A", "C", "B"}, {"X", "Y"}},
      {"B", TaskMove::up, true, {"B", "A", "C"}, {"X", "Y"}},
      {"A", TaskMove::up, false, {"A", "B", "C"}, {"X", "Y"}},
      {"C", TaskMove::down, false, {"A", "B", "C"}, {"X", "Y"}},
      {"X", TaskMove::toParentLevel, true, {"A", "X", "B", "C"}, {"Y"}},
      {"B", TaskMove::underPrevious, true, {"A", "C"}, {"X", "Y", "B"}},
      {"A", TaskMove::underPrevious, false, {"A", "B", "C"}, {"X", "Y"}},
      {"A", TaskMove::toParentLevel, false, {"A", "B", "C"}, {"X", "Y"}},
      {"X", TaskMove::up, false, {"A", "B", "C"}, {"X", "Y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " " + toString(c.move));
    TearDown();
    SetUp();
    std::map<std::string, std::int64_t> ids;
    for (const char* title : {"A", "B", "C"}) ids[title] = add(title);
    for (const char* title : {"X", "Y"}) ids[title] = add(title, ids["A"]);
    load();
    const std::int64_t id = ids[c.task];
    EXPECT_EQ(tree().canMove(id, c.move), c.moved);
    EXPECT_EQ(runTask(tree().move(id, c.move)), c.moved);
    EXPECT_EQ(shown(std::nullopt), c.roots);
    EXPECT_EQ(shown(ids["A"]), c.underA);
    expectDense(std::nullopt);
    expectDense(ids["A"]);
    if (c.move == TaskMove::underPrevious && c.moved) {
      EXPECT_TRUE(tree().isExpanded(ids["A"]));
    }
    // What the tree shows is what a fresh load reads.
    makeController();
    load();
    EXPECT_EQ(shown(std::nullopt), c.roots);
    EXPECT_EQ(shown(ids["A"]), c.underA);
  }
}

TEST_F(TaskTreeControllerTest, GeneralMoveRefusesCyclesAndPlacesAboveInsideBelow) {
  struct Case {
    std::optional<std::string> parent;  // none: the top level
    std::size_t position;
    std::vector<std::string> roots;
    std::vector<std::string> underD;
  };
  // B dropped on D: above gives (none, 3), below (none, 4), inside (D, 0).
  const std::vector<Case> cases = {
      {std::nullopt, 3, {"A", "C", "B", "D"}, {"Z"}},
      {std::nullopt, 4, {"A", "C", "D", "B"}, {"Z"}},
      {"D", 0, {"A", "C", "D"}, {"B", "Z"}},
      {std::nullopt, 99, {"A", "C", "D", "B"}, {"Z"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    std::map<std::string, std::int64_t> ids;
    for (const char* title : {"A", "B", "C", "D"}) ids[title] = add(title);
    ids["Z"] = add("Z", ids["D"]);
    load();
    const std::optional<std::int64_t> parent = c.parent ? std::optional(ids[*c.parent]) : std::nullopt;
    EXPECT_TRUE(runTask(tree().moveTask(ids["B"], parent, c.position)));
    EXPECT_EQ(shown(std::nullopt), c.roots);
    EXPECT_EQ(shown(ids["D"]), c.underD);
    expectDense(std::nullopt);
    expectDense(ids["D"]);
  }

  const std::int64_t a = add("A2");
  const std::int64_t child = add("Child", a);
  const std::int64_t grandChild = add("GrandChild", child);
  load();
  for (std::int64_t target : {a, child, grandChild}) {
    EXPECT_FALSE(runTask(tree().moveTask(a, target, 0)));
  }
  EXPECT_EQ(tree().nodeById(grandChild)->task.parentId, child);
  EXPECT_FALSE(runTask(tree().moveTask(12345, std::nullopt, 0))) << "not loaded";
}

TEST_F(TaskTreeControllerTest, AFailingMoveWritesNothingAndReloadsTheStoredTree) {
  const std::int64_t a = add("A");
  add("B");
  add("C");
  const std::int64_t d = add("D");
  load();
  // The renumbering write of A fails, after the moved task's own write.
  sql().executeScript(
      "CREATE TRIGGER refuse AFTER UPDATE OF order_id ON tasks WHEN NEW.id = " + std::to_string(a) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_ANY_THROW(runTask(tree().moveTask(d, std::nullopt, 0)));
  EXPECT_EQ(stored(std::nullopt), (std::vector<std::string>{"A:0", "B:1", "C:2", "D:3"}))
      << "one transaction: the moved task's write went back too";
  ASSERT_TRUE(runMainLoopUntil([&] { return !tree().isLoading(); }));
  EXPECT_EQ(shown(std::nullopt), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(TaskTreeControllerTest, AReloadAskedForDuringALoadRunsWhenItEnds) {
  // Enough rows that a load yields to the loop at least once.
  sql().executeScript(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30000) "
      "INSERT INTO tasks (world_id, order_id, title, timestamp) "
      "SELECT lower(hex(randomblob(16))), x, 'T' || x, '2026-01-01T00:00:00.000000Z' FROM n;");
  int loadsSeen = 0;
  bool wasLoading = false;
  tree().signalChanged().connect([&] {
    if (tree().isLoading() && !wasLoading) ++loadsSeen;
    wasLoading = tree().isLoading();
  });
  bool done = false;
  spawn([&]() -> Task<void> {
    co_await tree().loadTree();
    done = true;
  });
  ASSERT_TRUE(tree().isLoading()) << "the load is expected to yield";
  const std::int64_t late = add("Late", std::nullopt, 0);
  runTask(tree().loadTree());  // returns at once
  ASSERT_TRUE(runMainLoopUntil([&] { return done && !tree().isLoading(); }, std::chrono::seconds(60)));
  EXPECT_NE(tree().nodeById(late), nullptr) << "the second request was not dropped";
  EXPECT_EQ(tree().roots().size(), 30001u);
  EXPECT_EQ(loadsSeen, 1) << "one loading phase, two reads";
}

TEST_F(TaskTreeControllerTest, AFailedLoadKeepsTheWholeOldTree) {
  const std::int64_t a = add("A");
  add("X", a);
  load();
  tree().toggleExpanded(a);
  const int told = notifications_;
  sql().executeScript("ALTER TABLE tasks RENAME TO tasks_away;");
  EXPECT_ANY_THROW(load());
  EXPECT_FALSE(tree().isLoading());
  EXPECT_TRUE(tree().isLoaded());
  EXPECT_GT(notifications_, told);
  EXPECT_EQ(shown(std::nullopt), std::vector<std::string>{"A"});
  EXPECT_EQ(shown(a), std::vector<std::string>{"X"});
  EXPECT_TRUE(tree().isExpanded(a));
  sql().executeScript("ALTER TABLE tasks_away RENAME TO tasks;");
}

TEST_F(TaskTreeControllerTest, ReloadKeepsExpansionByIdAndFallsBackToTheNearestSurvivingAncestor) {
  const std::int64_t a = add("A");
  const std::int64_t b = add("B");
  const std::int64_t x = add("X", a);
  const std::int64_t y = add("Y", x);
  add("Z", y);
  load();
  tree().toggleExpanded(x);
  selected_ = y;
  // Elsewhere: X moves under B, Y goes.
  db().updateTask(x, {.orderId = 0, .parentId = b});
  db().deleteTask(y);
  load();
  EXPECT_TRUE(tree().isExpanded(x)) << "followed by id to its new parent";
  EXPECT_EQ(selected_, x);
  EXPECT_TRUE(tree().isExpanded(b)) << "the survivor's ancestors open";

  db().deleteTask(b);
  load();
  EXPECT_EQ(selected_, std::nullopt) << "the whole branch went";
  EXPECT_EQ(restores_, 2);
}

// A large tree is read over several turns of the loop, while the old one
// stays on screen and takes clicks.
TEST_F(TaskTreeControllerTest, ARowOpenedOrSelectedWhileATreeIsReadStaysSoAfterTheRead) {
  sql().executeScript(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30000) "
      "INSERT INTO tasks (world_id, order_id, title, timestamp) "
      "SELECT lower(hex(randomblob(16))), x, 'T' || x, '2026-01-01T00:00:00.000000Z' FROM n;");
  const std::int64_t a = add("A", std::nullopt, 0);
  add("X", a);
  const std::int64_t gone = add("Gone", a);
  load();
  db().deleteTask(gone);  // elsewhere, before the read
  bool done = false;
  spawn([&]() -> Task<void> {
    co_await tree().loadTree();
    done = true;
  });
  ASSERT_TRUE(tree().isLoading()) << "the load is expected to yield";
  tree().toggleExpanded(a);
  selected_ = gone;  // still shown until the read ends
  ASSERT_TRUE(runMainLoopUntil([&] { return done && !tree().isLoading(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(tree().isExpanded(a));
  EXPECT_EQ(selected_, a) << "the selection moves to the nearest row left";
}

TEST_F(TaskTreeControllerTest, SavedStateComesBackAtTheFirstLoadOnly) {
  const std::int64_t a = add("A");
  const std::int64_t x = add("X", a);
  const std::int64_t y = add("Y", x);
  const std::int64_t b = add("B");
  const auto wid = [&](std::int64_t id) { return db().getTaskById(id)->worldId; };
  UiStateStore store(db());

  runTask(tree().persistUiState());
  tree().scheduleUiStateSave();
  EXPECT_EQ(db().getProperty(UiStateStore::kPropertyKey), std::nullopt) << "nothing before the first load";

  // The saved path ends in ids that no longer exist: the deepest one that
  // does is selected, its ancestors open.
  store.save({.expanded = {wid(b)}, .selectedPath = {wid(a), wid(x), "gone-1", "gone-2"}});
  load();
  EXPECT_EQ(selected_, x);
  EXPECT_TRUE(tree().isExpanded(a));
  EXPECT_TRUE(tree().isExpanded(b));
  EXPECT_FALSE(tree().isExpanded(x));

  // Saving with nothing selected writes the last path again.
  selected_ = y;
  tree().toggleExpanded(x);
  selected_ = std::nullopt;
  runTask(tree().persistUiState());
  TreeUiState saved = *store.load();
  EXPECT_EQ(saved.selectedPath, (std::vector<std::string>{wid(a), wid(x), wid(y)}));
  EXPECT_EQ(saved.expanded, (std::vector<std::string>{wid(a), wid(x), wid(b)})) << "in load order";
  EXPECT_EQ(nlohmann::ordered_json::parse(*db().getProperty(UiStateStore::kPropertyKey)).begin().key(), "version");

  // Later loads keep the live expansion, not the saved one.
  store.save({.expanded = {}, .selectedPath = {wid(b)}});
  tree().collapseAll();
  load();
  EXPECT_FALSE(tree().isExpanded(a));
  EXPECT_EQ(selected_, std::nullopt);

  // A new controller over an empty saved state restores nothing.
  db().setProperty(UiStateStore::kPropertyKey, R"({"version":1,"expanded":[],"selectedPath":[]})");
  makeController();
  restores_ = 0;
  load();
  EXPECT_EQ(restores_, 0);
  EXPECT_FALSE(tree().isExpanded(a));
}

TEST_F(TaskTreeControllerTest, RevealOpensEveryAncestorAndSavesTheState) {
  const std::int64_t a = add("A");
  const std::int64_t x = add("X", a);
  const std::int64_t y = add("Y", x);
  load();
  tree().revealNode(y);
  EXPECT_TRUE(tree().isExpanded(a));
  EXPECT_TRUE(tree().isExpanded(x));
  EXPECT_FALSE(tree().isExpanded(y));
  EXPECT_TRUE(db().getProperty(UiStateStore::kPropertyKey).has_value());
  tree().revealNode(999);  // not loaded: nothing
  tree().collapseAll();
  EXPECT_FALSE(tree().isExpanded(a));
  tree().expandAll();
  EXPECT_TRUE(tree().isExpanded(a));
  EXPECT_TRUE(tree().isExpanded(x));
  EXPECT_FALSE(tree().isExpanded(y)) << "a leaf has nothing to open";
}

// Writers that do not go through the outline (a sync, the agent server):
// the tree follows their commits, once per turn, touching only what changed.
// Reads of the store run one after another, so a title written last (the
// marker) is seen only after every earlier commit was answered.
TEST_F(TaskTreeControllerTest, FollowsCommitsOfOtherWritersRowByRow) {
  const std::int64_t a = add("A");
  const std::int64_t b = add("B");
  load();
  ASSERT_EQ(tree().reloadCount(), 1u);
  std::vector<TaskTreeChange> changes;
  tree().signalTreeChanged().connect([&](const TaskTreeChange& change) { changes.push_back(change); });
  int marks = 0;
  auto mark = [&] {
    const std::size_t seen = changes.size();
    db().updateTask(b, {.title = "mark " + std::to_string(++marks)});
    EXPECT_TRUE(runMainLoopUntil([&] { return changes.size() > seen; }));
  };

  // Two commits in one turn: one read, one row told.
  db().updateTask(a, {.title = "A renamed"});
  db().updateTask(a, {.title = "A again"});
  ASSERT_TRUE(runMainLoopUntil([&] { return !changes.empty(); }));
  mark();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].kind, TaskTreeChange::Kind::changed);
  EXPECT_EQ(changes[0].id, a);
  EXPECT_EQ(changes[1].id, b);
  EXPECT_EQ(shown(std::nullopt), (std::vector<std::string>{"A again", "mark 1"}));
  EXPECT_EQ(tree().reloadCount(), 1u);

  // Commits that change nothing the outline shows (a note, a property, the
  // outline's own edit already in the tree): nothing but the marker.
  db().updateTask(a, {.content = R"([{"insert":"a note\n"}])"});
  db().setProperty("some_key", "1");
  runTask(tree().updateTaskTitle(a, "A mine"));
  changes.clear();
  const int before = notifications_;
  mark();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].id, b);
  EXPECT_EQ(notifications_, before + 1);
  EXPECT_EQ(tree().reloadCount(), 1u);

  // A new row changes the shape: the tree is swapped, selection and expansion kept.
  const std::int64_t x = add("X", a);
  ASSERT_TRUE(runMainLoopUntil([&] { return tree().nodeById(x) != nullptr; }));
  EXPECT_EQ(tree().reloadCount(), 2u);
  tree().toggleExpanded(a);
  selected_ = x;
  add("C");
  ASSERT_TRUE(runMainLoopUntil([&] { return tree().reloadCount() == 3u; }));
  EXPECT_EQ(shown(std::nullopt), (std::vector<std::string>{"A mine", "mark 2", "C"}));
  EXPECT_EQ(shown(a), std::vector<std::string>{"X"});
  EXPECT_TRUE(tree().isExpanded(a));
  EXPECT_EQ(selected_, x);

  // A removed selected row gives way to its nearest surviving ancestor.
  restores_ = 0;
  db().deleteTask(x);
  ASSERT_TRUE(runMainLoopUntil([&] { return restores_ == 1; }));
  EXPECT_EQ(selected_, a);
  EXPECT_EQ(tree().nodeById(x), nullptr);
}

TEST_F(TaskTreeControllerTest, ADisposedControllerNoLongerFollowsTheStore) {
  const std::int64_t a = add("A");
  load();
  tree().dispose();
  db().updateTask(a, {.title = "later"});
  add("B");
  // A live controller beside it has followed both commits by now.
  TaskTreeController witness(db());
  runTask(witness.loadTree());
  db().updateTask(a, {.title = "seen"});
  ASSERT_TRUE(runMainLoopUntil([&] { return witness.findNode(a)->title == "seen"; }));
  EXPECT_EQ(shown(std::nullopt), std::vector<std::string>{"A"});
  EXPECT_EQ(tree().reloadCount(), 1u);
}

TEST_F(TaskTreeControllerTest, ACommitRightBeforeTheStoreClosesIsNotReadAfterIt) {
  // A note flushed as the window closes commits, and the store closes in the
  // same turn: the read that commit asked for comes after the close.
  const std::int64_t a = add("A");
  load();
  test::WarningCapture warnings;
  db().updateTask(a, {.title = "last"});
  db().close();
  runTask([]() -> Task<void> {
    co_await nextIdle();
    co_await nextIdle();
  }());
  EXPECT_EQ(warnings.messages(), std::vector<std::string>{});
  EXPECT_EQ(shown(std::nullopt), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace qiv
