// A sync service for tests that counts its calls and answers what the test
// set. Main loop only. Header-only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/sync/packet_source.h"
#include "data/sync/sync_service.h"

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
  // Not available unless the test says otherwise.
  std::function<Task<bool>(std::int64_t)> fetchAttachment;
  int fetches = 0;
  Task<bool> fetchAttachmentNow(std::int64_t attachmentId) override {
    ++fetches;
    if (!fetchAttachment) co_return false;
    co_return co_await fetchAttachment(attachmentId);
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
  void requestCancel() override {}

  // Peer exchanges: `onExchange` runs as the exchange (answers the count);
  // without one an exchange applies nothing. While it runs, `tally` is the
  // caller's tally (null when it passed none), for an exchange that fails
  // after applying.
  std::function<Task<void>()> onPrepareCrypto;
  std::function<Task<std::int64_t>(PacketSource&, std::string)> onExchange;
  SyncExchangeTally* tally = nullptr;
  std::vector<std::string> exchanges;  // "<trigger> <source name>", in order
  int packagings = 0;
  Task<void> prepareCrypto() override {
    if (onPrepareCrypto) co_await onPrepareCrypto();
  }
  Task<std::int64_t> packageLocalChanges() override {
    ++packagings;
    co_return 0;
  }
  using SyncService::exchangeWithSource;
  Task<std::int64_t> exchangeWithSource(PacketSource& source, std::string trigger,
                                        SyncExchangeTally* callerTally) override {
    exchanges.push_back(trigger + " " + source.sourceName());
    if (!onExchange) co_return 0;
    tally = callerTally;
    struct Reset {
      SyncExchangeTally*& tally;
      ~Reset() { tally = nullptr; }
    } reset{tally};
    co_return co_await onExchange(source, trigger);
  }
};

}  // namespace qiv::test
