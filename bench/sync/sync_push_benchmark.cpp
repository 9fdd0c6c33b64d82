// What sending local edits costs over the bare work it cannot avoid:
// 10,000 edited tasks packaged into this device's next packet (history
// read, coalesce, current values, JSON, gzip, AES-GCM, the transaction that
// stores packet and watermarks) and pushed to a relay, against zlib and
// AES-GCM of the same JSON bytes plus the same HTTP upload of opaque bytes
// of the payload's length to the same relay, in the same run.
//
//   bench_sync_push [task count]     (default 10000)
//
// The relay is the test stand-in (python, loopback only, started here and
// stopped at the end; it also ends by itself when its stdin closes). Runs
// in a fresh HOME of its own. Prints ratios only (best of a few rounds).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include "data/sync/outgoing_packets.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "data/sync/sync_payload.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv::QivDatabase;

constexpr int kRounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
qiv::Task<void> collect(qiv::Task<T> task, std::optional<T>& out, bool& failed) {
  try {
    out.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    failed = true;
  }
}

// Turns the main loop until `task` ends (at most two minutes).
template <class T>
T run(qiv::Task<T> task) {
  std::optional<T> out;
  bool failed = false;
  qiv::Task<void> done = collect(std::move(task), out, failed);
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!out && !failed && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  if (!out) {
    std::fprintf(stderr, "did not finish\n");
    std::exit(1);
  }
  return std::move(*out);
}

qiv::Task<int> unit(qiv::Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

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

// The relay stand-in on a free loopback port.
struct Relay {
  GPid pid = 0;
  int in = -1, out = -1;
  std::string url;

  Relay() {
    const gchar* argv[] = {"/usr/bin/python3", QIV_SOURCE_DIR "/tests/support/relay_stand_in.py", nullptr};
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, &in, &out, nullptr, nullptr)) {
      return;
    }
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n' && line.size() < 100) line += c;
    if (line.rfind("PORT ", 0) == 0) url = "http://127.0.0.1:" + line.substr(5);
  }
  ~Relay() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) g_usleep(20000);
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      g_spawn_close_pid(pid);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("qiv-bench-push-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  Relay relay;
  if (relay.url.empty()) {
    std::fprintf(stderr, "the relay stand-in did not start\n");
    return 1;
  }
  qiv::SyncConfig config{.enabled = true, .serverUrl = relay.url, .username = "bench-user",
                         .password = "relay login", .deviceId = "bench-device", .deviceName = "bench"};
  qiv::SyncApiClient client(config);
  run(unit(client.registerAccount()));
  run(unit(client.login()));

  qiv::SyncCrypto crypto;
  {
    qiv::Task<void> derive = crypto.deriveKey("bench password", "bench-user");
    while (!crypto.hasKeys()) g_main_context_iteration(nullptr, TRUE);
  }

  double measured = 1e9;
  double baseline = 1e9;
  double packagingOnly = 1e9;
  std::size_t changes = 0, jsonBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = (home / ("bench-" + std::to_string(round) + ".qiv")).string();
    auto db = QivDatabase::fromPath(path, std::string("bench password"));
    if (!db->verifyAccess()) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      return 1;
    }
    qiv::HistoryService history(*db);
    qiv::SyncJournal journal(*db);
    const std::string device = "bench-device-" + std::to_string(round);
    qiv::OutgoingPackets outgoing(*db, crypto, history, &journal, device);
    std::vector<std::int64_t> ids;
    db->transaction([&] {
      for (int i = 0; i < count; ++i) {
        char world[40];
        std::snprintf(world, sizeof world, "%08x-0000-4000-8000-%012x", i, round);
        ids.push_back(db->createTask({.orderId = i, .title = "Task " + std::to_string(i), .worldId = world,
                                      .content = noteFor(i, 0)}));
      }
    });
    // The creation goes first, as a first sync would send it; the measured
    // packet holds only the edits.
    run(outgoing.packageLocalChanges());
    db->transaction([&] {
      for (int i = 0; i < count; ++i) {
        db->updateTask(ids[static_cast<std::size_t>(i)],
                       {.title = "Task " + std::to_string(i) + " (edited)", .content = noteFor(i, 1)});
      }
    });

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

    const qiv::SyncPacketRow stored = db->getSyncPacketsAbove(device, 1, 1).front();
    const std::string json = qiv::decodePacketPayload(crypto, stored.payload, device, 2).serialize();
    jsonBytes = json.size();

    qiv::crypto::SecretKey key;
    const qiv::crypto::Bytes random = qiv::crypto::randomBytes(32);
    std::copy(random.begin(), random.end(), key.bytes.begin());
    const auto baseStart = Clock::now();
    const std::vector<std::uint8_t> gz = zlibGzip(json);
    const qiv::crypto::Bytes nonce = qiv::crypto::randomBytes(12);
    qiv::crypto::Bytes sealed = qiv::crypto::aesGcmSeal(key, nonce, gz, qiv::crypto::bytesOf("opaque:1"));
    sealed.insert(sealed.begin(), nonce.begin(), nonce.end());
    run(client.uploadPacket({}, 1, "opaque-" + std::to_string(round), std::move(sealed)));
    baseline = std::min(baseline, seconds(Clock::now() - baseStart));
    db.reset();
  }

  std::printf("sync_push: %d edited tasks, %zu changes, %.1f MiB of JSON, one packet\n", count, changes,
              static_cast<double>(jsonBytes) / (1 << 20));
  std::printf("  package + store + push / zlib + AES-GCM of the same JSON + the same upload of opaque bytes: %.2f"
              " (goal <= 1.5)\n",
              measured / baseline);
  std::printf("    of which packaging (history, coalesce, JSON, gzip, encrypt, store, journal) / that baseline: %.2f\n",
              packagingOnly / baseline);
  fs::remove_all(home);
  return 0;
}
