#include "presentation/providers/mcp_providers.h"

namespace qiv {

const BackgroundServiceProvider mcpServerListenerProvider(
    "mcpServerListenerProvider", true, [](ProviderRef, std::int64_t) -> Task<std::monostate> { co_return std::monostate(); });

}  // namespace qiv
