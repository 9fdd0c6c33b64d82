// What the packaging and push benchmarks share: a fresh HOME, an encrypted
// store holding 10,000 tasks whose titles and notes were then edited, the
// sync keys, a main-loop driver for the engine's tasks, and the baseline's
// bare work (zlib gzip and AES-256-GCM of the same JSON bytes).
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "core/async/task.h"
#include "support/fresh_home.h"
#include "data/database/qiv_database.h"
#include "data/sync/crypto_primitives.h"
#include "data/sync/sync_crypto.h"

namespace qiv::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

namespace detail {

template <class T>
Task<void> collect(Task<T> task, std::optional<T>& out, bool& failed) {
  try {
    out.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    failed = true;
  }
}

inline Task<int> unit(Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

}  // namespace detail

// Turns the main loop until `task` ends (at most two minutes); a failure or
// a time-out ends the benchmark.
template <class T>
T run(Task<T> task) {
  std::optional<T> out;
  bool failed = false;
  Task<void> done = detail::collect(std::move(task), out, failed);
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!out && !failed && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  if (!out) {
    std::fprintf(stderr, "did not finish\n");
    std::exit(1);
  }
  return std::move(*out);
}

inline void run(Task<void> task) { run(detail::unit(std::move(task))); }

// A note of some 700 characters as the editor stores it (Delta JSON).
inline std::string noteFor(int i, int edit) {
  std::string text = "Meeting notes " + std::to_string(i) + " revision " + std::to_string(edit) + ": ";
  for (int line = 0; line < 10; ++line) {
    text += "item " + std::to_string(line) + " discussed with owner " + std::to_string((i * 7 + line) % 97) +
            ", follow up next week\\n";
  }
  return R"([{"insert":")" + text + R"("}])";
}

// A new encrypted store at `path`; ends the benchmark when it cannot be made.
inline std::unique_ptr<QivDatabase> openStore(const std::string& path) {
  auto db = QivDatabase::fromPath(path, std::string("bench password"));
  if (!db->verifyAccess()) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), db->lastAccessFailureMessage().c_str());
    std::exit(1);
  }
  return db;
}

// `count` tasks in groups of ten (a top-level task and nine children), each
// with a title and a note, world ids tagged with `tag`. `sent` runs after
// the creation, for what a first sync would have carried away already;
// then every title and note is edited once, so the history past that point
// holds two edits per task. Answers the task ids.
inline std::vector<std::int64_t> seedEditedTasks(QivDatabase& db, int count, int tag,
                                                 const std::function<void()>& sent) {
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(count));
  db.transaction([&] {
    for (int i = 0; i < count; ++i) {
      char world[40];
      std::snprintf(world, sizeof world, "%08x-0000-4000-8000-%012x", i, tag);
      const std::optional<std::int64_t> parent =
          i % 10 == 0 ? std::nullopt : std::optional<std::int64_t>(ids[static_cast<std::size_t>(i / 10 * 10)]);
      ids.push_back(db.createTask({.orderId = i, .parentId = parent, .title = "Task " + std::to_string(i),
                                   .worldId = world, .content = noteFor(i, 0)}));
    }
  });
  sent();
  db.transaction([&] {
    for (int i = 0; i < count; ++i) {
      db.updateTask(ids[static_cast<std::size_t>(i)],
                    {.title = "Task " + std::to_string(i) + " (edited)", .content = noteFor(i, 1)});
    }
  });
  return ids;
}

// Derives the sync keys as a process does once (on a worker thread, the
// main loop turning meanwhile).
inline void deriveKeys(SyncCrypto& crypto) {
  Task<void> derive = crypto.deriveKey("bench password", "bench-user");
  while (!crypto.hasKeys()) g_main_context_iteration(nullptr, TRUE);
}

inline crypto::SecretKey randomKey() {
  crypto::SecretKey key;
  const crypto::Bytes random = crypto::randomBytes(32);
  std::copy(random.begin(), random.end(), key.bytes.begin());
  return key;
}

// The baseline's bare work: gzip (level 6, window 15+16, memLevel 8) and
// AES-256-GCM under `key`; answers nonce | ciphertext | tag, the payload's
// layout.
inline std::vector<std::uint8_t> gzipAndSeal(const std::string& json, const crypto::SecretKey& key,
                                             const std::string& aad) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> gz(deflateBound(&stream, json.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
  stream.avail_in = static_cast<uInt>(json.size());
  stream.next_out = gz.data();
  stream.avail_out = static_cast<uInt>(gz.size());
  deflate(&stream, Z_FINISH);
  gz.resize(stream.total_out);
  deflateEnd(&stream);

  const crypto::Bytes nonce = crypto::randomBytes(12);
  crypto::Bytes sealed = crypto::aesGcmSeal(key, nonce, gz, crypto::bytesOf(aad));
  sealed.insert(sealed.begin(), nonce.begin(), nonce.end());
  return sealed;
}

}  // namespace qiv::bench
