// The encrypted payload of a packet, as it is stored, uploaded, served and
// applied: compact JSON text -> gzip (level 6, window 15, memory level 8)
// -> AES-256-GCM under the relay key with "<origin>:<counter>" as
// associated data, laid out as nonce (12) | ciphertext | tag (16). Any
// thread for the gzip functions and for decoding under a key copy; the
// functions taking a SyncCrypto follow it (main loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/sync/crypto_primitives.h"
#include "data/sync/sync_packet.h"

namespace qiv {

class SyncCrypto;

// The most a packet payload may inflate to. Generous for a full-state
// snapshot of a large outline (attachment bytes travel as blobs), and a
// bound on what a hostile payload can make this process allocate.
inline constexpr std::size_t kMaxInflatedPacketBytes = std::size_t{128} << 20;

// What one packet this device writes holds at most, well inside what any
// receiver inflates: by its JSON bytes (a change larger than that goes in
// a packet of its own) and by its changes.
inline constexpr std::size_t kPacketBudgetBytes = std::size_t{32} << 20;
inline constexpr std::size_t kPacketBudgetChanges = 100000;

// Cuts `changes`, in their order, into runs that each stay within both
// budgets, a change larger than the byte budget alone in its run. Answers
// the end index of each run; none for no changes.
std::vector<std::size_t> packetBreaks(std::span<const SyncChange> changes);

// The gzip member (RFC 1952) of `text`'s bytes at level 6, window 15,
// memory level 8, default strategy. A text of a MiB or more is deflated in
// blocks on several threads (parallelFor), a few bytes longer than one
// pass would make it.
std::vector<std::uint8_t> gzipText(std::string_view text);
// The text inside the gzip data `bytes`, inflated in slices. Throws
// SyncFormatError when the data is not gzip, is cut short, or inflates
// past `maxBytes` (found after at most `maxBytes` plus one slice). The text
// is not checked for UTF-8 here; JSON parsing checks it.
std::string gunzipText(std::span<const std::uint8_t> bytes, std::size_t maxBytes = kMaxInflatedPacketBytes);

// Where reading a payload failed, as the receiving side records it.
enum class SyncDecodeStage { decrypt, parse, identity };
// "decrypt", "parse", "identity".
std::string_view syncDecodeStageName(SyncDecodeStage stage);

// A payload that could not be read. what() is the underlying failure's
// text.
class SyncDecodeError : public std::runtime_error {
 public:
  SyncDecodeError(SyncDecodeStage stage, const std::string& message, bool pastOwnLimit = false)
      : std::runtime_error(message), stage_(stage), pastOwnLimit_(pastOwnLimit) {}
  SyncDecodeStage stage() const { return stage_; }
  // True when only a cap of this device's own stopped it (SyncLimitError).
  bool pastOwnLimit() const { return pastOwnLimit_; }

 private:
  SyncDecodeStage stage_;
  bool pastOwnLimit_;
};

// The payload of `packet`, encrypted with its own device id and counter.
// Throws what SyncCrypto::encryptNow throws.
std::vector<std::uint8_t> encodePacketPayload(const SyncCrypto& crypto, const SyncPacket& packet);
// The same under a copy of the relay key (SyncCrypto::relayKeyForWorker),
// so it may run on a worker thread.
std::vector<std::uint8_t> encodePacketPayload(const std::optional<crypto::SecretKey>& relayKey,
                                              const SyncPacket& packet);

// Reads a payload stored or served under the envelope (`origin`,
// `counter`): decrypt with that associated data, gunzip (capped), parse,
// and accept only version 2 or 3 with that device id and counter.
// Throws SyncDecodeError with the stage that failed.
SyncPacket decodePacketPayload(const SyncCrypto& crypto, std::span<const std::uint8_t> payload,
                               std::string_view origin, std::int64_t counter);
// The same under a copy of the relay key (SyncCrypto::relayKeyForWorker),
// so it may run on a worker thread: it touches nothing shared.
SyncPacket decodePacketPayload(const std::optional<crypto::SecretKey>& relayKey,
                               std::span<const std::uint8_t> payload, std::string_view origin, std::int64_t counter);

// The lower-case hex SHA-256 of the payload bytes: how the journal, the
// stored packets and the fork check compare packets.
std::string payloadHash(std::span<const std::uint8_t> payload);

}  // namespace qiv
