#include "presentation/providers/mcp_providers.h"

namespace qiv {

const BackgroundServiceProvider mcpServerListenerProvider(
    "mcpServerListenerProvider", true, [](ProviderRef&, const std::int64_t&) { return std::monostate(); });

}  // namespace qiv
