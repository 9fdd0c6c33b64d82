/*
 * Adapts a running relay sync service to the page's account actions, forwarding usage and
 * compaction to a compactor and divergence to the source steps' fork guard. The compactor calls
 * back into this object through the step lambdas, to sync under its hold and to package local
 * changes. The lookup builds a new engine on each successful call.
 */
#include "presentation/providers/relay_account_engine.h"

#include "data/sync/relay_push_steps.h"
#include "data/sync/relay_source_steps.h"
#include "data/sync/relay_sync_service.h"
#include "presentation/providers/sync_providers.h"

namespace qiv {

// The step lambdas capture this, so the engine must outlive any compactor action. service_ is
// declared before compactor_, whose initialiser already reads its hooks; the parameter is moved
// from by then.
RelayAccountEngine::RelayAccountEngine(std::shared_ptr<RelaySyncService> service, QivDatabase& database,
                                       RelayPushSteps& push, RelaySourceSteps& source)
    : service_(std::move(service)),
      push_(push),
      source_(source),
      compactor_(database, service_->hooks(),
                 CompactionSteps{
                     .syncHeld = [this](SyncRunningFlag::Hold& hold) { return syncHeld(hold); },
                     .packageNow = [this] { return packageNow(); },
                     .ensureBlobsOnRelay =
                         [this](std::vector<std::string> ids) -> Task<bool> {
                       SyncApiClient* client = service_->hooks().relayClient();
                       if (!client) co_return false;
                       co_return co_await push_.outgoing().ensureBlobsOnRelay(*client, std::move(ids));
                     },
                     .skippedPacketIds = [this] { return service_->skippedPacketIds(); }}) {}

bool RelayAccountEngine::hasRelayClient() const { return service_->hasRelayClient(); }

Task<RelayUsage> RelayAccountEngine::fetchRelayUsage() {
  // The copy in the coroutine frame holds the service until the awaited call ends; it does not
  // hold this engine.
  const std::shared_ptr<RelaySyncService> keep = service_;
  co_return co_await compactor_.fetchRelayUsage();
}

Task<LocalPacketStorage> RelayAccountEngine::localPacketStorage() {
  // The compactor's pair has bytes first, the reverse of the struct's field order.
  const auto [bytes, packets] = compactor_.localPacketStorage();
  co_return LocalPacketStorage{.packets = packets, .bytes = bytes};
}

Task<CompactionResult> RelayAccountEngine::compactRelay(std::function<void(const std::string&)> onProgress) {
  const std::shared_ptr<RelaySyncService> keep = service_;
  co_return co_await compactor_.compactRelay(std::move(onProgress));
}

std::optional<std::int64_t> RelayAccountEngine::divergenceCounter() const {
  return source_.forkGuard().divergedCounter();
}

Task<ForkRecovery> RelayAccountEngine::recoverFromFork(std::optional<std::int64_t> counter,
                                                       std::function<Task<void>(std::string)> setDeviceId) {
  const std::shared_ptr<RelaySyncService> keep = service_;
  co_return co_await source_.forkGuard().recoverFromFork(counter, std::move(setDeviceId));
}

Task<std::optional<std::string>> RelayAccountEngine::syncHeld(SyncRunningFlag::Hold& hold) {
  const SyncResult result = co_await service_->performSyncHeld(hold, {});
  // An empty optional means success; a failure without a message still yields text, so it cannot
  // pass for success.
  if (result.success) co_return std::nullopt;
  co_return result.message.value_or("Sync failed");
}

Task<std::vector<SyncPacket>> RelayAccountEngine::packageNow() {
  std::vector<SyncPacket> packets;
  // The callback appends to a local of this coroutine frame, which stays valid because packaging
  // is awaited here.
  co_await push_.outgoing().packageLocalChanges(nullptr, [&packets](const SyncPacket& p) { packets.push_back(p); });
  co_return packets;
}

RelayAccountServiceLookup relayAccountServiceLookup() {
  return [](ProviderContainer& container) -> std::shared_ptr<RelayAccountService> {
    auto service = std::dynamic_pointer_cast<RelaySyncService>(container.read(syncServiceProvider));
    if (!service) return nullptr;
    // Pointer casts give null on a mismatch instead of throwing, so a service with other steps
    // counts as none.
    auto* push = dynamic_cast<RelayPushSteps*>(&service->pushSteps());
    auto* source = dynamic_cast<RelaySourceSteps*>(&service->sourceSteps());
    if (!push || !source) return nullptr;
    return std::make_shared<RelayAccountEngine>(service, service->database(), *push, *source);
  };
}

}  // namespace qiv
