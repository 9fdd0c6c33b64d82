// The store's cost over the bare engine: creating tasks in one transaction
// and reading the outline back, each against raw SQLCipher C-API statements
// doing the same work on a file set up the same way, in the same run.
//
//   bench_store [task count]     (default 100000)
//
// Both sides write, per task, the tasks row and the same creation history
// rows createTask writes ("title", "parentId" for a child, "orderId",
// "flags", each stamped with QivDatabase::nowIso), and read the outline into
// the same records with the same statement. Prints ratios only (store time /
// raw time; the best of a few rounds each).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 3;
constexpr int kReadRounds = 10;  // per round: a read is short, so take the best of many

// The three vectors run in parallel: entry i of each describes task i. The workload is built once,
// before any clock starts, so both sides write identical rows and string formatting for titles and
// ids stays out of the times.
struct Workload {
  std::vector<std::string> worldIds;
  std::vector<std::string> titles;
  std::vector<std::optional<std::int64_t>> parentIndex;  // index of the parent task, none at the top
};

// The parent of task i is (i - 1) / 2 unless i is a multiple of ten: tasks 1 and 2 hang under 0,
// task 9 under 4, task 10 is a root and task 11 hangs under 5. A parent's index is below its
// child's, which lets the create functions look up the parent's row id in what they have inserted
// so far.
Workload makeWorkload(int count) {
  Workload w;
  for (int i = 0; i < count; ++i) {
    // The text takes 36 characters plus the terminator. Task 26 gives
    // 0000001a-0000-4000-8000-00000000001a, so ids are distinct within a run and the same from run
    // to run.
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
    w.worldIds.emplace_back(id);
    w.titles.push_back("Task number " + std::to_string(i));
    // Every tenth task is a root, the others hang under an earlier task.
    w.parentIndex.push_back(i % 10 == 0 ? std::nullopt : std::optional<std::int64_t>((i - 1) / 2));
  }
  return w;
}

// Takes the result of a step as well as of other calls, so DONE and ROW pass along with OK.
// Anything else ends the process, because a time taken over failed statements would mean nothing.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A file with the store's schema and its pragmas, opened bare.
sqlite3* openRaw(const std::string& path) {
  {
    // The store lives only in this block, so its handle is gone before the bare connection asks
    // for exclusive locking on the same file.
    auto db = QivDatabase::fromPath(path, std::nullopt);
    if (!db->verifyAccess()) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  // Without the create flag, a missing file is an error here instead of a new, empty database with
  // no schema. The caller owns the handle and closes it.
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  // Settings such as the locking mode, temp store and foreign keys belong to a connection, not to
  // the file, so what the store set on its own handle does not carry over.
  check(sqlite3_exec(db,
                     "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = DELETE; PRAGMA temp_store = MEMORY; "
                     "PRAGMA foreign_keys = ON",
                     nullptr, nullptr, nullptr),
        db, "pragmas");
  return db;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Leaves in `ids` the row id of task i at position i, replacing whatever an earlier call left
// there.
double createWithStore(QivDatabase& db, const Workload& w, std::vector<std::int64_t>& ids) {
  ids.clear();
  const auto start = Clock::now();
  db.transaction([&] {
    for (std::size_t i = 0; i < w.titles.size(); ++i) {
      std::optional<std::int64_t> parent;
      // The workload holds an index, but the table needs the row id the database gave that parent.
      if (w.parentIndex[i]) parent = ids[static_cast<std::size_t>(*w.parentIndex[i])];
      ids.push_back(db.createTask(QivDatabase::NewTask{.orderId = static_cast<std::int64_t>(i),
                                                       .parentId = parent,
                                                       .title = w.titles[i],
                                                       .worldId = w.worldIds[i]}));
    }
  });
  return seconds(Clock::now() - start);
}

// The bare counterpart of createWithStore. Preparing the statements and committing both fall
// inside the measured time. A root costs four inserts and a child five, each with its own nowIso
// call, so ten tasks make 4 + 9 * 5 = 49 rows.
double createRaw(sqlite3* db, const Workload& w, std::vector<std::int64_t>& ids) {
  ids.clear();
  const auto start = Clock::now();
  // IMMEDIATE takes the write lock at the start, not at the first insert.
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* task = nullptr;
  sqlite3_stmt* history = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO tasks (parent_id, world_id, order_id, title, content, flags, timestamp, "
                           "removed) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                           -1, &task, nullptr),
        db, "prepare task");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO history_task (task_id, world_id, field, old_value, new_value, timestamp, "
                           "is_remote) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &history, nullptr),
        db, "prepare history");
  auto addHistory = [&](std::int64_t id, const std::string& worldId, const char* field, const std::string& value) {
    const std::string stamp = QivDatabase::nowIso();
    sqlite3_bind_int64(history, 1, id);
    sqlite3_bind_text(history, 2, worldId.data(), static_cast<int>(worldId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(history, 3, field, -1, SQLITE_TRANSIENT);
    // A creation has no earlier value, so old_value is NULL.
    sqlite3_bind_null(history, 4);
    sqlite3_bind_text(history, 5, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(history, 6, stamp.data(), static_cast<int>(stamp.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(history, 7, 0);
    check(sqlite3_step(history), db, "history");
    // A stepped statement must be reset before it can be bound again. Clearing the bindings as
    // well keeps a value from one row out of the next.
    sqlite3_reset(history);
    sqlite3_clear_bindings(history);
  };
  for (std::size_t i = 0; i < w.titles.size(); ++i) {
    const std::string stamp = QivDatabase::nowIso();
    std::optional<std::int64_t> parent;
    if (w.parentIndex[i]) parent = ids[static_cast<std::size_t>(*w.parentIndex[i])];
    if (parent) {
      sqlite3_bind_int64(task, 1, *parent);
    } else {
      sqlite3_bind_null(task, 1);
    }
    sqlite3_bind_text(task, 2, w.worldIds[i].data(), static_cast<int>(w.worldIds[i].size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(task, 3, static_cast<std::int64_t>(i));
    sqlite3_bind_text(task, 4, w.titles[i].data(), static_cast<int>(w.titles[i].size()), SQLITE_TRANSIENT);
    sqlite3_bind_null(task, 5);
    sqlite3_bind_int64(task, 6, 0);
    sqlite3_bind_text(task, 7, stamp.data(), static_cast<int>(stamp.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(task), db, "task");
    sqlite3_reset(task);
    sqlite3_clear_bindings(task);
    // Must be read before addHistory runs, since its inserts would change the connection's last
    // row id.
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    ids.push_back(id);
    addHistory(id, w.worldIds[i], "title", w.titles[i]);
    if (parent) addHistory(id, w.worldIds[i], "parentId", std::to_string(*parent));
    addHistory(id, w.worldIds[i], "orderId", std::to_string(i));
    addHistory(id, w.worldIds[i], "flags", "0");
  }
  sqlite3_finalize(task);
  sqlite3_finalize(history);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  return seconds(Clock::now() - start);
}

double outlineWithStore(QivDatabase& db, std::size_t expected) {
  const auto start = Clock::now();
  const std::vector<QivDatabase::TaskOutlineRow> rows = db.getTaskOutline();
  // The time is taken before the count is compared, so neither the check nor freeing the rows is
  // measured.
  const double t = seconds(Clock::now() - start);
  if (rows.size() != expected) {
    std::fprintf(stderr, "store outline has %zu rows, expected %zu\n", rows.size(), expected);
    std::exit(1);
  }
  return t;
}

double outlineRaw(sqlite3* db, std::size_t expected) {
  const auto start = Clock::now();
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, parent_id, title, flags, world_id, order_id FROM tasks WHERE removed = 0 ORDER BY "
                           "order_id ASC, "
                           "id ASC",
                           -1, &select, nullptr),
        db, "prepare outline");
  std::vector<QivDatabase::TaskOutlineRow> rows;
  // An error ends this loop just as the last row does; the row count compared below then catches a
  // result cut short.
  while (sqlite3_step(select) == SQLITE_ROW) {
    QivDatabase::TaskOutlineRow row;
    row.id = sqlite3_column_int64(select, 0);
    // Reading NULL as an integer yields 0, which would turn a root into a child of task 0.
    if (sqlite3_column_type(select, 1) != SQLITE_NULL) row.parentId = sqlite3_column_int64(select, 1);
    // The column's pointer is good only until the next step, so the text is copied into the row.
    row.title.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                     static_cast<std::size_t>(sqlite3_column_bytes(select, 2)));
    row.flags = sqlite3_column_int64(select, 3);
    row.worldId.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 4)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select, 4)));
    row.orderId = sqlite3_column_int64(select, 5);
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(select);
  const double t = seconds(Clock::now() - start);
  if (rows.size() != expected) {
    std::fprintf(stderr, "raw outline has %zu rows, expected %zu\n", rows.size(), expected);
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number parses as 0 and is raised to 1, so at least one task is written and
  // the ratios have real times behind them.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  char dirTemplate[] = "/tmp/qiv-bench-store-XXXXXX";
  // mkdtemp writes the final name over the X's, which is why the template is a writable array and
  // `dir` is built only afterwards.
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dirTemplate;
  const Workload work = makeWorkload(count);
  const std::size_t n = static_cast<std::size_t>(count);

  // Starts above any real time, so the first measurement replaces it.
  double bestStoreCreate = 1e300, bestRawCreate = 1e300, bestStoreRead = 1e300, bestRawRead = 1e300;
  std::vector<std::int64_t> ids;
  for (int round = 0; round < kRounds; ++round) {
    // Fresh files in each round mean that creation begins with empty tables every time.
    const std::string storePath = (dir / ("store-" + std::to_string(round) + ".qiv")).string();
    const std::string rawPath = (dir / ("raw-" + std::to_string(round) + ".qiv")).string();
    {
      sqlite3* raw = openRaw(rawPath);
      bestRawCreate = std::min(bestRawCreate, createRaw(raw, work, ids));
      // Reads go through the connection that has just written the rows, on both sides alike. Over
      // all rounds the best is taken from 3 * 10 = 30 reads.
      for (int r = 0; r < kReadRounds; ++r) bestRawRead = std::min(bestRawRead, outlineRaw(raw, n));
      sqlite3_close(raw);
    }
    {
      auto store = QivDatabase::fromPath(storePath, std::nullopt);
      if (!store->verifyAccess()) {
        std::fprintf(stderr, "cannot create %s\n", storePath.c_str());
        return 1;
      }
      bestStoreCreate = std::min(bestStoreCreate, createWithStore(*store, work, ids));
      for (int r = 0; r < kReadRounds; ++r) bestStoreRead = std::min(bestStoreRead, outlineWithStore(*store, n));
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("bench_store: %d tasks, best of %d rounds, store time / raw SQLCipher time\n", count, kRounds);
  // With best times of 0.50 s for the store and 0.40 s for the raw side, this prints 1.25x: a
  // quarter more time than the bare engine.
  std::printf("  createTask (row + creation history) in one transaction: %.2fx\n", bestStoreCreate / bestRawCreate);
  std::printf("  getTaskOutline: %.2fx\n", bestStoreRead / bestRawRead);
  return 0;
}
