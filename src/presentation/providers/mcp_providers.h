// The agent server as the shell keeps it running. Main loop only.
#pragma once

#include "presentation/providers/background_service_provider.h"

namespace qiv {

// Keeps the agent server configured from the settings and the open
// database and reloads the views after its writes, while watched.
extern const BackgroundServiceProvider mcpServerListenerProvider;

}  // namespace qiv
