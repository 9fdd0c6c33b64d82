// The time report's cost over the bare engine: a month's report (tree and
// CSV layouts) over every task of an outline, against one plain SELECT
// that sums the same clipped intervals on the same file, in the same run.
//
//   bench_report [task count] [record count]    (default 10000 200000)
//
// Records are spread evenly over two months, so the reported month holds
// about half of them. Prints ratios only (report time / SELECT time; the
// best of a few rounds each), and checks that both sides agree on the
// total. Reports of this many tasks read the records in one pass.
#include <glib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/services/time_report_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 5;
// 2024-05-01T00:00:00Z; the records run over May and June, the report
// covers June (in UTC, which the benchmark sets).
constexpr long long kFirstRecordEpoch = 1714521600;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Tasks through the store (every tenth one a root), records by one bulk
// statement in the store's own text form.
void populate(QivDatabase& store, int tasks, int records) {
  store.transaction([&] {
    for (int i = 0; i < tasks; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
      const std::optional<std::int64_t> parent =
          i % 10 == 0 ? std::nullopt : std::optional<std::int64_t>((i - 1) / 2 + 1);
      store.createTask({.orderId = i, .parentId = parent, .title = "Task number " + std::to_string(i), .worldId = id});
    }
  });
  // 61 days of seconds shared out over the records, each 20 minutes long.
  const std::string insert =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(records) +
      ") INSERT INTO timeline (task_id, world_id, start_time, end_time, timestamp, removed) SELECT "
      "(i % " + std::to_string(tasks) + ") + 1, 'w' || i, "
      "strftime('%Y-%m-%dT%H:%M:%S.000Z', " + std::to_string(kFirstRecordEpoch) + " + i * (61 * 86400 / " +
      std::to_string(records) + "), 'unixepoch'), "
      "strftime('%Y-%m-%dT%H:%M:%S.000Z', " + std::to_string(kFirstRecordEpoch) + " + i * (61 * 86400 / " +
      std::to_string(records) + ") + 1200, 'unixepoch'), '2024-07-01T00:00:00.000000Z', 0 FROM n";
  qiv::QivDatabaseInternals::connection(store).execute(insert);
}

std::unique_ptr<QivDatabase> openStore(const std::string& path) {
  auto store = QivDatabase::fromPath(path, std::nullopt);
  if (!store->verifyAccess()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return store;
}

// The baseline: one statement summing the intervals clipped to June.
double sumRaw(const std::string& path, double& seconds) {
  sqlite3* raw = nullptr;
  check(sqlite3_open(path.c_str(), &raw), raw, "open");
  const char* sql =
      "SELECT SUM((MIN(julianday(end_time), julianday('2024-07-01')) - MAX(julianday(start_time), "
      "julianday('2024-06-01'))) * 86400.0) FROM timeline WHERE removed = 0 AND start_time < '2024-07-01' "
      "AND end_time > '2024-06-01'";
  sqlite3_stmt* statement = nullptr;
  const Clock::time_point begin = Clock::now();
  check(sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr), raw, "prepare");
  check(sqlite3_step(statement), raw, "step");
  seconds = sqlite3_column_double(statement, 0);
  sqlite3_finalize(statement);
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  sqlite3_close(raw);
  return elapsed;
}

qiv::TimeReportResult runReport(QivDatabase& store, qiv::TimeReportFormat format, int tasks, double& elapsed) {
  qiv::TimeReportConfig config{.includeDescendants = true,
                               .from = qiv::LocalDateTime::date(2024, 6, 1),
                               .to = qiv::LocalDateTime::date(2024, 6, 30),
                               .format = format};
  for (int i = 0; i < tasks; i += 10) config.taskIds.push_back(i + 1);
  qiv::TimeReportService service(store);
  std::optional<qiv::TimeReportResult> result;
  const Clock::time_point begin = Clock::now();
  qiv::Task<void> run = [](qiv::TimeReportService& s, qiv::TimeReportConfig c,
                           std::optional<qiv::TimeReportResult>& out) -> qiv::Task<void> {
    out = co_await s.generate(std::move(c));
  }(service, std::move(config), result);
  while (!result) g_main_context_iteration(nullptr, TRUE);
  elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const int records = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200000;
  char dirTemplate[] = "/tmp/qiv-bench-report-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dirTemplate;
  setenv("HOME", dirTemplate, 1);
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string path = (dir / "report.qiv").string();
  std::unique_ptr<QivDatabase> store;
  openStore(path).swap(store);
  populate(*store, tasks, records);
  store.reset();  // the store keeps its file locked while open

  double bestRaw = 1e300, bestTree = 1e300, bestCsv = 1e300, rawSeconds = 0;
  qiv::TimeReportResult tree;
  for (int round = 0; round < kRounds; ++round) {
    bestRaw = std::min(bestRaw, sumRaw(path, rawSeconds));
    double elapsed = 0;
    store = openStore(path);
    tree = runReport(*store, qiv::TimeReportFormat::tree, tasks, elapsed);
    bestTree = std::min(bestTree, elapsed);
    runReport(*store, qiv::TimeReportFormat::csv, tasks, elapsed);
    bestCsv = std::min(bestCsv, elapsed);
    store.reset();
  }
  std::filesystem::remove_all(dir);

  const double reportSeconds = std::chrono::duration<double>(tree.total).count();
  if (std::abs(reportSeconds - rawSeconds) > 1.0) {
    std::fprintf(stderr, "totals differ: report %.0f s, SELECT %.0f s\n", reportSeconds, rawSeconds);
    return 1;
  }
  std::printf("bench_report: %d tasks, %d records, %d in the month; best of %d rounds, report time / SELECT time\n",
              tasks, records, tree.recordCount, kRounds);
  std::printf("  tree layout: %.2fx\n", bestTree / bestRaw);
  std::printf("  CSV layout: %.2fx\n", bestCsv / bestRaw);
  return 0;
}
