// The texts agent clients need to reach the agent server: its endpoint URL,
// ready-made configuration snippets and the stdio bridge command. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qiv {

enum class McpClientHint { claudeCode, codexCli, openCode };

inline constexpr std::array<McpClientHint, 3> kMcpClientHints = {McpClientHint::claudeCode, McpClientHint::codexCli,
                                                                 McpClientHint::openCode};

// The client's name in the client list, the line above its snippet and the
// note below it.
std::string mcpClientLabel(McpClientHint client);
std::string mcpClientIntro(McpClientHint client);
std::string mcpClientNote(McpClientHint client);

// "http://127.0.0.1:<port>/mcp"
std::string mcpEndpointUrl(std::int64_t port);
// The snippet of `client`; an empty token shows as "<enable the server first>".
std::string mcpSetupSnippet(McpClientHint client, std::int64_t port, const std::string& token);
// The command line that bridges a stdio-only client to the server.
std::string mcpStdioBridgeSnippet(std::int64_t port, const std::string& token);

}  // namespace qiv
