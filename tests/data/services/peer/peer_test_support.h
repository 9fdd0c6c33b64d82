// Shared pieces of the peer sync tests: one key holder derived once per
// process, curl requests against a peer server, the handshake done by
// hand, and a blob in the store. Main loop only. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utils/hashing.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/peer/peer_protocol.h"
#include "data/sync/sync_crypto.h"
#include "support/async_test.h"
#include "support/curl_reply.h"

namespace qiv::test {

inline constexpr const char* kPeerPassword = "shared-db-password";
inline constexpr const char* kPeerUser = "erin";

// A key holder with both keys, derived on first use (the slow step runs
// once per process).
inline SyncCrypto& derivedCrypto() {
  static SyncCrypto* crypto = [] {
    auto* made = new SyncCrypto();
    runTask(made->deriveKey(kPeerPassword, kPeerUser), std::chrono::seconds(120));
    return made;
  }();
  return *crypto;
}

inline std::string peerHmac(SyncCrypto& crypto, const std::string& text) {
  return crypto.peerHmacNow(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string peerUrl(int port, const std::string& route) {
  return "http://127.0.0.1:" + std::to_string(port) + "/peer/v2" + route;
}

inline Reply postJson(int port, const std::string& route, const std::string& body,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(peerUrl(port, route));
  return curl(args);
}

inline std::vector<std::string> sessionHeader(const std::string& token) {
  return {"-H", "Authorization: Qiv-Session " + token};
}

// The text of {"error": ...}; "" when the body is not such an object.
inline std::string errorOf(const Reply& reply) {
  const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
  if (!json.is_object() || !json.contains("error") || !json["error"].is_string()) return "";
  return json["error"].get<std::string>();
}

struct HandshakeStart {
  std::string nonceA;
  nlohmann::json answer;
};

inline HandshakeStart startHandshake(int port) {
  HandshakeStart start{PeerProtocol::randomNonce(), {}};
  const Reply reply = postJson(port, "/auth/start", nlohmann::json{{"device_id", "x"}, {"nonce_a", start.nonceA}}.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  start.answer = nlohmann::json::parse(reply.body, nullptr, false);
  return start;
}

// A full handshake as device `deviceId`; the session token.
inline std::string handshake(int port, SyncCrypto& crypto, const std::string& deviceId = "dev-b",
                             std::optional<std::string> name = std::nullopt) {
  const HandshakeStart start = startHandshake(port);
  const std::string nonceB = start.answer.value("nonce_b", "");
  nlohmann::ordered_json complete{{"device_id", deviceId}};
  if (name) complete["device_name"] = *name;
  complete["nonce_a"] = start.nonceA;
  complete["proof_a"] = peerHmac(crypto, PeerProtocol::initProofInput(start.nonceA, nonceB, deviceId));
  const Reply reply = postJson(port, "/auth/complete", complete.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
  return json.is_object() ? json.value("session", "") : "";
}

inline std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint8_t seed = 3) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 97);
  return out;
}

// Stores `content` as an attachment of a new task; its blob id.
inline std::string storeBlob(QivDatabase& db, std::vector<std::uint8_t> content) {
  const std::int64_t task = db.createTask({.orderId = 1, .title = "holder", .worldId = generateUuidV4()});
  db.createAttachment({.content = content, .filename = "file.bin", .taskId = task, .worldId = generateUuidV4()});
  return sha256Hex(content);
}

}  // namespace qiv::test
