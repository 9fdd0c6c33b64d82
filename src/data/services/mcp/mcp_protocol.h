// JSON-RPC 2.0 envelopes and small helpers of the agent server. Pure
// functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qiv::mcp {

using Json = nlohmann::ordered_json;

struct McpProtocol {
  // {"jsonrpc": "2.0", "id": id, "result": result}
  static Json result(Json id, Json result);
  // {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
  static Json error(Json id, int code, std::string message);
  // `requested` when it is one of the protocol versions this server speaks,
  // else the newest of them.
  static std::string negotiateVersion(const Json& requested);
  // A new bearer token: 16 bytes of the process's secure random source as 32
  // lower-case hex digits. Throws std::runtime_error when the random source
  // fails.
  static std::string randomToken();
  // Compact JSON text of `value`; invalid UTF-8 in strings is replaced by
  // U+FFFD rather than failing the reply.
  static std::string dump(const Json& value, int indent = -1);
};

}  // namespace qiv::mcp
