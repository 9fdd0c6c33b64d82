// A sync service for tests that counts its calls and answers what the test
// set. Main loop only. Header-only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "data/services/sync_service.h"

namespace qiv::test {

class FakeSyncService : public SyncService {
 public:
  bool relay = true;
  bool pending = false;
  RemovedBlobsResult blobs;
  std::function<void()> onCollect;      // runs inside collectRemovedBlobs
  std::string collectFailure;           // thrown by collectRemovedBlobs when not empty
  int pendingChecks = 0;
  int collects = 0;
  int syncs = 0;

  bool hasRelayClient() const override { return relay; }
  Task<bool> hasPendingLocalChanges() override {
    ++pendingChecks;
    co_return pending;
  }
  Task<RemovedBlobsResult> collectRemovedBlobs() override {
    ++collects;
    if (onCollect) onCollect();
    if (!collectFailure.empty()) throw std::runtime_error(collectFailure);
    co_return blobs;
  }
  Task<void> syncWithRelay() override {
    ++syncs;
    pending = false;
    co_return;
  }
  Task<SyncResult> performSync(SyncProgressCallback) override {
    ++syncs;
    pending = false;
    co_return SyncResult{.success = true};
  }
  Task<std::int64_t> exchangeWithSource(PacketSource&, std::string) override { co_return 0; }
  void requestCancel() override {}
  Task<void> prepareCrypto() override { co_return; }
};

}  // namespace qiv::test
