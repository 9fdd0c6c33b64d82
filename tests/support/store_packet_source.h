// A packet source over another device's store: serves its stored packets
// beyond the asker's vector as a relay would, a page at a time. For tests
// that move packets between two stores without a relay. Main loop only;
// borrows the store. Header-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "data/database/qiv_database.h"
#include "data/sync/packet_source.h"
#include "support/blobless_packet_source.h"

namespace qiv::test {

class StorePacketSource : public BloblessPacketSource {
 public:
  explicit StorePacketSource(QivDatabase& db) : db_(db) {}
  std::string sourceName() const override { return "peer"; }
  Task<SyncVector> getVector() override { co_return db_.getSyncVector(); }
  Task<RemoteChanges> getChanges(SyncVector have, std::int64_t limit) override {
    RemoteChanges page;
    for (SyncPacketRow& row : db_.getSyncPacketsAboveVector(have, limit + 1)) {
      if (static_cast<std::int64_t>(page.changes.size()) == limit) {
        page.hasMore = true;
        break;
      }
      page.changes.push_back({row.originDeviceId, row.counter, std::move(row.payload)});
    }
    co_return page;
  }

 private:
  QivDatabase& db_;
};

}  // namespace qiv::test
