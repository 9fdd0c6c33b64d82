/*
 * Makes the nonces and the texts both sides sign in the handshake, compares proofs and tokens, and
 * reads Range headers. The functions keep no state. parseRange checks the digits before it
 * converts them, so the failure left for readCount to throw on is a number beyond 64 bits.
 */
#include "data/services/peer/peer_protocol.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/utils/hashing.h"
#include "data/sync/crypto_primitives.h"

namespace qiv {

namespace {

// The 2 in the reserved size is for the two bars between the fields: "RESP|", "a", "b" and "dev"
// give "RESP|a|b|dev", 12 characters.
std::string proofInput(std::string_view prefix, std::string_view nonceA, std::string_view nonceB,
                       std::string_view deviceId) {
  std::string text;
  text.reserve(prefix.size() + nonceA.size() + nonceB.size() + deviceId.size() + 2);
  text.append(prefix).append(nonceA).append("|").append(nonceB).append("|").append(deviceId);
  return text;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::int64_t readCount(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw std::out_of_range("Range number too large");
  }
  return value;
}

}  // namespace

std::string PeerProtocol::randomNonce() { return toHex(crypto::randomBytes(16)); }

std::string PeerProtocol::respProofInput(std::string_view nonceA, std::string_view nonceB, std::string_view deviceId) {
  return proofInput(kResponderPrefix, nonceA, nonceB, deviceId);
}

std::string PeerProtocol::initProofInput(std::string_view nonceA, std::string_view nonceB, std::string_view deviceId) {
  return proofInput(kInitiatorPrefix, nonceA, nonceB, deviceId);
}

bool PeerProtocol::constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // XOR gives 0 for equal bytes and OR keeps every bit once set, so a mismatch at any position
    // leaves the result non-zero without leaving the loop early.
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return difference == 0;
}

std::string PeerProtocol::errorBody(std::string_view text) {
  return nlohmann::ordered_json{{"error", std::string(text)}}.dump();
}

std::optional<PeerProtocol::ByteRange> PeerProtocol::parseRange(std::string_view header, std::int64_t total) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  std::string text(header);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kUnit = "bytes=";
  if (text.compare(0, kUnit.size(), kUnit) != 0) return std::nullopt;
  const std::string_view spec = std::string_view(text).substr(kUnit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = spec.substr(0, dash);
  const std::string_view second = spec.substr(dash + 1);
  // The start is required, so the suffix form "bytes=-500" does not match, and neither does a list
  // such as "bytes=0-1,4-5".
  if (!allDigits(first) || (!second.empty() && !allDigits(second))) return std::nullopt;
  const std::int64_t start = readCount(first);
  std::int64_t end = total - 1;
  if (!second.empty()) end = std::min(readCount(second), total - 1);
  // With a total of 1000, "bytes=200-" gives 200 to 999 and "bytes=900-5000" gives 900 to 999,
  // while "bytes=1000-" ends before it starts and gives none. A total of 0 makes the end -1, so no
  // range fits.
  if (end < start) return std::nullopt;
  return ByteRange{start, end};
}

}  // namespace qiv
