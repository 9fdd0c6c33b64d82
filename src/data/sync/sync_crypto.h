// The two secret keys of sync and all the cryptography of the sync engine
// and of peer sync: packet and blob encryption, the peer proofs and the
// account fingerprint. Nothing of it is stored; the keys live in memory
// only and are wiped when replaced or when the object goes.
//
// Keys: scrypt (kKdfCost, salted with the sync user name) stretches the
// database password, so relay data cannot be
// used to test passwords at speed; HKDF-SHA256 (salt: the user name) then
// derives the relay key and the peer key from it under two fixed labels.
// Every device of one account must share password and user name.
//
// One instance per process (syncCryptoProvider). Main loop only; the slow
// step runs on a GIO worker thread that touches nothing of this object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "data/sync/crypto_primitives.h"

namespace qiv {

class SyncCrypto {
 public:
  // The cost of the key stretching, a constant every device shares:
  // N = 2^17, r = 8, p = 1 (128 MiB and about half a second, once per
  // process).
  static constexpr crypto::ScryptCost kKdfCost{std::uint64_t{1} << 17, 8, 1};
  // The HKDF info of the relay key (11 bytes), of the peer key (10 bytes),
  // and the message whose peer HMAC is the account fingerprint (6 bytes).
  static constexpr std::string_view kRelayKeyLabel = "qiv-relay-1";
  static constexpr std::string_view kPeerKeyLabel = "qiv-peer-1";
  static constexpr std::string_view kFingerprintLabel = "qiv-fp";

  SyncCrypto() = default;
  SyncCrypto(const SyncCrypto&) = delete;
  SyncCrypto& operator=(const SyncCrypto&) = delete;

  // Derives both keys from `password` and `salt` (the sync user name) and
  // replaces any held before. Inputs equal to the last derivation's keep
  // the held keys without deriving again, so the slow step runs once per
  // process and set of inputs. The stretching runs on a worker thread;
  // resumes on the main loop. A derivation overtaken by a later call with
  // other inputs installs nothing. Throws only what OpenSSL's failure
  // throws (std::runtime_error).
  [[nodiscard]] Task<void> deriveKey(std::string password, std::string salt);

  // True once both keys are derived.
  bool hasKeys() const { return relayKey_.has_value() && peerKey_.has_value(); }

  // Nonce (12 random bytes), ciphertext, 16-byte tag, under the relay key
  // with the UTF-8 bytes of `associated` as associated data. Throws
  // StateError "Key not derived. Call deriveKey() first." without a key.
  // Finishes without suspending.
  [[nodiscard]] Task<crypto::Bytes> encrypt(crypto::Bytes plain, std::string associated);
  // The plain bytes of what encrypt() made under the same associated text.
  // Throws std::invalid_argument "Data too short to contain nonce and MAC"
  // for fewer than 28 bytes (before any cryptography), StateError without a
  // key, crypto::AuthenticationError for a wrong key, wrong associated text
  // or altered bytes. Finishes without suspending.
  [[nodiscard]] Task<crypto::Bytes> decrypt(crypto::Bytes data, std::string associated);

  // The synchronous bodies of encrypt and decrypt, for code that already
  // runs in one synchronous stretch (the payload codec, benchmarks).
  crypto::Bytes encryptNow(std::span<const std::uint8_t> plain, std::string_view associated) const;
  crypto::Bytes decryptNow(std::span<const std::uint8_t> data, std::string_view associated) const;
  // encryptNow and decryptNow under `relayKey` (a copy taken by
  // relayKeyForWorker), for work on a worker thread, which must not read
  // this object while the main loop may replace its keys. Throw as
  // encryptNow and decryptNow do.
  static crypto::Bytes encryptWith(const std::optional<crypto::SecretKey>& relayKey,
                                   std::span<const std::uint8_t> plain, std::string_view associated);
  static crypto::Bytes decryptWith(const std::optional<crypto::SecretKey>& relayKey,
                                   std::span<const std::uint8_t> data, std::string_view associated);
  // A copy of the relay key (none before deriveKey), wiped when dropped.
  std::optional<crypto::SecretKey> relayKeyForWorker() const { return relayKey_; }

  // A streaming decrypt() for sealed bytes too large to hold whole: the
  // opener of ciphertext under the relay key, given the 12-byte nonce that
  // begins the sealed bytes (the tag ends them). Throws StateError without
  // a key.
  crypto::AesGcmOpener openSealed(std::span<const std::uint8_t> nonce, std::string_view associated) const;
  // "<deviceId>:<counter>", the associated text of a packet payload.
  static std::string packetAad(std::string_view deviceId, std::int64_t counter);
  // "blob:<blobId>", the associated text of an encrypted blob.
  static std::string blobAad(std::string_view blobId);

  // HMAC-SHA256 of `bytes` under the peer key, 64 lower-case hex digits.
  // Throws StateError "Key not derived. Call deriveKey() first." without a
  // key. Finishes without suspending.
  [[nodiscard]] Task<std::string> peerHmac(crypto::Bytes bytes);
  std::string peerHmacNow(std::span<const std::uint8_t> bytes) const;
  // The first 16 hex digits of peerHmac(kFingerprintLabel): equal on every
  // device of the account. Throws like peerHmac.
  [[nodiscard]] Task<std::string> accountFingerprint();

 private:
  struct Derived {
    crypto::SecretKey relayKey;
    crypto::SecretKey peerKey;
  };
  // The slow derivation, run on a worker thread; touches no member.
  static Derived derive(const std::string& password, const std::string& salt);
  // A keyed digest of the inputs of the held keys, so an unchanged
  // derivation is recognised without keeping the password.
  crypto::Bytes inputTag(std::string_view password, std::string_view salt);

  std::optional<crypto::SecretKey> relayKey_;
  std::optional<crypto::SecretKey> peerKey_;
  std::optional<crypto::SecretKey> tagKey_;  // random, drawn at first use
  crypto::Bytes heldInputs_;                  // inputTag of the held keys
  std::uint64_t generation_ = 0;              // raised by each derivation started
};

}  // namespace qiv
