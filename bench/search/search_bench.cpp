// The search panel's cost over a bare LIKE query: the latency from a query
// to the listed results (the panel's search service: the store's search, paged,
// then the plain-text match and snippets) over a store of many notes of
// about 1 KB each, against one LIKE SELECT over the same file issued
// directly through the SQLCipher C API, in the same run.
//
//   bench_search [note count]     (default 100000)
//
// Queries: a word in 20 notes (the whole table is scanned), a two-word
// phrase in 20 notes, and a common word (the first 500 results end the
// search). Prints, per query, the median over the rounds as the ratio
// panel / bare, and the panel's median as a share of its 100 ms goal.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>

#include "core/async/task.h"
#include "data/database/qiv_database.h"
#include "data/services/task_search_service.h"
#include "search/search_notes.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 15;
constexpr double kGoalMs = 100;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename T>
T runLoop(qiv::Task<T> task) {
  std::optional<T> out;
  auto collect = [&](qiv::Task<T> t) -> qiv::Task<void> { out = co_await std::move(t); };
  qiv::Task<void> running = collect(std::move(task));
  for (int spins = 0; !out && spins < 10'000'000; ++spins) g_main_context_iteration(nullptr, TRUE);
  return std::move(*out);
}

std::size_t bareLike(sqlite3* db, const std::string& word) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, title, content FROM tasks WHERE removed = 0 AND (title LIKE ?1 OR content LIKE ?1) "
                     "LIMIT 500",
                     -1, &statement, nullptr);
  const std::string pattern = "%" + word + "%";
  sqlite3_bind_text(statement, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
  std::size_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows += sqlite3_column_bytes(statement, 2) > 0;
    (void)sqlite3_column_text(statement, 1);
  }
  sqlite3_finalize(statement);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  char home[] = "/tmp/qiv-bench-search-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  const std::string path = std::string(home) + "/search.qiv";

  struct Query {
    const char* label;
    std::string text;
    std::size_t expected;
  } queries[] = {
      {"rare word (full scan)", "zephyrine", 20},
      {"two-word phrase", "quartz lantern", 20},
      {"common word (first 500)", "budget", 500},
  };
  {
    auto db = QivDatabase::fromPath(path, std::nullopt);
    if (!db->verifyAccess()) return 1;
    qiv::bench::fillSearchNotes(*db, count);
  }
  // The store holds its file exclusively: its rounds first, then the bare
  // ones over the same file.
  std::vector<std::vector<double>> panel(std::size(queries)), bare(std::size(queries));
  std::vector<std::size_t> found(std::size(queries));
  {
    auto db = QivDatabase::fromPath(path, std::nullopt);
    if (!db->verifyAccess()) return 1;
    qiv::TaskSearchService search(*db);
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t q = 0; q < std::size(queries); ++q) {
        const auto a = Clock::now();
        found[q] = runLoop(search.findTasks(queries[q].text)).size();
        panel[q].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
    }
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t q = 0; q < std::size(queries); ++q) {
      const auto a = Clock::now();
      if (bareLike(raw, queries[q].text) != std::min<std::size_t>(queries[q].expected, 500)) {
        std::fprintf(stderr, "the bare query found another count for %s\n", queries[q].text.c_str());
        return 1;
      }
      bare[q].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
  }
  sqlite3_close(raw);

  std::printf("bench_search: %d notes of ~1 KB, median of %d rounds\n", count, kRounds);
  bool ok = true;
  for (std::size_t q = 0; q < std::size(queries); ++q) {
    ok = ok && found[q] == queries[q].expected;
    std::printf("  %-26s results %4zu  panel/bare %.2f  panel/goal(100 ms) %.2f\n", queries[q].label, found[q],
                median(panel[q]) / median(bare[q]), median(panel[q]) / kGoalMs);
  }
  std::filesystem::remove_all(home);
  return ok ? 0 : 1;
}
