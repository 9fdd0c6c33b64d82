// The vault export and import against the plain work they contain, in the
// same run and on the same machine:
//   export: the export of an outline of N notes against `cp -r` of the tree
//           it wrote;
//   import: the import of that tree into an empty file against inserting
//           the same rows (tasks and time records, with the history rows the
//           store keeps for them) with the store's own create calls in one
//           transaction.
//
//   bench_vault [note count]     (default 10000)
//
// Runs in a fresh HOME under the temporary directory. Prints ratios only
// (vault time / baseline time; the best of a few rounds each).
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/obsidian_export_service.h"
#include "data/services/vault/obsidian_import_service.h"
#include "vault/vault_outline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `task` on the default main context until it ends.
template <typename T>
T runOnLoop(std::function<qiv::Task<T>()> make) {
  std::optional<T> result;
  qiv::spawn([&]() -> qiv::Task<void> { result = co_await make(); });
  while (!result) g_main_context_iteration(nullptr, TRUE);
  return std::move(*result);
}

std::unique_ptr<QivDatabase> openStore(const fs::path& path) {
  auto db = QivDatabase::fromPath(path.string(), std::nullopt);
  if (!db->verifyAccess()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return db;
}

struct Row {
  std::int64_t parentIndex;  // -1 at the top
  std::int64_t orderId;
  std::string title;
  std::optional<std::string> content;
  std::vector<qiv::TimelineEntry> records;
};

// The rows an import of `db`'s tasks wrote, parents before children.
std::vector<Row> rowsOf(QivDatabase& db) {
  std::vector<Row> rows;
  std::function<void(std::optional<std::int64_t>, std::int64_t)> walk = [&](std::optional<std::int64_t> parent,
                                                                            std::int64_t parentIndex) {
    for (const qiv::TaskRow& task : parent ? db.getChildTasks(*parent) : db.getTopLevelTasks()) {
      rows.push_back({parentIndex, task.orderId, task.title, task.content, db.getTimelineForTask(task.id)});
      walk(task.id, static_cast<std::int64_t>(rows.size()) - 1);
    }
  };
  walk(std::nullopt, -1);
  return rows;
}

double insertRows(QivDatabase& db, const std::vector<Row>& rows) {
  const auto start = Clock::now();
  db.transaction([&] {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) {
      const std::int64_t id = db.createTask(
          {.orderId = row.orderId,
           .parentId = row.parentIndex < 0 ? std::nullopt : std::optional<std::int64_t>(ids[row.parentIndex]),
           .title = row.title,
           .worldId = qiv::generateUuidV4(),
           .content = row.content});
      ids.push_back(id);
      for (const qiv::TimelineEntry& record : row.records) {
        db.createTimeRecord(
            {.taskId = id, .startTime = record.startTime, .worldId = qiv::generateUuidV4(), .endTime = record.endTime});
      }
    }
  });
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path home = fs::temp_directory_path() / ("qiv-bench-vault-" + qiv::generateUuidV4());
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);

  auto source = openStore(home / "source.qiv");
  qiv::bench::fillVaultOutline(*source, count);

  double exportBest = 1e9, copyBest = 1e9, importBest = 1e9, insertBest = 1e9;
  std::int64_t notes = 0, imported = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path vault = home / ("vault-" + std::to_string(round));
    const fs::path copy = home / ("copy-" + std::to_string(round));
    auto start = Clock::now();
    qiv::ObsidianExportService exporter(*source);
    const qiv::ObsidianExportResult written =
        runOnLoop<qiv::ObsidianExportResult>([&] { return exporter.exportVault(vault.string()); });
    exportBest = std::min(exportBest, seconds(Clock::now() - start));
    if (!written.success) {
      std::fprintf(stderr, "export failed: %s\n", written.error.value_or("").c_str());
      return 1;
    }
    notes = written.notes;

    start = Clock::now();
    const std::string command = "cp -r '" + vault.string() + "' '" + copy.string() + "'";
    if (std::system(command.c_str()) != 0) return 1;
    copyBest = std::min(copyBest, seconds(Clock::now() - start));

    auto target = openStore(home / ("import-" + std::to_string(round) + ".qiv"));
    start = Clock::now();
    qiv::ObsidianImportService importer(*target, &qiv::generateUuidV4);
    const qiv::ObsidianImportResult read =
        runOnLoop<qiv::ObsidianImportResult>([&] { return importer.importVault(vault.string()); });
    importBest = std::min(importBest, seconds(Clock::now() - start));
    if (!read.success) {
      std::fprintf(stderr, "import failed: %s\n", read.error.value_or("").c_str());
      return 1;
    }
    imported = read.tasks;

    const std::vector<Row> rows = rowsOf(*target);
    auto plain = openStore(home / ("plain-" + std::to_string(round) + ".qiv"));
    insertBest = std::min(insertBest, insertRows(*plain, rows));
    fs::remove_all(copy);
  }
  std::printf("vault export of %lld notes / cp -r of the written tree: %.2fx (goal <= 3x)\n",
              static_cast<long long>(notes), exportBest / copyBest);
  std::printf("vault import of %lld tasks / store inserts of the same rows: %.2fx (goal <= 1.5x)\n",
              static_cast<long long>(imported), importBest / insertBest);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
