/*
 * Builds JSON-RPC reply envelopes, picks the protocol version, makes tokens and writes JSON as
 * text, with no state shared between calls.
 */
#include "data/services/mcp/mcp_protocol.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace qiv::mcp {

Json McpProtocol::result(Json id, Json result) {
  Json envelope = Json::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = std::move(id);
  envelope["result"] = std::move(result);
  return envelope;
}

// The id may be null, for a request whose own id could not be read.
Json McpProtocol::error(Json id, int code, std::string message) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = std::move(message);
  Json envelope = Json::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = std::move(id);
  envelope["error"] = std::move(body);
  return envelope;
}

std::string McpProtocol::negotiateVersion(const Json& requested) {
  static constexpr std::array<const char*, 3> kSupported = {"2025-06-18", "2025-03-26", "2024-11-05"};
  if (requested.is_string()) {
    const std::string& text = requested.get_ref<const std::string&>();
    for (const char* version : kSupported) {
      if (text == version) return text;
    }
  }
  // An unknown version or a non-string value, such as null when none was sent, gets the first
  // entry, so the newest must stay first.
  return kSupported[0];
}

std::string McpProtocol::randomToken() {
  std::array<unsigned char, 16> bytes{};
  // Any return but 1 means the buffer holds no usable random bytes, so no token is made from it.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("The secure random source failed.");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

std::string McpProtocol::dump(const Json& value, int indent) {
  // A negative indent writes one line; `false` leaves non-ASCII characters unescaped.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qiv::mcp
