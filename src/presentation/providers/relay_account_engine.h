// The relay account actions of the Sync page over the running relay sync
// service: usage, local packet storage and compaction through a
// RelayCompactor bound to the service (its sync runs under the
// compaction's hold of the service's one running flag), and the identity
// reset through the service's own fork guard, so the counter a run found
// is the one reset.
//
// Main loop only. Keeps the service alive while an action runs.
#pragma once

#include <memory>

#include "data/sync/relay_compactor.h"
#include "presentation/providers/relay_account_providers.h"

namespace qiv {

class QivDatabase;
class RelaySyncService;
class RelayPushSteps;
class RelaySourceSteps;

class RelayAccountEngine final : public RelayAccountService {
 public:
  // `push` and `source` are the steps set on `service`; `database` is its
  // store.
  RelayAccountEngine(std::shared_ptr<RelaySyncService> service, QivDatabase& database, RelayPushSteps& push,
                     RelaySourceSteps& source);

  bool hasRelayClient() const override;
  [[nodiscard]] Task<RelayUsage> fetchRelayUsage() override;
  [[nodiscard]] Task<LocalPacketStorage> localPacketStorage() override;
  [[nodiscard]] Task<CompactionResult> compactRelay(std::function<void(const std::string&)> onProgress) override;
  std::optional<std::int64_t> divergenceCounter() const override;
  [[nodiscard]] Task<ForkRecovery> recoverFromFork(std::optional<std::int64_t> counter,
                                                   std::function<Task<void>(std::string)> setDeviceId) override;

 private:
  [[nodiscard]] Task<std::optional<std::string>> syncHeld(SyncRunningFlag::Hold& hold);
  [[nodiscard]] Task<std::vector<SyncPacket>> packageNow();

  std::shared_ptr<RelaySyncService> service_;
  RelayPushSteps& push_;
  RelaySourceSteps& source_;
  RelayCompactor compactor_;
};

// The lookup: an engine over the container's current service when it is
// the relay service with its steps, else none.
RelayAccountServiceLookup relayAccountServiceLookup();

}  // namespace qiv
