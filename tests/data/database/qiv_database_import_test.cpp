#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

std::set<std::string> titles(QivDatabase& db) {
  std::set<std::string> out;
  for (const TaskRow& row : db.getAllTasks()) out.insert(row.title);
  return out;
}

// An import cut short in two parts, with another writer's task between
// them, and then whatever someone did before the discard: what was made or
// changed since stays, with the imported tasks above it; the rest of the
// import goes, history and time records with it.
TEST(UnfinishedImport, TheDiscardTakesOnlyTheImportsOwnUntouchedRows) {
  struct Ids {
    std::int64_t before, other, a, a1, a1a, b, b1;
  };
  struct Case {
    const char* what;
    std::function<void(QivDatabase&, const Ids&)> meanwhile;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing", [](QivDatabase&, const Ids&) {}, {"before", "other"}},
      {"a child added deep inside",
       [](QivDatabase& db, const Ids& ids) {
         db.createTask({.orderId = 9, .parentId = ids.a1, .title = "mine", .worldId = generateUuidV4()});
       },
       {"before", "other", "A", "A1", "mine"}},
      {"an imported note edited",
       [](QivDatabase& db, const Ids& ids) { db.updateTask(ids.a1a, {.content = std::string("<p>edited</p>")}); },
       {"before", "other", "A", "A1", "A1a"}},
      {"a time record of one's own",
       [](QivDatabase& db, const Ids& ids) {
         db.createTimeRecord({.taskId = ids.b1, .startTime = "2024-01-01T08:00:00.000Z", .worldId = generateUuidV4(),
                              .endTime = "2024-01-01T09:00:00.000Z"});
       },
       {"before", "other", "B", "B1"}},
      {"an attachment", [](QivDatabase& db, const Ids& ids) {
         db.createAttachment({.content = {1, 2}, .filename = "a.png", .orderId = 0, .taskId = ids.b, .worldId = generateUuidV4()});
       },
       {"before", "other", "B"}},
      {"a task of one's own moved in",
       [](QivDatabase& db, const Ids& ids) { db.updateTask(ids.before, {.parentId = ids.a}); }, {"before", "other", "A"}},
      {"an imported task moved out",
       [](QivDatabase& db, const Ids& ids) { db.updateTask(ids.a1, {.parentId = ids.other}); },
       {"before", "other", "A1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempStore store;
    QivDatabase& db = store.db();
    Ids ids{};
    auto task = [&db](const std::string& title, std::optional<std::int64_t> parent) {
      return db.createTask({.orderId = 0, .parentId = parent, .title = title, .worldId = generateUuidV4()});
    };
    ids.before = task("before", std::nullopt);
    db.beginTaskImport();
    db.writeImportPart([&] {
      ids.a = task("A", std::nullopt);
      ids.a1 = task("A1", ids.a);
      ids.a1a = task("A1a", ids.a1);
      db.createTimeRecord({.taskId = ids.a1, .startTime = "2024-01-02T08:00:00.000Z", .worldId = generateUuidV4(),
                           .endTime = "2024-01-02T09:00:00.000Z"});
      return false;
    });
    ids.other = task("other", std::nullopt);
    db.writeImportPart([&] {
      ids.b = task("B", std::nullopt);
      ids.b1 = task("B1", ids.b);
      return false;
    });
    c.meanwhile(db, ids);

    db.discardUnfinishedImport();
    EXPECT_EQ(titles(db), c.left);
    EXPECT_EQ(db.getProperty("pending_import"), std::nullopt);
    EXPECT_EQ(store.sql().queryInt64(
                  "SELECT (SELECT count(*) FROM history_task WHERE task_id NOT IN (SELECT id FROM tasks)) + "
                  "(SELECT count(*) FROM timeline WHERE task_id NOT IN (SELECT id FROM tasks)) + "
                  "(SELECT count(*) FROM history_timeline WHERE timeline_id NOT IN (SELECT id FROM timeline)) + "
                  "(SELECT count(*) FROM tasks WHERE parent_id IS NOT NULL AND parent_id NOT IN (SELECT id FROM tasks))"),
              0);
    const bool recordKept = c.left.contains("A1");
    EXPECT_EQ(db.getTimelineForTask(ids.a1).size(), recordKept ? 1u : 0u);
  }
}

// A part that ends the import drops the marker with its rows: the import is
// kept, and a later discard has nothing to take.
TEST(UnfinishedImport, AFinishedImportLeavesNothingToDiscard) {
  test::TempStore store;
  QivDatabase& db = store.db();
  db.beginTaskImport();
  db.writeImportPart([&] {
    db.createTask({.orderId = 0, .title = "A", .worldId = generateUuidV4()});
    return false;
  });
  EXPECT_TRUE(db.getProperty("pending_import"));
  db.writeImportPart([&] {
    db.createTask({.orderId = 1, .title = "B", .worldId = generateUuidV4()});
    return true;
  });
  EXPECT_EQ(db.getProperty("pending_import"), std::nullopt);
  EXPECT_EQ(db.discardUnfinishedImport(), 0);
  EXPECT_EQ(titles(db), (std::set<std::string>{"A", "B"}));
}

// A discard the store refuses at opening (here a trigger; a full disk in
// life) leaves the file open with the import's rows and marker in it, says
// why, and runs at the next opening that allows it. A marker of an older
// version names the import's top-level tasks only, and takes their subtrees.
TEST(UnfinishedImport, ADiscardRefusedAtOpeningLeavesTheFileOpenAndRunsLater) {
  struct Case {
    const char* what;
    const char* marker;  // with ID standing for the imported task's id
  };
  for (const Case& c : {Case{"by rows", R"({"historyTask": 1, "historyTimeline": 1, "rows": {"tasks": [[ID, ID]], "historyTask": [[1, 99]]}})"},
                        Case{"by roots", R"({"historyTask": 1, "historyTimeline": 1, "roots": [ID]})"}}) {
    SCOPED_TRACE(c.what);
    test::TempStore store;
    const std::string path = store.path().string();
    const std::int64_t own = store.db().createTask({.orderId = 0, .title = "own", .worldId = generateUuidV4()});
    const std::int64_t imported =
        store.db().createTask({.orderId = 1, .title = "imported", .worldId = generateUuidV4()});
    store.db().createTask({.orderId = 0, .parentId = imported, .title = "inside", .worldId = generateUuidV4()});
    std::string marker = c.marker;
    marker.replace(marker.find("ID"), 2, std::to_string(imported));
    if (const auto second = marker.find("ID"); second != std::string::npos) {
      marker.replace(second, 2, std::to_string(imported + 1));
    }
    store.db().setProperty("pending_import", marker);
    store.sql().executeScript(
        "CREATE TRIGGER refuse BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    store.db().close();

    {
      auto reopened = QivDatabase::fromPath(path, std::nullopt);
      ASSERT_TRUE(reopened->verifyAccess()) << reopened->lastAccessFailureMessage();
      const std::optional<std::string> left = reopened->unfinishedImportLeft();
      ASSERT_TRUE(left);
      EXPECT_NE(left->find("refused by the test"), std::string::npos) << *left;
      EXPECT_TRUE(reopened->getProperty("pending_import"));
      EXPECT_EQ(titles(*reopened), (std::set<std::string>{"own", "imported", "inside"}));
      QivDatabaseInternals::connection(*reopened).executeScript("DROP TRIGGER refuse");
      reopened->close();
    }
    auto again = QivDatabase::fromPath(path, std::nullopt);
    ASSERT_TRUE(again->verifyAccess());
    EXPECT_EQ(again->unfinishedImportLeft(), std::nullopt);
    EXPECT_EQ(again->getProperty("pending_import"), std::nullopt);
    EXPECT_EQ(titles(*again), std::set<std::string>{"own"});
    EXPECT_TRUE(again->getTaskById(own));
    again->close();
  }
}

}  // namespace
}  // namespace qiv
