// The remote packet the apply benchmarks pull: `changes` field changes
// (title, note, order and flags of changes / 4 tasks, each newer than the
// local value) from device "remote", served once by a source of its own,
// and the store those tasks live in. Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "data/database/qiv_database.h"
#include "data/sync/packet_source.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_payload.h"

namespace qiv::bench {

inline std::string remoteWorldOf(int i) {
  char world[40];
  std::snprintf(world, sizeof world, "%08x-0000-4000-8000-%012x", i, i);
  return world;
}

inline const char* const kRemoteFields[] = {"title", "content", "orderId", "flags"};

inline std::string remoteValueOf(int task, int field) {
  switch (field) {
    case 0: return "Remote title " + std::to_string(task);
    case 1: return R"([{"insert":"Remote note )" + std::to_string(task) + R"(\n"}])";
    case 2: return std::to_string(task * 2);
    default: return std::to_string(task % 4);
  }
}

// The packet, sealed under `crypto`'s keys.
inline RemotePacket remoteEditsPacket(const SyncCrypto& crypto, int changes) {
  const int tasks = changes / 4;
  SyncPacket packet;
  packet.deviceId = "remote";
  packet.counter = 1;
  packet.timestamp = "2030-01-01T00:00:00.000Z";
  for (int c = 0; c < changes; ++c) {
    const int task = c / 4 % tasks, field = c % 4;
    packet.changes.push_back({"task", remoteWorldOf(task), kRemoteFields[field], remoteValueOf(task, field),
                              "2030-01-01T00:00:00.000Z", false, std::nullopt});
  }
  return RemotePacket{"remote", 1, encodePacketPayload(crypto, packet)};
}

// A new store at `path` holding the `tasks` tasks the packet edits.
inline std::unique_ptr<QivDatabase> remoteEditsStore(const std::string& path, int tasks) {
  auto db = QivDatabase::fromPath(path, std::string("bench password"));
  if (!db->verifyAccess()) {
    std::fprintf(stderr, "cannot create the store: %s\n", db->lastAccessFailureMessage().c_str());
    std::exit(1);
  }
  db->transaction([&] {
    for (int i = 0; i < tasks; ++i) db->createTask({.orderId = i, .title = "Task", .worldId = remoteWorldOf(i)});
  });
  return db;
}

// Serves one packet to a device that lacks it.
class OnePacketSource : public PacketSource {
 public:
  explicit OnePacketSource(RemotePacket packet) : packet_(std::move(packet)) {}
  std::string sourceName() const override { return "bench"; }
  Task<SyncVector> getVector() override { co_return SyncVector{{packet_.originDeviceId, packet_.counter}}; }
  Task<RemoteChanges> getChanges(SyncVector have, std::int64_t) override {
    RemoteChanges page;
    if (have.counterFor(packet_.originDeviceId) < packet_.counter) page.changes.push_back(packet_);
    co_return page;
  }
  Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(std::string, std::int64_t,
                                                                            std::int64_t) override {
    co_return std::nullopt;
  }
  Task<std::optional<BlobSlice>> getBlobSlice(std::string, std::int64_t, std::int64_t) override {
    co_return std::nullopt;
  }

 private:
  RemotePacket packet_;
};

}  // namespace qiv::bench
