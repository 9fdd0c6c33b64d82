// The one entry point of a relay sync for every starter (Sync Now, F5,
// sync on start and on exit, the progress dialog's buttons, the automatic
// timer), and its cancel. Main loop only.
#pragma once

#include <string>
#include <string_view>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

// The reason a service has no relay client: the relay password missing
// while a server is set, or no server.
inline constexpr std::string_view kNoRelayPasswordMessage =
    "The sync server's password is missing. Enter it in Preferences \u2192 Sync.";
std::string noRelayMessage(ProviderContainer& container);

// Without a sync service or relay client the progress ends failed with the
// reason and the status becomes error; while one runs it returns at once.
// Otherwise it awaits the editor flush (failures ignored), sets syncing,
// runs the sync with its progress, and sets pendingChanges or idle after
// success or cancellation, warning after a success that left packets
// unread, error after a failure; after success it sets the last sync
// time. The views follow what the run wrote to the store on their own, also
// after a run that failed part-way. A run whose engine throws ends like a
// failed run with the exception's text. Throws nothing; resumes on the
// main loop. `container` outlives the run.
[[nodiscard]] Task<void> runSync(ProviderContainer& container);
// runSync for the shell and the progress dialog.
[[nodiscard]] Task<void> runSyncWithProgress(ProviderContainer& container);
// With a sync service: marks the report cancelling and asks the run to
// stop at its next cancellation point. Otherwise nothing.
void cancelSync(ProviderContainer& container);

}  // namespace qiv
