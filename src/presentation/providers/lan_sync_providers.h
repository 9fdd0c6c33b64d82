// The providers of peer sync: the coordinator of the open database's peer
// sync session, and the listener (declared in sync_providers.h) that
// reloads the views after a peer exchange applied changes. Main loop only.
#pragma once

#include <memory>

#include "presentation/providers/provider_container.h"

namespace qiv {

class LanSyncCoordinator;

// A coordinator while a database is open, a sync service exists and the
// sync identity (enabled, user name, device id) is configured; else null.
// Rebuilt when any of these changes; the old one is disposed of (its
// session stopped). Its discovery probes the address of the setting
// "sync_lan_probe_address", the broadcast address when unset.
extern const Provider<std::shared_ptr<LanSyncCoordinator>> lanSyncCoordinatorProvider;

}  // namespace qiv
