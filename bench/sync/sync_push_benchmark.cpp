// What sending local edits costs over the bare work it cannot avoid:
// 10,000 edited tasks packaged into this device's next packet (history
// read, coalesce, current values, JSON, gzip, AES-GCM, the transaction that
// stores packet and watermarks, the journal) and pushed to a relay, against
// zlib and AES-GCM of the same JSON bytes plus the same HTTP upload of
// opaque bytes of the payload's length to the same relay, in the same run.
// A second baseline does the work the file format makes any push do: read
// the history written since the last packet, gzip and seal the same JSON,
// write exactly the rows the push wrote (packet row, journal rows, push log,
// watermarks) with raw prepared statements in as many transactions, and
// the same upload.
//
//   bench_sync_push [task count]     (default 10000)
//
// The relay is the test stand-in (python, loopback only, started here and
// stopped at the end; it also ends by itself when its stdin closes). Runs
// in a fresh HOME of its own. Prints ratios only (best of a few rounds).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/database/qiv_database_internal.h"
#include "data/services/history_service.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"
#include "store_delta.h"
#include "sync_bench_setup.h"
#include "sync/relay_stand_in.h"

namespace {

using namespace qiv::bench;

constexpr int kRounds = 3;

sqlite3* handleOf(qiv::QivDatabase& db) { return qiv::QivDatabaseInternals::connection(db).handle(); }

// The largest id of each history table: what a packet made after this
// point has to read.
std::map<std::string, sqlite3_int64> historyMarks(sqlite3* db) {
  std::map<std::string, sqlite3_int64> marks;
  for (const char* table : {"history_task", "history_file", "history_timeline"}) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT coalesce(max(id), 0) FROM ") + table;
    checkSql(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "history mark");
    checkSql(sqlite3_step(statement), db, "history mark");
    marks[table] = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  return marks;
}

// Reads every column of the history rows past `marks`, as a push must.
std::size_t readHistorySince(sqlite3* db, const std::map<std::string, sqlite3_int64>& marks) {
  std::size_t bytes = 0;
  for (const auto& [table, mark] : marks) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT * FROM " + table + " WHERE id > ? ORDER BY id";
    checkSql(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "history read");
    sqlite3_bind_int64(statement, 1, mark);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        sqlite3_column_text(statement, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
      }
    }
    sqlite3_finalize(statement);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  FreshHome home("qiv-bench-push");

  RelayStandIn relay;
  if (relay.url.empty()) {
    std::fprintf(stderr, "the relay stand-in did not start\n");
    return 1;
  }
  qiv::SyncConfig config{.enabled = true, .serverUrl = relay.url, .username = "bench-user",
                         .password = "relay login", .deviceId = "bench-device", .deviceName = "bench"};
  qiv::SyncApiClient client(config);
  run(client.registerAccount());
  run(client.login());

  qiv::SyncCrypto crypto;
  deriveKeys(crypto);

  double measured = 1e9;
  double baseline = 1e9;
  double format = 1e9;
  double packagingOnly = 1e9;
  int transactions = 0;
  std::size_t rowsWritten = 0;
  std::size_t changes = 0, jsonBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto db = openStore(home.file("bench-" + std::to_string(round) + ".qiv"));
    qiv::HistoryService history(*db);
    qiv::SyncJournal journal(*db);
    const std::string device = "bench-device-" + std::to_string(round);
    qiv::OutgoingPackets outgoing(*db, crypto, history, &journal, device);
    // The creation goes first, as a first sync would send it; the measured
    // packet holds only the edits.
    std::map<std::string, sqlite3_int64> marks;
    seedEditedTasks(*db, count, round, [&] {
      run(outgoing.packageLocalChanges());
      marks = historyMarks(handleOf(*db));
    });
    // The format's baseline starts from a store in the same state.
    auto formatDb = openStore(home.file("format-" + std::to_string(round) + ".qiv"));
    {
      qiv::HistoryService formatHistory(*formatDb);
      qiv::SyncJournal formatJournal(*formatDb);
      qiv::OutgoingPackets formatOutgoing(*formatDb, crypto, formatHistory, &formatJournal, device);
      seedEditedTasks(*formatDb, count, round, [&] { run(formatOutgoing.packageLocalChanges()); });
    }

    const StoreSnapshot before = StoreSnapshot::of(handleOf(*db));
    std::optional<CommitCounter> commits(std::in_place, handleOf(*db));
    qiv::SyncVector relayHolds{{device, 1}};
    const auto start = Clock::now();
    std::vector<qiv::SyncChange> sink;
    changes = static_cast<std::size_t>(run(outgoing.packageLocalChanges(&sink)));
    packagingOnly = std::min(packagingOnly, seconds(Clock::now() - start));
    const std::int64_t uploaded = run(outgoing.pushToRelay(client, relayHolds));
    measured = std::min(measured, seconds(Clock::now() - start));
    if (uploaded != 1) {
      std::fprintf(stderr, "expected one upload, got %lld\n", static_cast<long long>(uploaded));
      return 1;
    }
    transactions = commits->count();
    commits.reset();
    const StoreDelta written = StoreDelta::between(before, StoreSnapshot::of(handleOf(*db)));
    rowsWritten = written.rowCount();

    const qiv::SyncPacketRow stored = db->getSyncPacketsAbove(device, 1, 1).front();
    const std::string json = qiv::decodePacketPayload(crypto, stored.payload, device, 2).serialize();
    jsonBytes = json.size();

    const qiv::crypto::SecretKey key = randomKey();
    const auto baseStart = Clock::now();
    std::vector<std::uint8_t> sealed = gzipAndSeal(json, key, "opaque:1");
    run(client.uploadPacket({}, 1, "opaque-" + std::to_string(round), std::move(sealed)));
    baseline = std::min(baseline, seconds(Clock::now() - baseStart));

    const auto formatStart = Clock::now();
    if (readHistorySince(handleOf(*formatDb), marks) == 0) return 1;
    std::vector<std::uint8_t> formatSealed = gzipAndSeal(json, key, "opaque:2");
    written.replay(handleOf(*formatDb), transactions);
    run(client.uploadPacket({}, 1, "format-" + std::to_string(round), std::move(formatSealed)));
    format = std::min(format, seconds(Clock::now() - formatStart));
  }

  std::printf("sync_push: %d edited tasks, %zu changes, %.1f MiB of JSON, one packet\n", count, changes,
              static_cast<double>(jsonBytes) / (1 << 20));
  std::printf("  package + store + push / zlib + AES-GCM of the same JSON + the same upload of opaque bytes: %.2f"
              " (goal <= 1.5)\n",
              measured / baseline);
  std::printf("  package + store + push / the format's work (history read, gzip + AES-GCM, the same %zu rows in"
              " the same %d transactions, the upload): %.2f (goal <= 1.5)\n",
              rowsWritten, transactions, measured / format);
  std::printf("    of which packaging (history, coalesce, JSON, gzip, encrypt, store, journal) / that baseline: %.2f\n",
              packagingOnly / baseline);
  return 0;
}
