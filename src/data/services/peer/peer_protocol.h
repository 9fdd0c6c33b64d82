// What travels between two devices of one account on the local network:
// nonces and session tokens, the two proof inputs, the routes under
// /peer/v2, the error body, the session header, lifetimes, and the range
// reading of blob requests. Shared by the peer server and the peer client.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

class PeerProtocol {
 public:
  static constexpr std::string_view kBasePath = "/peer/v2";
  static constexpr std::string_view kAuthStart = "/peer/v2/auth/start";
  static constexpr std::string_view kAuthComplete = "/peer/v2/auth/complete";
  static constexpr std::string_view kVector = "/peer/v2/vector";
  static constexpr std::string_view kChanges = "/peer/v2/changes";
  static constexpr std::string_view kHashes = "/peer/v2/hashes";
  static constexpr std::string_view kBlobsPrefix = "/peer/v2/blobs/";
  static constexpr std::string_view kSyncRequest = "/peer/v2/sync-request";

  // The value of "Authorization" is this scheme (12 characters, letter case
  // matters) followed directly by the token.
  static constexpr std::string_view kSessionScheme = "Qiv-Session ";

  // The role prefixes of the two proofs. They differ so that a proof made
  // by one side never verifies as the other's; every device uses these.
  static constexpr std::string_view kResponderPrefix = "RESP|";
  static constexpr std::string_view kInitiatorPrefix = "INIT|";

  static constexpr std::chrono::seconds kHandshakeLifetime{30};
  static constexpr std::chrono::seconds kSessionLifetime{600};
  // The longest nonce_a the server takes, in characters.
  static constexpr std::size_t kMaxNonceChars = 128;

  // 16 bytes of the system's secure random source as 32 lower-case hex
  // digits: nonces and session tokens.
  static std::string randomNonce();

  // "<prefix><nonceA>|<nonceB>|<deviceId>" with the responder's or the
  // initiator's prefix; the proof is the peer HMAC of its UTF-8 bytes.
  static std::string respProofInput(std::string_view nonceA, std::string_view nonceB, std::string_view deviceId);
  static std::string initProofInput(std::string_view nonceA, std::string_view nonceB, std::string_view deviceId);

  // Equal texts, decided only after every character: the time taken tells
  // nothing about how much of a proof or token was right.
  static bool constantTimeEquals(std::string_view a, std::string_view b);

  // {"error": text} as JSON text.
  static std::string errorBody(std::string_view text);

  struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;  // inclusive
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
  };
  // A "Range" header value read against a body of `total` bytes: trimmed,
  // lower-cased, matched whole against "bytes=<start>-<end?>"; the end is
  // cut to total - 1. None when it does not match or the range is empty.
  // Throws std::out_of_range for a number too large for 64 bits.
  static std::optional<ByteRange> parseRange(std::string_view header, std::int64_t total);
};

}  // namespace qiv
