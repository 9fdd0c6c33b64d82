// Starting and stopping the one running time record. Main loop only.
#pragma once

#include <cstdint>

namespace qiv {

class ProviderContainer;

// Without an open database: nothing. When `taskId` is the tracked task,
// closes its running record now and clears the three tracking providers;
// otherwise closes the record of another tracked task first, then starts a
// running record for `taskId` and sets the tracking providers to it. Then
// raises timelineRefreshProvider. Store failures throw (SqlError,
// StateError), leaving the providers as they were before the failing write.
void toggleTracking(ProviderContainer& container, std::int64_t taskId);

}  // namespace qiv
