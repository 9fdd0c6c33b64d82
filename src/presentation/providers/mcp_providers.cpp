/*
 * Keeps the agent server in step with the application. The settings and the open file's name are
 * reduced to one configuration value, and the listener hands that value and the database to the
 * single server object each time it runs. The server itself is made without a database, so it
 * outlives database changes, while the excluded-branches service is bound to one database and is
 * replaced with it.
 */
#include "presentation/providers/mcp_providers.h"

#include "core/async/spawn.h"
#include "data/services/mcp/mcp_excluded_branches_service.h"
#include "data/services/mcp/mcp_server.h"
#include "presentation/providers/app_settings.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

const Provider<McpConfig> mcpConfigProvider("mcpConfigProvider", [](ProviderRef& ref) {
  const AppSettings& settings = *ref.watch(settingsProvider).settings();
  const std::optional<std::string>& fileName = ref.watch(currentDatabaseFileNameProvider);
  // No open file becomes an empty name, so opening or closing a database changes this value even
  // when the settings stay the same.
  return McpConfig{settings.mcpEnabled, settings.mcpPort, settings.mcpReadOnly, settings.mcpToken,
                   fileName.value_or("")};
});

const NotifierProvider<mcp::McpServer> mcpServerProvider(
    "mcpServerProvider", [](ProviderRef&) { return std::make_unique<mcp::McpServer>(); });

const Provider<std::shared_ptr<McpExcludedBranchesService>> mcpExcludedBranchesServiceProvider(
    "mcpExcludedBranchesServiceProvider", [](ProviderRef& ref) -> std::shared_ptr<McpExcludedBranchesService> {
      QivDatabase* database = ref.watch(databaseProvider);
      if (!database) return nullptr;
      return std::make_shared<McpExcludedBranchesService>(*database);
    });

const BackgroundServiceProvider mcpServerListenerProvider(
    "mcpServerListenerProvider", true, [](ProviderRef ref, std::int64_t) -> Task<std::monostate> {
      mcp::McpServer& server = ref.watch(mcpServerProvider);
      const McpConfig config = ref.watch(mcpConfigProvider);
      QivDatabase* database = ref.watch(databaseProvider);
      ProviderContainer& container = ref.container();

      // Installed before the configuration is applied, so a server that starts now already has it.
      // Awaiting the flush puts pending editor text in place before an agent's write goes ahead.
      server.beforeWrite = [&container]() -> Task<void> {
        EditorFlush flush = container.read(editorFlushProvider);
        if (flush) co_await flush();
      };
      // Not awaited: applying never waits, and an unchanged configuration
      // (a run caused by the server's own state change) does nothing.
      spawn(server.configure(config.databaseFileName, database, config.enabled, static_cast<int>(config.port),
                             config.readOnly, config.token));
      // The hook refers to the container, and the server object is not owned by this run, so the
      // hook is taken away when the run ends.
      ref.onDispose([&server] { server.beforeWrite = nullptr; });
      co_return std::monostate();
    });

}  // namespace qiv
