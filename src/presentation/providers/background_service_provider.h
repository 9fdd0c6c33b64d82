// Providers without a value that keep a background service running while
// something watches them. Each is a family with one entry (key 0) that is
// dropped when its last watcher lets go; its load starts the service and
// registers the stop with ProviderRef::onDispose, so the service also
// restarts when what the load watched changes. Main loop only.
#pragma once

#include <variant>

#include "presentation/providers/provider_container.h"

namespace qiv {

using BackgroundServiceProvider = FamilyProvider<std::monostate>;

// Keeps the service of `provider` running until the subscription goes.
inline FamilySubscription keepServiceAlive(ProviderContainer& container, const BackgroundServiceProvider& provider) {
  return container.watch(provider, std::int64_t{0}, [] {});
}

// Whether the service of `provider` is running (someone keeps it alive).
inline bool isServiceAlive(ProviderContainer& container, const BackgroundServiceProvider& provider) {
  return container.containsEntry(provider, std::int64_t{0});
}

}  // namespace qiv
