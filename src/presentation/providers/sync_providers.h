// The sync state shared between the sync engine and the shell: the status
// and the service of the open database. The sync engine fills in the
// service. Main loop only.
#pragma once

#include <memory>

#include "domain/entities/sync_status.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class SyncService;

// The current sync state; starts disabled.
extern const ValueProvider<domain::SyncStatus> syncStatusProvider;
// The one SyncService of the open database; null with no database, no
// history service or no sync identity. Null unless overridden.
extern const Provider<std::shared_ptr<SyncService>> syncServiceProvider;

}  // namespace qiv
