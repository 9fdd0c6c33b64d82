// Helper process for the store tests:
//   store_test_helper crash <path> <password>
//     commits 100 properties, then writes rows in one open transaction,
//     printing "committed" and later "inside" on standard output, and waits
//     inside the transaction to be killed.
//   store_test_helper upgrade-hang <path> <password>
//     opens an older file and, once the attachment hash back-fill of its
//     upgrade has done 100 rows, prints "inside" and waits inside the
//     upgrade's transaction to be killed.
//   store_test_helper open <path>
//     opens a plain file and prints the verifyAccess outcome (used with a
//     plain sqlite3 preloaded, to check the refusal).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "data/database/migration.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "open") {
    auto db = qiv::QivDatabase::fromPath(argv[2], std::nullopt);
    const bool ok = db->verifyAccess();
    std::printf("%s %d %s\n", ok ? "ok" : "refused", static_cast<int>(db->lastAccessFailure()),
                db->lastAccessFailureMessage().c_str());
    return 0;
  }
  if (mode == "upgrade-hang" && argc >= 4) {
    qiv::maintenance::setBackfillHookForTesting([](std::string_view backfill, std::int64_t done) {
      if (backfill != "file" || done < 100) return;
      std::printf("inside\n");
      std::fflush(stdout);
      for (;;) ::pause();
    });
    auto db = qiv::QivDatabase::fromPath(argv[2], std::string(argv[3]));
    return db->verifyAccess() ? 0 : 3;
  }
  if (mode != "crash" || argc < 4) return 2;
  auto db = qiv::QivDatabase::fromPath(argv[2], std::string(argv[3]));
  if (!db->verifyAccess()) return 3;
  db->transaction([&] {
    for (int i = 0; i < 100; ++i) db->setProperty("committed_" + std::to_string(i), std::to_string(i));
  });
  std::printf("committed\n");
  std::fflush(stdout);
  auto& sql = qiv::QivDatabaseInternals::connection(*db);
  const std::string big(1000, 'x');
  db->transaction([&] {
    // Far more than the page cache holds, so pages spill into the file
    // while the transaction is open.
    for (int i = 0; i < 8000; ++i) {
      sql.execute("INSERT INTO properties (type, value) VALUES (?, ?)", "open_" + std::to_string(i), big);
      if (i == 4000) {
        std::printf("inside\n");
        std::fflush(stdout);
      }
    }
    std::printf("waiting\n");
    std::fflush(stdout);
    for (;;) ::pause();
  });
  return 0;
}
