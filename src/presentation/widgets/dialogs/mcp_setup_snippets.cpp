/*
 * Builds the texts a user pastes into an agent client to connect it to the local server. Three
 * switches pick fixed wording for a client, and two builders put the endpoint URL and bearer token
 * into a template. Both builders take the URL from mcpEndpointUrl and pass the token through
 * shownToken, so address and placeholder agree between them. No state is kept.
 */
#include "presentation/widgets/dialogs/mcp_setup_snippets.h"

namespace qiv {

namespace {

// The placeholder stands where the token goes, so a snippet shown before a token exists still has
// its full shape.
std::string shownToken(const std::string& token) { return token.empty() ? "<enable the server first>" : token; }

}  // namespace

std::string mcpClientLabel(McpClientHint client) {
  switch (client) {
    case McpClientHint::claudeCode: return "Claude Code";
    case McpClientHint::codexCli: return "Codex CLI";
    case McpClientHint::openCode: return "OpenCode";
  }
  // Reached only by a value outside the enumerators. Without a default case, a compiler that warns
  // about unhandled enumerators points here when a client is added.
  return {};
}

std::string mcpClientIntro(McpClientHint client) {
  switch (client) {
    case McpClientHint::claudeCode: return "Run this in a terminal:";
    case McpClientHint::codexCli: return "Add to ~/.codex/config.toml:";
    case McpClientHint::openCode: return "Add to opencode.json:";
  }
  return {};
}

std::string mcpClientNote(McpClientHint client) {
  switch (client) {
    case McpClientHint::claudeCode: return "Scoped to your user, so the outline is available in every project.";
    case McpClientHint::codexCli:
      return "To keep the token out of the file, replace http_headers with bearer_token_env_var = \"QIV_MCP_TOKEN\" "
             "and set that variable in your shell.";
    case McpClientHint::openCode:
      // Refers to the "oauth": false entry that mcpSetupSnippet writes; change the two together.
      return "oauth: false matters \u2014 without it OpenCode reads this server's 401 as an invitation to start an "
             "OAuth registration it cannot finish.";
  }
  return {};
}

std::string mcpEndpointUrl(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::string mcpSetupSnippet(McpClientHint client, std::int64_t port, const std::string& token) {
  const std::string url = mcpEndpointUrl(port);
  const std::string bearer = shownToken(token);
  switch (client) {
    case McpClientHint::claudeCode:
      // The escaped quotes keep the header, which contains spaces, one shell argument.
      return "claude mcp add --scope user --transport http qiv " + url + " --header \"Authorization: Bearer " +
             bearer + "\"";
    case McpClientHint::codexCli:
      return "[mcp_servers.qiv]\nurl = \"" + url + "\"\nhttp_headers = { Authorization = \"Bearer " + bearer + "\" }";
    case McpClientHint::openCode:
      return "{\n"
             "  \"$schema\": \"https://opencode.ai/config.json\",\n"
             "  \"mcp\": {\n"
             "    \"qiv\": {\n"
             "      \"type\": \"remote\",\n"
             "      \"url\": \"" + url + "\",\n"
             "      \"enabled\": true,\n"
             "      \"oauth\": false,\n"
             "      \"headers\": { \"Authorization\": \"Bearer " + bearer + "\" }\n"
             "    }\n"
             "  }\n"
             "}";
  }
  return {};
}

std::string mcpStdioBridgeSnippet(std::int64_t port, const std::string& token) {
  // The quotes are still needed here: a space follows "Bearer".
  return "npx -y mcp-remote " + mcpEndpointUrl(port) + " --header \"Authorization:Bearer " + shownToken(token) + "\"";
}

}  // namespace qiv
