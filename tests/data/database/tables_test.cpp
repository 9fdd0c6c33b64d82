/*
 * Holds the database's tables, row records and companions to the on-disk format, working on a real
 * file that each test creates and removes. Tests write through the schema's table objects with
 * companions, in which a column can be absent or present, and read back records or raw SQL results
 * on the same database. Absent columns are left to the SQL defaults, while a record lacking a
 * required field is refused. SetUp must have opened the file before schema() or sql() is used,
 * since both go through db_.
 */
#include "data/database/tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/database/schema.h"

namespace qiv {
namespace {

// The schema as the engine keeps it in sqlite_master (which drops "IF NOT
// EXISTS" and the final ';'), copied from the file format's definition.
const std::vector<std::pair<std::string, std::string>> kExpectedSchema = {
    {"tasks",
     R"(CREATE TABLE "tasks" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "parent_id" INTEGER NULL, "world_id" TEXT NOT NULL DEFAULT '', "order_id" INTEGER NOT NULL DEFAULT 0, "title" TEXT NOT NULL DEFAULT '', "content" TEXT NULL, "flags" INTEGER NOT NULL DEFAULT 0, "timestamp" TEXT NOT NULL, "removed" INTEGER NOT NULL DEFAULT 0))"},
    {"timeline",
     R"(CREATE TABLE "timeline" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "task_id" INTEGER NOT NULL, "world_id" TEXT NOT NULL DEFAULT '', "start_time" TEXT NOT NULL, "end_time" TEXT NULL, "timestamp" TEXT NOT NULL, "removed" INTEGER NOT NULL DEFAULT 0))"},
    {"file",
     R"(CREATE TABLE "file" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "task_id" INTEGER NOT NULL, "world_id" TEXT NOT NULL DEFAULT '', "filename" TEXT NOT NULL DEFAULT '', "content" BLOB NULL, "content_hash" TEXT NOT NULL DEFAULT '', "order_id" INTEGER NOT NULL DEFAULT 0, "timestamp" TEXT NOT NULL, "removed" INTEGER NOT NULL DEFAULT 0))"},
    {"properties", R"(CREATE TABLE "properties" ("type" TEXT NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("type")))"},
    {"history_task",
     R"(CREATE TABLE "history_task" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "task_id" INTEGER NOT NULL, "world_id" TEXT NOT NULL DEFAULT '', "field" TEXT NOT NULL, "old_value" TEXT NULL, "new_value" TEXT NULL, "timestamp" TEXT NOT NULL, "is_remote" INTEGER NOT NULL DEFAULT 0))"},
    {"history_file",
     R"(CREATE TABLE "history_file" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "file_id" INTEGER NOT NULL, "world_id" TEXT NOT NULL DEFAULT '', "field" TEXT NOT NULL, "old_value" TEXT NULL, "new_value" TEXT NULL, "timestamp" TEXT NOT NULL, "is_remote" INTEGER NOT NULL DEFAULT 0))"},
    {"history_timeline",
     R"(CREATE TABLE "history_timeline" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "timeline_id" INTEGER NOT NULL, "world_id" TEXT NOT NULL DEFAULT '', "field" TEXT NOT NULL, "old_value" TEXT NULL, "new_value" TEXT NULL, "timestamp" TEXT NOT NULL, "is_remote" INTEGER NOT NULL DEFAULT 0))"},
    {"syncs",
     R"(CREATE TABLE "syncs" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "timestamp" TEXT NOT NULL, "status" INTEGER NOT NULL))"},
    {"sync_packets",
     R"(CREATE TABLE "sync_packets" ("origin_device_id" TEXT NOT NULL, "counter" INTEGER NOT NULL, "payload" BLOB NOT NULL, "stored_at" TEXT NOT NULL, "payload_hash" TEXT NOT NULL DEFAULT '', PRIMARY KEY ("origin_device_id", "counter")))"},
    {"sync_orphans",
     R"(CREATE TABLE "sync_orphans" ("entity_type" TEXT NOT NULL, "world_id" TEXT NOT NULL, "field" TEXT NOT NULL, "value" TEXT NULL, "timestamp" TEXT NOT NULL, "is_creation" INTEGER NOT NULL DEFAULT 0, "parent_world_id" TEXT NULL, "first_seen" TEXT NOT NULL, PRIMARY KEY ("entity_type", "world_id", "field")))"},
    {"sync_push_log",
     R"(CREATE TABLE "sync_push_log" ("counter" INTEGER NOT NULL, "task_history_id" INTEGER NOT NULL, PRIMARY KEY ("counter")))"},
    {"blob_fetches",
     R"(CREATE TABLE "blob_fetches" ("hash" TEXT NOT NULL, "received" BLOB NOT NULL, "total" INTEGER NULL, "updated_at" TEXT NOT NULL, PRIMARY KEY ("hash")))"},
    {"blob_fetch_slices",
     R"(CREATE TABLE "blob_fetch_slices" ("hash" TEXT NOT NULL, "byte_offset" INTEGER NOT NULL, "bytes" BLOB NOT NULL, PRIMARY KEY ("hash", "byte_offset")))"},
    {"sync_log_runs",
     R"(CREATE TABLE "sync_log_runs" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "started_at" TEXT NOT NULL, "finished_at" TEXT NULL, "trigger" TEXT NOT NULL, "remote" TEXT NULL, "device_id" TEXT NOT NULL DEFAULT '', "outcome" TEXT NOT NULL DEFAULT 'running', "error" TEXT NULL, "counts_json" TEXT NOT NULL DEFAULT '{}'))"},
    {"sync_log_events",
     R"(CREATE TABLE "sync_log_events" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "run_id" INTEGER NOT NULL, "seq" INTEGER NOT NULL, "at" TEXT NOT NULL, "level" INTEGER NOT NULL DEFAULT 0, "kind" TEXT NOT NULL, "direction" TEXT NOT NULL DEFAULT 'local', "origin_device" TEXT NULL, "counter" INTEGER NULL, "packet_hash" TEXT NULL, "entity_type" TEXT NULL, "world_id" TEXT NULL, "field" TEXT NULL, "remote_ts" TEXT NULL, "local_ts" TEXT NULL, "value_hash" TEXT NULL, "value_preview" TEXT NULL, "message" TEXT NULL, "detail_json" TEXT NULL))"},
    {"idx_tasks_world_id", "CREATE INDEX idx_tasks_world_id ON tasks (world_id)"},
    {"idx_tasks_parent_id", "CREATE INDEX idx_tasks_parent_id ON tasks (parent_id)"},
    {"idx_timeline_world_id", "CREATE INDEX idx_timeline_world_id ON timeline (world_id)"},
    {"idx_timeline_task_id", "CREATE INDEX idx_timeline_task_id ON timeline (task_id)"},
    {"idx_file_world_id", "CREATE INDEX idx_file_world_id ON file (world_id)"},
    {"idx_file_task_id", "CREATE INDEX idx_file_task_id ON file (task_id)"},
    {"idx_file_content_hash", "CREATE INDEX idx_file_content_hash ON file (content_hash)"},
    {"idx_history_task_lookup", "CREATE INDEX idx_history_task_lookup ON history_task (task_id, field, timestamp)"},
    {"idx_history_file_lookup", "CREATE INDEX idx_history_file_lookup ON history_file (file_id, field, timestamp)"},
    {"idx_history_timeline_lookup",
     "CREATE INDEX idx_history_timeline_lookup ON history_timeline (timeline_id, field, timestamp)"},
    {"idx_sync_log_runs_started", "CREATE INDEX idx_sync_log_runs_started ON sync_log_runs (started_at)"},
    {"idx_sync_log_events_run", "CREATE INDEX idx_sync_log_events_run ON sync_log_events (run_id, seq)"},
    {"idx_sync_log_events_world", "CREATE INDEX idx_sync_log_events_world ON sync_log_events (world_id)"},
};

class TablesTest : public ::testing::Test {
 protected:
  // The name joins the process id and the test name, so test processes running side by side do not
  // share a file. A fatal assertion here makes GoogleTest skip the test body, so no test runs on a
  // database that did not open.
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("qiv-tables-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".qiv");
    // A file left by an earlier run under the same name would bring old rows into the exact counts
    // below.
    std::filesystem::remove(path_);
    db_ = QivDatabase::fromPath(path_.string(), std::nullopt);
    ASSERT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
  }
  void TearDown() override {
    // db_ is the sole owner, so the reset destroys the database before its file is removed; the
    // other order would delete a file still in use.
    db_.reset();
    std::filesystem::remove(path_);
  }
  SqlConnection& sql() { return QivDatabaseInternals::connection(*db_); }
  QivSchema& schema() { return QivDatabaseInternals::schema(*db_); }

  std::filesystem::path path_;
  std::unique_ptr<QivDatabase> db_;
};

// Names and SQL text are compared as one ordered list, so an added, missing, reworded or moved
// entry fails. For the last check substr(13) cuts off "CREATE TABLE ", 13 characters with its
// space, to put the longer opening in its place.
TEST_F(TablesTest, ANewFileHoldsExactlyTheSchemaInCreationOrder) {
  // Ordering by rowid gives the order of creation. The filter drops the engine's own entries, such
  // as sqlite_sequence for AUTOINCREMENT and the automatic indexes behind text and compound
  // primary keys.
  Statement s = sql().prepare(
      "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::pair<std::string, std::string>> actual;
  while (s.step()) actual.emplace_back(s.text(0), s.text(1));
  EXPECT_EQ(actual, kExpectedSchema);
  EXPECT_EQ(*sql().queryInt64("PRAGMA user_version"), 15);
  EXPECT_EQ(db_->getProperty("version"), "0");
  // The statements the program issues carry the parts the engine drops.
  EXPECT_EQ(TaskRow::kTable.createStatement(),
            "CREATE TABLE IF NOT EXISTS " + kExpectedSchema[0].second.substr(13) + ";");
}

// A column left out of the companion must be left out of the INSERT too. Were it sent as NULL, the
// NOT NULL columns would be refused rather than take their defaults.
TEST_F(TablesTest, InsertOfOnlyRequiredColumnsGetsTheSqlDefaults) {
  const auto id = schema().tasks.insert(TasksCompanion{.timestamp = "2024-03-05T07:08:09.123456Z"});
  const TaskRow row = *schema().tasks.selectOne("WHERE id = ?", id);
  EXPECT_EQ(row, (TaskRow{id, std::nullopt, "", 0, "", std::nullopt, 0, "2024-03-05T07:08:09.123456Z", 0}));

  // outcome and countsJson have defaults that are neither empty nor zero, so reading them back
  // shows that the values came from the schema and not from blank fields.
  const auto run = schema().syncLogRuns.insert(SyncLogRunsCompanion{.startedAt = "s", .trigger = "relay"});
  const SyncLogRunRow runRow = *schema().syncLogRuns.selectOne("WHERE id = ?", run);
  EXPECT_EQ(runRow.deviceId, "");
  EXPECT_EQ(runRow.outcome, "running");
  EXPECT_EQ(runRow.countsJson, "{}");
  EXPECT_EQ(runRow.finishedAt, std::nullopt);
  // The JSON form keeps column order, null for no value, JSON text as a string.
  EXPECT_EQ(runRow.toJson().dump(),
            R"({"id":)" + std::to_string(run) +
                R"(,"startedAt":"s","finishedAt":null,"trigger":"relay","remote":null,"deviceId":"","outcome":"running","error":null,"countsJson":"{}"})");

  // The single integer key of sync_push_log is the engine's row number.
  EXPECT_EQ(schema().syncPushLog.insert(SyncPushLogCompanion{.taskHistoryId = 4}), 1);
}

// The ids are declared AUTOINCREMENT, for which SQLite remembers the highest id handed out.
// history_task refers to tasks by that number, so a reused id would tie an old task's history to a
// new one.
TEST_F(TablesTest, RowIdsAreNeverReused) {
  auto& tasks = schema().tasks;
  tasks.insert(TasksCompanion{.timestamp = "t"});
  const auto second = tasks.insert(TasksCompanion{.timestamp = "t"});
  // The row removed has to be the newest: without AUTOINCREMENT SQLite takes the largest id
  // present plus one, which would hand out this very number again.
  tasks.deleteWhere("id = ?", second);
  EXPECT_GT(tasks.insert(TasksCompanion{.timestamp = "t"}), second);
}

// The table objects refuse an incomplete record with InvalidDataError and name its fields in the
// record's spelling, startTime rather than start_time. When several are missing, the one message
// must name them all.
TEST_F(TablesTest, IntegrityCheckRefusesBadRecordsBeforeTheFile) {
  struct Case {
    const char* what;
    std::function<void()> write;
    std::vector<std::string> named;  // fields the error must name
  };
  auto& s = schema();
  const std::vector<Case> cases = {
      {"insert without required startTime",
       [&] { s.timeline.insert(TimelineCompanion{.taskId = 1, .timestamp = "t"}); },
       {"startTime is required"}},
      {"several missing on insert", [&] { s.syncLogEvents.insert(SyncLogEventsCompanion{.seq = 1}); },
       {"runId is required", "at is required", "kind is required"}},
      {"push log without taskHistoryId", [&] { s.syncPushLog.insert(SyncPushLogCompanion{.counter = 3}); },
       {"taskHistoryId is required"}},
  };
  for (const Case& c : cases) {
    // Only InvalidDataError is caught, so another exception type leaves the loop and fails the
    // test. A write that is accepted is recorded without stopping, and the remaining cases still
    // run.
    try {
      c.write();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const InvalidDataError& e) {
      for (const auto& n : c.named) EXPECT_NE(std::string(e.what()).find(n), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // A NOT NULL field has no null in its record type; the map-level rule still
  // refuses NULL for it, default or not, on update as on insert.
  ColumnMap nullTitle{{"title", SqlNull{}}};
  EXPECT_THROW(checkIntegrity(TaskRow::kTable, nullTitle, false, "r"), InvalidDataError);
  // An update may leave required columns absent.
  const auto id = s.tasks.insert(TasksCompanion{.timestamp = "t"});
  EXPECT_EQ(s.tasks.updateById(id, TasksCompanion{.title = "x"}), 1);
  // With no column present there is nothing to set, and the result is 0 although the row exists.
  EXPECT_EQ(s.tasks.updateById(id, TasksCompanion{}), 0);
  EXPECT_EQ(*sql().queryInt64("SELECT count(*) FROM tasks"), 1);
}

// A nullable column of a companion has three states: absent leaves the stored value alone, a
// present null overwrites it with NULL, and a present value replaces it. Mixing up the first two
// would wipe fields on a partial update.
TEST_F(TablesTest, AbsentAndPresentNullDifferForNullableColumns) {
  auto& tasks = schema().tasks;
  const auto id = tasks.insert(TasksCompanion{.parentId = 7, .content = "note", .timestamp = "t"});
  tasks.updateById(id, TasksCompanion{.title = "kept"});
  EXPECT_EQ(tasks.selectOne("WHERE id = ?", id)->content, "note");
  // Assigning std::nullopt makes both columns present with a null value, so they are cleared while
  // the absent title stays.
  tasks.updateById(id, TasksCompanion{.parentId = std::nullopt, .content = std::nullopt});
  const TaskRow row = *tasks.selectOne("WHERE id = ?", id);
  EXPECT_EQ(row.parentId, std::nullopt);
  EXPECT_EQ(row.content, std::nullopt);
  EXPECT_EQ(row.title, "kept");
  EXPECT_EQ(TasksCompanion{.content = std::nullopt}.toString(),
            "TasksCompanion(id: absent, parentId: absent, worldId: absent, orderId: absent, title: absent, "
            "content: Value(null), flags: absent, timestamp: absent, removed: absent)");
}

// Equality and hash must agree, since the set at the end finds duplicates by both. Blobs count by
// their bytes in each, while the text form gives only their length.
TEST_F(TablesTest, RecordsCompareByValueAndPrintBlobsAsByteCounts) {
  const FileEntry a{1, 2, "w", "f.png", Blob{1, 2, 3}, "h", 0, "t", 0};
  FileEntry b = a;
  b.content = Blob{1, 2, 3};  // a distinct byte array, same bytes
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  // A zero-length blob and a null one are different contents: a file that is empty against one
  // with no bytes stored.
  FileEntry empty = a, none = a;
  empty.content = Blob{};
  none.content = std::nullopt;
  EXPECT_NE(empty, none);
  EXPECT_EQ(a.toString(),
            "FileEntry(id: 1, taskId: 2, worldId: w, filename: f.png, content: <3 bytes>, contentHash: h, orderId: 0, "
            "timestamp: t, removed: 0)");
  EXPECT_EQ(a.toJson()["content"], nlohmann::ordered_json::parse("[1,2,3]"));
  EXPECT_EQ((Property{"version", "0"}).toString(), "Property(type: version, value: 0)");
  // a and b are equal, so the set keeps one of them; had the hash covered the buffer's address,
  // both could stay.
  std::unordered_set<FileEntry> set{a, b};
  EXPECT_EQ(set.size(), 1u);
}

// Columns are looked up by name with the prefix and a dot in front, so a joined row can hold a
// whole task beside other columns. With the prefix t, world_id is sought as t.world_id.
TEST_F(TablesTest, RowReaderFindsColumnsByPrefixAndRefusesNullInNotNull) {
  const auto parent = schema().tasks.insert(TasksCompanion{.title = "p", .timestamp = "t"});
  schema().tasks.insert(TasksCompanion{.parentId = parent, .title = "c", .timestamp = "t"});
  Statement s = sql().prepare(
      R"(SELECT c.id AS "t.id", c.parent_id AS "t.parent_id", c.world_id AS "t.world_id", c.order_id AS "t.order_id",
                c.title AS "t.title", c.content AS "t.content", c.flags AS "t.flags", c.timestamp AS "t.timestamp",
                c.removed AS "t.removed", p.title AS parent_title
         FROM tasks c JOIN tasks p ON p.id = c.parent_id)");
  ASSERT_TRUE(s.step());
  const TaskRow child = TaskRow::read(s, "t");
  EXPECT_EQ(child.title, "c");
  EXPECT_EQ(child.parentId, parent);
  EXPECT_THROW(TaskRow::read(s), InvalidDataError);  // no unprefixed columns

  // parent_id and content may be NULL but world_id may not, so that one column is what makes the
  // read fail.
  Statement broken = sql().prepare("SELECT 1 AS id, NULL AS parent_id, NULL AS world_id, 0 AS order_id, '' AS title, "
                                   "NULL AS content, 0 AS flags, 't' AS timestamp, 0 AS removed");
  ASSERT_TRUE(broken.step());
  EXPECT_THROW(TaskRow::read(broken), InvalidDataError);
}

// The first record is valid and the second lacks kind. The count of 0 afterwards shows that the
// valid one is not left behind when a later one is refused.
TEST_F(TablesTest, InsertAllWritesAllOrNothing) {
  const std::vector<SyncLogEventsCompanion> events = {
      {.runId = 1, .seq = 0, .at = "a", .kind = "k"},
      {.runId = 1, .seq = 1, .at = "a"},  // no kind
  };
  EXPECT_THROW(schema().syncLogEvents.insertAll(events), InvalidDataError);
  EXPECT_EQ(*sql().queryInt64("SELECT count(*) FROM sync_log_events"), 0);
  EXPECT_EQ(schema().syncLogEvents.insertAll(std::span(events).first(1)), 1u);
  const SyncLogEventRow row = schema().syncLogEvents.select().at(0);
  EXPECT_EQ(row.level, 0);
  EXPECT_EQ(row.direction, "local");
  EXPECT_EQ(row.counter, std::nullopt);
  EXPECT_EQ(row.detailJson, std::nullopt);
}

// Batched into multi-row statements: more rows than one statement's
// parameters hold, and runs of records whose present columns differ.
TEST_F(TablesTest, InsertAllKeepsOrderAndValuesAcrossBatches) {
  std::vector<SyncLogEventsCompanion> events;
  for (int i = 0; i < 130; ++i) {
    SyncLogEventsCompanion event{.runId = 1, .seq = i, .at = "a", .kind = "k" + std::to_string(i)};
    // Records 30 to 39, 70 to 79 and 110 to 119 also carry counter. The rows of one multi-row
    // INSERT share a column list, so a batch cannot run on across a change in the present columns.
    if (i % 40 >= 30) event.counter = std::optional<std::int64_t>(i);  // a different column set
    // The field is present but null, which gives 77 a column set unlike that of 76 and 78 and so a
    // run of a single record.
    if (i == 77) event.detailJson = std::optional<std::string>(std::nullopt);
    events.push_back(event);
  }
  EXPECT_EQ(schema().syncLogEvents.insertAll(events), 130u);
  const std::vector<SyncLogEventRow> rows = schema().syncLogEvents.select("ORDER BY id");
  ASSERT_EQ(rows.size(), 130u);
  for (int i = 0; i < 130; ++i) {
    const SyncLogEventRow& row = rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(row.seq, i);
    EXPECT_EQ(row.kind, "k" + std::to_string(i));
    // A row written with its neighbour's column list would show up here, for instance as a counter
    // on 29 or none on 30.
    EXPECT_EQ(row.counter, i % 40 >= 30 ? std::optional<std::int64_t>(i) : std::nullopt);
    EXPECT_EQ(row.direction, "local");
  }
}

// A plain insert of an existing key fails, while setProperty overwrites the value; the closing
// count shows that this leaves one row for the key.
TEST_F(TablesTest, ReplaceModeAndKeyViolation) {
  auto& props = schema().properties;
  props.insert(PropertiesCompanion{.type = "k", .value = "1"});
  // Both fields are present, so the refusal comes from the primary key in the engine, as SqlError
  // and not as InvalidDataError.
  EXPECT_THROW(props.insert(PropertiesCompanion{.type = "k", .value = "2"}), SqlError);
  db_->setProperty("k", "3");
  EXPECT_EQ(db_->getProperty("k"), "3");
  EXPECT_EQ(db_->getProperty("missing"), std::nullopt);
  EXPECT_EQ(*sql().queryInt64("SELECT count(*) FROM properties WHERE type = 'k'"), 1);
}

}  // namespace
}  // namespace qiv
