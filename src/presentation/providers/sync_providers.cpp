#include "presentation/providers/sync_providers.h"

#include "data/services/sync_service.h"

namespace qiv {

const ValueProvider<domain::SyncStatus> syncStatusProvider("syncStatusProvider", domain::SyncStatus::disabled);

const Provider<std::shared_ptr<SyncService>> syncServiceProvider(
    "syncServiceProvider", [](ProviderRef&) { return std::shared_ptr<SyncService>(); });

}  // namespace qiv
