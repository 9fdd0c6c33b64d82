// What applying remote edits costs over writing the same rows by hand: one
// packet of 10,000 remote field changes (title, note, order and flags of
// 2,500 tasks, each newer than the local value) pulled, decrypted, decoded
// and applied with last-writer-wins, against plain prepared UPDATE (the
// task row) and INSERT (its history row) statements writing the same rows
// in one transaction of an encrypted file, in the same run. A second
// baseline does the work the file format makes any apply do: decode the
// packet, make the patch texts of the history, and write exactly the rows
// the apply wrote (history rows with world ids and patches, the task rows)
// with raw prepared statements in as many transactions as the apply used.
// Also the longest stall of the main loop while the packet is applied, seen
// by a 1 ms timer.
//
//   bench_sync_apply [change count]     (default 10000)
//
// Runs in a fresh HOME of its own. Prints ratios and the stall (the best
// of a few rounds for the ratio, the worst for the stall).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "core/async/task.h"
#include "core/utils/diff_utils.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_payload.h"
#include "remote_edits_packet.h"
#include "store_delta.h"
#include "support/loop_stall.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;
using qiv::bench::kRemoteFields;
using qiv::bench::remoteValueOf;
using qiv::bench::remoteWorldOf;

constexpr int kRounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

qiv::Task<void> pull(qiv::PacketIngest& ingest, qiv::PacketSource& source, std::int64_t& applied, bool& done) {
  applied = co_await ingest.pullFromSource(source);
  done = true;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The same rows written by hand: each change updates its task's column and
// inserts one history row, all in one transaction.
double plainWrites(const std::string& path, int tasks, int changes) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA key = 'bench password'", nullptr, nullptr, nullptr), db, "key");
  check(sqlite3_exec(db,
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, world_id TEXT UNIQUE, title TEXT, content TEXT, "
                     "order_id INTEGER, flags INTEGER, updated_at TEXT);"
                     "CREATE TABLE h(id INTEGER PRIMARY KEY, task_id INTEGER, field TEXT, old_value TEXT, "
                     "new_value TEXT, timestamp TEXT, remote INTEGER);"
                     "CREATE INDEX h_task_field ON h(task_id, field, timestamp);",
                     nullptr, nullptr, nullptr),
        db, "schema");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (int i = 0; i < tasks; ++i) {
    const std::string sql = "INSERT INTO t(world_id,title,content,order_id,flags) VALUES('" + remoteWorldOf(i) +
                            "','Task','',0,0)";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "seed");
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");

  const auto start = Clock::now();
  sqlite3_stmt* update[4];
  const char* columns[] = {"title", "content", "order_id", "flags"};
  for (int f = 0; f < 4; ++f) {
    const std::string sql = std::string("UPDATE t SET ") + columns[f] + "=?, updated_at=? WHERE world_id=?";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &update[f], nullptr), db, "prepare");
  }
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO h(task_id,field,old_value,new_value,timestamp,remote) "
                           "VALUES((SELECT id FROM t WHERE world_id=?),?,NULL,?,?,1)",
                           -1, &insert, nullptr),
        db, "prepare");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (int c = 0; c < changes; ++c) {
    const int task = c / 4 % tasks, field = c % 4;
    const std::string world = remoteWorldOf(task), value = remoteValueOf(task, field), time = "2030-01-01T00:00:00.000Z";
    sqlite3_stmt* u = update[field];
    sqlite3_bind_text(u, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(u, 2, time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(u, 3, world.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(u), db, "update");
    sqlite3_reset(u);
    sqlite3_bind_text(insert, 1, world.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, kRemoteFields[field], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, time.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double elapsed = seconds(Clock::now() - start);
  for (sqlite3_stmt* s : update) sqlite3_finalize(s);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return elapsed;
}

sqlite3* handleOf(QivDatabase& db) { return qiv::QivDatabaseInternals::connection(db).handle(); }

// What the apply wrote and in how many transactions, for the format's
// baseline to write again.
struct Written {
  qiv::bench::StoreDelta delta;
  int transactions = 0;
};

// One round: a fresh store holding the tasks, the packet pulled into it
// and applied. Answers the seconds it took; `longest` grows to the
// longest loop stall seen.
double applyOnce(const std::string& path, const qiv::SyncCrypto& crypto, const qiv::RemotePacket& remote, int tasks,
                 int changes, Clock::duration& longest, Written& written) {
  auto db = qiv::bench::remoteEditsStore(path, tasks);
  const qiv::bench::StoreSnapshot before = qiv::bench::StoreSnapshot::of(handleOf(*db));
  std::optional<qiv::bench::CommitCounter> commits(std::in_place, handleOf(*db));
  qiv::bench::OnePacketSource source(remote);
  qiv::PacketIngest ingest(*db, crypto, "bench-device");
  GMainContext* context = g_main_context_default();
  std::int64_t applied = 0;
  bool done = false;
  const auto start = Clock::now();
  qiv::bench::LoopStallMeter stall;
  qiv::Task<void> run = pull(ingest, source, applied, done);
  while (!done) g_main_context_iteration(context, TRUE);
  const double applying = seconds(Clock::now() - start);
  if (applied != changes) {
    std::fprintf(stderr, "applied %lld of %d changes\n", static_cast<long long>(applied), changes);
    std::exit(1);
  }
  longest = std::max(longest, stall.longest());
  written.transactions = commits->count();
  commits.reset();
  written.delta = qiv::bench::StoreDelta::between(before, qiv::bench::StoreSnapshot::of(handleOf(*db)));
  return applying;
}

// The work the format requires of that apply, with raw statements: decode
// the packet, make each title's and note's patch text from the value it
// replaces, and write the rows the apply wrote in as many transactions.
double formatWork(const std::string& path, const qiv::SyncCrypto& crypto, const qiv::RemotePacket& remote, int tasks,
                  const Written& written) {
  auto db = qiv::bench::remoteEditsStore(path, tasks);
  const auto start = Clock::now();
  const qiv::SyncPacket decoded = qiv::decodePacketPayload(crypto, remote.payload, "remote", 1);
  std::size_t patchBytes = 0;
  for (const qiv::SyncChange& change : decoded.changes) {
    if (change.field != "title" && change.field != "content") continue;
    const std::optional<std::string> old = change.field == "title" ? std::optional<std::string>("Task") : std::nullopt;
    if (const auto patch = qiv::DiffUtils::computeDiff(old, change.value.value_or(""))) patchBytes += patch->size();
  }
  written.delta.replay(handleOf(*db), written.transactions);
  const double elapsed = seconds(Clock::now() - start);
  if (patchBytes == 0) std::exit(1);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(4, std::atoi(argv[1])) : 10000;
  const int tasks = changes / 4;
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("qiv-bench-apply-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  qiv::SyncCrypto crypto;
  GMainContext* context = g_main_context_default();
  {
    qiv::Task<void> derive = crypto.deriveKey("bench password", "bench-user");
    while (!crypto.hasKeys()) g_main_context_iteration(context, TRUE);
  }
  const qiv::RemotePacket remote = qiv::bench::remoteEditsPacket(crypto, changes);

  // Best of a few rounds on each side, each on files of its own: the
  // machine is shared, and a sync of the file can take several times its
  // usual time.
  double applying = 1e9;
  double plain = 1e9;
  double format = 1e9;
  double decoding = 1e9;
  int transactions = 0;
  std::size_t rowsWritten = 0;
  Clock::duration longest{};
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = std::to_string(round);
    Written written;
    applying = std::min(applying, applyOnce((home / ("bench" + suffix + ".qiv")).string(), crypto, remote, tasks,
                                            changes, longest, written));
    transactions = written.transactions;
    rowsWritten = written.delta.rowCount();
    format = std::min(format, formatWork((home / ("format" + suffix + ".qiv")).string(), crypto, remote, tasks, written));
    plain = std::min(plain, plainWrites((home / ("plain" + suffix + ".db")).string(), tasks, changes));
    // The share of the apply that decrypting, inflating and parsing take
    // (on a worker thread during the apply), measured on its own.
    const auto start = Clock::now();
    const qiv::SyncPacket decoded = qiv::decodePacketPayload(crypto, remote.payload, "remote", 1);
    decoding = std::min(decoding, seconds(Clock::now() - start));
    if (decoded.changes.size() != static_cast<std::size_t>(changes)) std::exit(1);
  }
  std::printf("sync apply: %d remote field changes in one packet; best of %d rounds\n", changes, kRounds);
  std::printf("  pull + decode + apply / plain UPDATE+INSERT of the same rows: %.2fx (goal <= 2x)\n",
              applying / plain);
  std::printf("  pull + decode + apply / the format's work (decode, patches, the same %zu rows in the same %d"
              " transactions): %.2fx (goal <= 1.5x)\n",
              rowsWritten, transactions, applying / format);
  std::printf("  of which decoding the packet alone / plain: %.2fx\n", decoding / plain);
  std::printf("  longest main-loop stall during the applies, over all rounds: %.0f ms (goal <= 50 ms)\n",
              std::chrono::duration<double, std::milli>(longest).count());
  fs::remove_all(home);
  return 0;
}
