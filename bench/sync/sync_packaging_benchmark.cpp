// What packaging local edits costs over bare compression and encryption:
// the changes of 10,000 edited tasks (history read -> coalesce -> current
// values -> compact JSON -> gzip -> AES-256-GCM) against zlib and
// AES-256-GCM alone on the same JSON bytes, in the same run. Also the key
// derivation (scrypt, then HKDF), which a process runs once, against the
// same baseline.
//
//   bench_sync_packaging [task count]     (default 10000)
//
// Runs in a fresh HOME of its own. Prints ratios only (best of a few rounds
// each).
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "core/async/task.h"
#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/sync/crypto_primitives.h"
#include "data/sync/sync_change_packager.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_payload.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
qiv::Task<void> collect(qiv::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// The value of a task that finishes without suspending (packaging does).
template <class T>
T now(qiv::Task<T> task) {
  std::optional<T> out;
  qiv::Task<void> done = collect(std::move(task), out);
  if (!out) {
    std::fprintf(stderr, "task suspended\n");
    std::exit(1);
  }
  return std::move(*out);
}

// A note of some 700 characters as the editor stores it (Delta JSON).
std::string noteFor(int i, int edit) {
  std::string text = "Meeting notes " + std::to_string(i) + " revision " + std::to_string(edit) + ": ";
  for (int line = 0; line < 10; ++line) {
    text += "item " + std::to_string(line) + " discussed with owner " + std::to_string((i * 7 + line) % 97) +
            ", follow up next week\\n";
  }
  return R"([{"insert":")" + text + R"("}])";
}

std::vector<std::uint8_t> zlibGzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("qiv-bench-sync-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const std::string path = (home / "bench.qiv").string();

  auto db = QivDatabase::fromPath(path, std::string("bench password"));
  if (!db->verifyAccess()) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), db->lastAccessFailureMessage().c_str());
    return 1;
  }
  std::vector<std::int64_t> ids;
  db->transaction([&] {
    for (int i = 0; i < count; ++i) {
      char world[40];
      std::snprintf(world, sizeof world, "%08x-0000-4000-8000-%012x", i, i);
      const std::optional<std::int64_t> parent =
          i % 10 == 0 ? std::nullopt : std::optional<std::int64_t>(ids[static_cast<std::size_t>((i - 1) / 10 * 10)]);
      ids.push_back(db->createTask({.orderId = i, .parentId = parent, .title = "Task " + std::to_string(i),
                                    .worldId = world, .content = noteFor(i, 0)}));
    }
  });
  // Package what was created first, as the first sync would, so that the
  // measured packet holds only the edits.
  qiv::HistoryService history(*db);
  qiv::HistoryWatermarks marks;
  for (const qiv::domain::HistoryEntry& entry : history.getLocalHistoryAfterIds({})) {
    using qiv::domain::HistoryEntityType;
    if (entry.entityType == HistoryEntityType::task) marks.taskHistoryId = std::max(marks.taskHistoryId, entry.id);
  }
  db->transaction([&] {
    for (int i = 0; i < count; ++i) {
      db->updateTask(ids[static_cast<std::size_t>(i)],
                     {.title = "Task " + std::to_string(i) + " (edited)", .content = noteFor(i, 1)});
    }
  });

  qiv::SyncCrypto crypto;
  const auto kdfStart = Clock::now();
  {
    qiv::Task<void> derive = crypto.deriveKey("bench password", "bench-user");
    GMainContext* context = g_main_context_default();
    while (!crypto.hasKeys()) g_main_context_iteration(context, TRUE);
  }
  const double kdf = seconds(Clock::now() - kdfStart);

  qiv::SyncChangePackager packager(*db);
  double packaging = 1e9;
  double encoding = 1e9;  // JSON, gzip and encryption of the packet alone
  std::string json;
  std::size_t changes = 0;
  std::size_t payloadBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    std::optional<qiv::SyncPacket> packet =
        now(packager.packageChanges(1, "bench-device", history.getLocalHistoryAfterIds(marks), qiv::SyncVector{}));
    const std::vector<std::uint8_t> payload = qiv::encodePacketPayload(crypto, *packet);
    packaging = std::min(packaging, seconds(Clock::now() - start));
    const auto encodeStart = Clock::now();
    const std::vector<std::uint8_t> again = qiv::encodePacketPayload(crypto, *packet);
    encoding = std::min(encoding, seconds(Clock::now() - encodeStart));
    json = packet->serialize();
    changes = packet->changes.size();
    payloadBytes = payload.size();
  }

  qiv::crypto::SecretKey key;
  const qiv::crypto::Bytes random = qiv::crypto::randomBytes(32);
  std::copy(random.begin(), random.end(), key.bytes.begin());
  double baseline = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const std::vector<std::uint8_t> gz = zlibGzip(json);
    const qiv::crypto::Bytes nonce = qiv::crypto::randomBytes(12);
    const qiv::crypto::Bytes sealed =
        qiv::crypto::aesGcmSeal(key, nonce, gz, qiv::crypto::bytesOf("bench-device:1"));
    baseline = std::min(baseline, seconds(Clock::now() - start));
    if (sealed.size() + 12 != payloadBytes) {
      std::fprintf(stderr, "baseline payload differs in size\n");
      return 1;
    }
  }

  std::printf("sync_packaging: %d edited tasks, %zu changes, %.1f MiB of JSON\n", count, changes,
              static_cast<double>(json.size()) / (1 << 20));
  std::printf("  packaging (history, coalesce, JSON, gzip, encrypt) / zlib + AES-GCM of the same JSON: %.2f"
              " (goal <= 1.5)\n",
              packaging / baseline);
  std::printf("    of which JSON, gzip, encrypt of the built packet / the same baseline: %.2f\n", encoding / baseline);
  std::printf("  key derivation (scrypt N=2^17 r=8 p=1, then HKDF; once per process) / that baseline: %.1f\n",
              kdf / baseline);
  db.reset();
  fs::remove_all(home);
  return 0;
}
