#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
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

}  // namespace
}  // namespace qiv
