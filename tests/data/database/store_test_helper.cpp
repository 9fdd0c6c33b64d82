// Helper process for the store tests:
//   store_test_helper crash <path> <password>
//     commits 100 properties, then writes rows in one open transaction,
//     printing "committed" and later "inside" on standard output, and waits
//     inside the transaction to be killed.
//   store_test_helper upgrade-hang <path> <password>
//     opens an older file and, once the attachment hash back-fill of its
//     upgrade has done 100 rows, prints "inside" and waits inside the
//     upgrade's transaction to be killed.
//   store_test_helper attach-hang <path> <password>
//     creates a task and attaches 48 MiB to it; once 8 MiB of the
//     attachment's pages are in the database file, prints "inside" and
//     waits in the middle of that write to be killed.
//   store_test_helper open <path>
//     opens a plain file and prints the verifyAccess outcome (used with a
//     plain sqlite3 preloaded, to check the refusal).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/database/migration.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"

namespace {

// A file system layer over the default one that counts the bytes written
// into main database files and, past a threshold, stops the writer inside
// that very write: a kill in the middle of storing a value, wherever the
// engine's page cache chose to spill it.
sqlite3_vfs* g_real = nullptr;
sqlite3_int64 g_pauseAfter = -1;
sqlite3_int64 g_writtenToMain = 0;

struct WatchedFile {
  sqlite3_file base;
  bool main;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

WatchedFile* watched(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f); }

int watchedWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  WatchedFile* file = watched(f);
  if (file->main && g_pauseAfter >= 0) {
    g_writtenToMain += amount;
    if (g_writtenToMain > g_pauseAfter) {
      std::printf("inside\n");
      std::fflush(stdout);
      for (;;) ::pause();
    }
  }
  return file->real()->pMethods->xWrite(file->real(), data, amount, offset);
}

const sqlite3_io_methods kWatchedMethods = {
    1,
    [](sqlite3_file* f) { return watched(f)->real()->pMethods->xClose(watched(f)->real()); },
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      return watched(f)->real()->pMethods->xRead(watched(f)->real(), data, amount, offset);
    },
    watchedWrite,
    [](sqlite3_file* f, sqlite3_int64 size) { return watched(f)->real()->pMethods->xTruncate(watched(f)->real(), size); },
    [](sqlite3_file* f, int flags) { return watched(f)->real()->pMethods->xSync(watched(f)->real(), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) {
      return watched(f)->real()->pMethods->xFileSize(watched(f)->real(), size);
    },
    [](sqlite3_file* f, int lock) { return watched(f)->real()->pMethods->xLock(watched(f)->real(), lock); },
    [](sqlite3_file* f, int lock) { return watched(f)->real()->pMethods->xUnlock(watched(f)->real(), lock); },
    [](sqlite3_file* f, int* out) {
      return watched(f)->real()->pMethods->xCheckReservedLock(watched(f)->real(), out);
    },
    [](sqlite3_file* f, int op, void* arg) {
      return watched(f)->real()->pMethods->xFileControl(watched(f)->real(), op, arg);
    },
    [](sqlite3_file* f) { return watched(f)->real()->pMethods->xSectorSize(watched(f)->real()); },
    [](sqlite3_file* f) { return watched(f)->real()->pMethods->xDeviceCharacteristics(watched(f)->real()); },
};

int watchedOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  WatchedFile* file = watched(f);
  file->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, file->real(), flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  file->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  file->base.pMethods = &kWatchedMethods;
  return SQLITE_OK;
}

void installWriteWatch() {
  static sqlite3_vfs vfs;
  g_real = sqlite3_vfs_find(nullptr);
  vfs = *g_real;
  vfs.zName = "watched";
  vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + g_real->szOsFile;
  vfs.xOpen = watchedOpen;
  sqlite3_vfs_register(&vfs, 1);
}

}  // namespace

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
  if (mode == "attach-hang" && argc >= 4) {
    installWriteWatch();
    auto db = qiv::QivDatabase::fromPath(argv[2], std::string(argv[3]));
    if (!db->verifyAccess()) return 3;
    const std::int64_t task = db->createTask({.orderId = 0, .title = "with a large file", .worldId = "w-task"});
    std::vector<std::uint8_t> bytes(48u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    g_pauseAfter = 8 << 20;
    db->createAttachment({.content = std::move(bytes), .filename = "large.bin", .taskId = task, .worldId = "w-file"});
    std::printf("written\n");
    return 0;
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
