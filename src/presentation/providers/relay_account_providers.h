// What the Sync page of the preferences asks of the sync engine for the
// relay account's storage: the usage figures, compaction, and a fresh
// device identity after this device's stream forked. The engine supplies
// the implementation through relayAccountServiceProvider; without one the
// page says that sync is not configured.
//
// Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "data/sync/fork_guard.h"
#include "data/sync/relay_compactor.h"
#include "data/sync/sync_api_client.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// The change packets stored on this device.
struct LocalPacketStorage {
  std::int64_t packets = 0;
  std::int64_t bytes = 0;

  friend bool operator==(const LocalPacketStorage&, const LocalPacketStorage&) = default;
};

class RelayAccountService {
 public:
  virtual ~RelayAccountService();

  virtual bool hasRelayClient() const = 0;
  // Derives the keys, logs in when needed and reads the relay's figures.
  // Throws the relay's failure.
  [[nodiscard]] virtual Task<RelayUsage> fetchRelayUsage() = 0;
  [[nodiscard]] virtual Task<LocalPacketStorage> localPacketStorage() = 0;
  // Never throws for expected failures: they come back unsuccessful.
  // `onProgress` gets each step's text.
  [[nodiscard]] virtual Task<CompactionResult> compactRelay(std::function<void(const std::string&)> onProgress) = 0;
  // The own packet counter at which this service last found its stream
  // diverging from a source's; none when it found none.
  virtual std::optional<std::int64_t> divergenceCounter() const = 0;
  // Gives this device a new identity and stores it through `setDeviceId`.
  // Throws while a sync runs.
  [[nodiscard]] virtual Task<ForkRecovery> recoverFromFork(std::optional<std::int64_t> counter,
                                                           std::function<Task<void>(std::string)> setDeviceId) = 0;
};

// Reads the current service of the container: null while there is no sync
// service. Called at the start of each action; nothing keeps the answer.
using RelayAccountServiceLookup = std::function<std::shared_ptr<RelayAccountService>(ProviderContainer&)>;

// The lookup; by default there is never a service.
extern const Provider<RelayAccountServiceLookup> relayAccountServiceProvider;

}  // namespace qiv
