// The agent server as the shell keeps it running. Main loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "presentation/providers/background_service_provider.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

namespace mcp {
class McpServer;
}
class McpExcludedBranchesService;

// What the agent server is configured with.
struct McpConfig {
  bool enabled = false;
  std::int64_t port = 0;
  bool readOnly = false;
  std::optional<std::string> token;  // a secret
  std::string databaseFileName;      // "" while no database is open
  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

// The configuration from the settings and the open file; its watchers are
// told only when it differs.
extern const Provider<McpConfig> mcpConfigProvider;
// The one agent server of the process; every change of its state reaches
// the watchers (the object stays the same).
extern const NotifierProvider<mcp::McpServer> mcpServerProvider;
// The branches hidden from agents in the open database; null while none is
// open, rebuilt when another is.
extern const Provider<std::shared_ptr<McpExcludedBranchesService>> mcpExcludedBranchesServiceProvider;
// Keeps the agent server configured from the settings and the open
// database and reloads the views after its writes, while watched.
extern const BackgroundServiceProvider mcpServerListenerProvider;

}  // namespace qiv
