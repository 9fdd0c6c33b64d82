// What packaging local edits costs over bare compression and encryption:
// the changes of 10,000 edited tasks (history read -> coalesce -> current
// values -> compact JSON -> gzip -> AES-256-GCM) against zlib and
// AES-256-GCM alone on the same JSON bytes, in the same run. Also the key
// derivation (scrypt, then HKDF), which a process runs once, against the
// same baseline.
//
// The packet's deflate is spread over the machine's cores (blocks of a
// large text, as pigz does); the baseline is one zlib pass. Run it under
// `taskset -c 0` for the figure on one core.
//
//   bench_sync_packaging [task count]     (default 10000)
//
// Runs in a fresh HOME of its own. Prints ratios only (best of a few rounds
// each).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sync_bench_setup.h"
#include "data/services/history_service.h"
#include "data/sync/sync_change_packager.h"
#include "data/sync/sync_payload.h"

namespace {

using namespace qiv::bench;

constexpr int kRounds = 10;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  FreshHome home("qiv-bench-sync");
  auto db = openStore(home.file("bench.qiv"));

  // What was created counts as sent, as after a first sync, so that the
  // measured packet holds only the edits.
  qiv::HistoryService history(*db);
  qiv::HistoryWatermarks marks;
  seedEditedTasks(*db, count, 0, [&] {
    for (const qiv::domain::HistoryEntry& entry : history.getLocalHistoryAfterIds({})) {
      if (entry.entityType == qiv::domain::HistoryEntityType::task) {
        marks.taskHistoryId = std::max(marks.taskHistoryId, entry.id);
      }
    }
  });

  qiv::SyncCrypto crypto;
  const auto kdfStart = Clock::now();
  deriveKeys(crypto);
  const double kdf = seconds(Clock::now() - kdfStart);

  // Each round measures both sides one after the other, so that a burst of
  // load on a shared machine meets both alike.
  qiv::SyncChangePackager packager(*db);
  const qiv::crypto::SecretKey key = randomKey();
  double packaging = 1e9;
  double encoding = 1e9;  // JSON, gzip and encryption of the packet alone
  double baseline = 1e9;
  std::string json;
  std::size_t changes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    std::optional<qiv::SyncPacket> packet =
        run(packager.packageChanges(1, "bench-device",
                                    history.getLocalHistoryAfterIds(marks, qiv::HistoryValues::presence),
                                    qiv::SyncVector{}));
    const std::vector<std::uint8_t> payload = qiv::encodePacketPayload(crypto, *packet);
    packaging = std::min(packaging, seconds(Clock::now() - start));
    const auto encodeStart = Clock::now();
    const std::vector<std::uint8_t> again = qiv::encodePacketPayload(crypto, *packet);
    encoding = std::min(encoding, seconds(Clock::now() - encodeStart));
    json = packet->serialize();
    changes = packet->changes.size();

    const auto baseStart = Clock::now();
    const std::vector<std::uint8_t> sealed = gzipAndSeal(json, key, "bench-device:1");
    baseline = std::min(baseline, seconds(Clock::now() - baseStart));
    // Both sides carry the same bytes; the packet's blocks cost a few bytes
    // each over one pass.
    if (qiv::decodePacketPayload(crypto, payload, "bench-device", 1) != *packet ||
        payload.size() > sealed.size() + sealed.size() / 100) {
      std::fprintf(stderr, "the packet's payload does not hold what the baseline sealed\n");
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
  return 0;
}
