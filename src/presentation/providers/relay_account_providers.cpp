/*
 * Default lookup, answering null for any container; an override must be installed before the
 * provider's first read.
 */
#include "presentation/providers/relay_account_providers.h"

namespace qiv {

RelayAccountService::~RelayAccountService() = default;

const Provider<RelayAccountServiceLookup> relayAccountServiceProvider(
    "relayAccountServiceProvider",
    [](ProviderRef&) { return RelayAccountServiceLookup([](ProviderContainer&) { return nullptr; }); });

}  // namespace qiv
