// The engine sides of the sync screens' own interfaces: the pending-changes
// card reads the open database's unsent history, and the Sync P2P dialog
// drives the peer sync coordinator. The shell installs both over the
// screens' default (empty) providers.
//
// Main loop only.
#pragma once

#include "presentation/widgets/dialogs/p2p_sync_dialog.h"
#include "presentation/widgets/sync/pending_changes_source.h"

namespace qiv {

// A reader while a sync service exists; it reads the store that is open
// when the load runs, and an empty preview once none is.
PendingPreviewLookup enginePendingChanges();
// The session of lanSyncCoordinatorProvider's coordinator; null without one.
PeerSyncSessionLookup lanPeerSyncSession();

}  // namespace qiv
