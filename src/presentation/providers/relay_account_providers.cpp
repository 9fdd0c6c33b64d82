#include "presentation/providers/relay_account_providers.h"

namespace qiv {

RelayAccountService::~RelayAccountService() = default;

std::string ForkRecovery::message() const {
  std::string text =
      "This device now syncs under a new identity. Its next sync publishes a full copy of the current database, "
      "which every other device merges normally.";
  if (discardedPackets >= 1) text += " " + std::to_string(discardedPackets) + " unusable packet(s) were discarded.";
  return text;
}

const Provider<RelayAccountServiceLookup> relayAccountServiceProvider(
    "relayAccountServiceProvider",
    [](ProviderRef&) { return RelayAccountServiceLookup([](ProviderContainer&) { return nullptr; }); });

}  // namespace qiv
