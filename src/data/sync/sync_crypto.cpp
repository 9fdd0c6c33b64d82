/*
 * Stretches the account password into a relay key and a peer key, and seals, opens and signs bytes
 * with them. deriveKey() must finish first: until then the sealing, opening and signing calls
 * throw StateError. It does its slow work on a worker thread and sets both keys together once
 * back. The member calls hand the held relay key to the static encryptWith and decryptWith, which
 * read no member and so can also run on a worker with a copy of the key. Sealed bytes start with
 * their own nonce, so the reader needs just the key and the same associated text.
 */
#include "data/sync/sync_crypto.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "core/async/worker_thread.h"
#include "core/utils/hashing.h"
#include "data/database/sql_error.h"

namespace qiv {

namespace {

constexpr const char* kNoKey = "Key not derived. Call deriveKey() first.";

// A secret handed to the worker thread, wiped wherever the work is freed.
struct WipedText {
  std::string text;
  explicit WipedText(std::string value) : text(std::move(value)) {}
  // OPENSSL_cleanse, unlike a plain memset just before the memory is freed, is not optimised away.
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

// Runs the costly scrypt step once, then expands its result twice with HKDF. The two labels make
// the keys independent, so changing a label or the cost gives keys that no longer match those of
// other devices.
SyncCrypto::Derived SyncCrypto::derive(const std::string& password, const std::string& salt) {
  const crypto::SecretKey stretched = crypto::scrypt(crypto::bytesOf(password), crypto::bytesOf(salt), kKdfCost);
  Derived derived;
  auto expand = [&](std::string_view label, crypto::SecretKey& into) {
    crypto::Bytes okm = crypto::hkdfSha256(stretched.bytes, crypto::bytesOf(salt), crypto::bytesOf(label),
                                           crypto::kKeyBytes);
    std::copy(okm.begin(), okm.end(), into.bytes.begin());
    OPENSSL_cleanse(okm.data(), okm.size());
  };
  expand(kRelayKeyLabel, derived.relayKey);
  expand(kPeerKeyLabel, derived.peerKey);
  return derived;
}

// The tag key is random and drawn once per object, so tags can be compared only within this
// object's lifetime.
crypto::Bytes SyncCrypto::inputTag(std::string_view password, std::string_view salt) {
  if (!tagKey_) {
    tagKey_.emplace();
    const crypto::Bytes random = crypto::randomBytes(crypto::kKeyBytes);
    std::copy(random.begin(), random.end(), tagKey_->bytes.begin());
  }
  // Length-prefixed, so ("ab", "c") and ("a", "bc") differ.
  std::string message = std::to_string(password.size()) + ":";
  // ("ab", "c") gives "2:abc" and ("a", "bc") gives "1:abc".
  message.append(password);
  message.append(salt);
  const auto mac = crypto::hmacSha256(tagKey_->bytes, crypto::bytesOf(message));
  OPENSSL_cleanse(message.data(), message.size());
  return crypto::Bytes(mac.begin(), mac.end());
}

Task<void> SyncCrypto::deriveKey(std::string password, std::string salt) {
  // Taken before the password is moved away below.
  const crypto::Bytes tag = inputTag(password, salt);
  if (hasKeys() && crypto::constantTimeEqual(tag, heldInputs_)) {
    OPENSSL_cleanse(password.data(), password.size());
    co_return;
  }
  // Numbers this derivation so that it can tell, once resumed, whether a newer one has started.
  const std::uint64_t generation = ++generation_;

  // The stretching touches nothing of this object; it owns its inputs.
  auto secret = std::make_shared<const WipedText>(std::move(password));
  // The closure shares ownership of the secret, so copying the closure makes no further copy of
  // the password. If the derivation throws, the held keys and their tag stay as they were.
  const Derived derived =
      co_await onWorkerThread([secret, salt = std::move(salt)] { return derive(secret->text, salt); });
  // If call 1 is still stretching when call 2 starts, generation_ is 2, so call 1 returns here
  // even if it finishes last. Nothing suspends below this check, so the keys and their tag always
  // change together.
  if (generation != generation_) co_return;  // a later derivation replaces this one
  relayKey_ = derived.relayKey;
  peerKey_ = derived.peerKey;
  heldInputs_ = tag;
}

crypto::Bytes SyncCrypto::encryptNow(std::span<const std::uint8_t> plain, std::string_view associated) const {
  return encryptWith(relayKey_, plain, associated);
}

crypto::Bytes SyncCrypto::encryptWith(const std::optional<crypto::SecretKey>& relayKey,
                                      std::span<const std::uint8_t> plain, std::string_view associated) {
  if (!relayKey) throw StateError(kNoKey);
  // The output begins as the nonce alone and the sealed bytes are appended after it: 5 plain bytes
  // give 12 + 5 + 16 = 33.
  crypto::Bytes out = crypto::randomBytes(crypto::kNonceBytes);
  const crypto::Bytes sealed =
      crypto::aesGcmSeal(*relayKey, std::span(out.data(), crypto::kNonceBytes), plain, crypto::bytesOf(associated));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

crypto::Bytes SyncCrypto::decryptNow(std::span<const std::uint8_t> data, std::string_view associated) const {
  return decryptWith(relayKey_, data, associated);
}

crypto::Bytes SyncCrypto::decryptWith(const std::optional<crypto::SecretKey>& relayKey,
                                      std::span<const std::uint8_t> data, std::string_view associated) {
  // An empty plain text seals to exactly 28 bytes, which passes this check.
  if (data.size() < crypto::kNonceBytes + crypto::kTagBytes) {
    throw std::invalid_argument("Data too short to contain nonce and MAC");
  }
  if (!relayKey) throw StateError(kNoKey);
  return crypto::aesGcmOpen(*relayKey, data.first(crypto::kNonceBytes), data.subspan(crypto::kNonceBytes),
                            crypto::bytesOf(associated));
}

crypto::AesGcmOpener SyncCrypto::openSealed(std::span<const std::uint8_t> nonce, std::string_view associated) const {
  if (!relayKey_) throw StateError(kNoKey);
  return crypto::AesGcmOpener(*relayKey_, nonce, crypto::bytesOf(associated));
}

Task<crypto::Bytes> SyncCrypto::encrypt(crypto::Bytes plain, std::string associated) {
  co_return encryptNow(plain, associated);
}

Task<crypto::Bytes> SyncCrypto::decrypt(crypto::Bytes data, std::string associated) {
  co_return decryptNow(data, associated);
}

// Device "d1" and counter 7 give "d1:7". A payload presented under another device or counter
// therefore fails authentication.
std::string SyncCrypto::packetAad(std::string_view deviceId, std::int64_t counter) {
  return std::string(deviceId) + ":" + std::to_string(counter);
}

std::string SyncCrypto::blobAad(std::string_view blobId) { return "blob:" + std::string(blobId); }

std::string SyncCrypto::peerHmacNow(std::span<const std::uint8_t> bytes) const {
  if (!peerKey_) throw StateError(kNoKey);
  const auto mac = crypto::hmacSha256(peerKey_->bytes, bytes);
  return toHex(mac);
}

Task<std::string> SyncCrypto::peerHmac(crypto::Bytes bytes) { co_return peerHmacNow(bytes); }

// Keeps 16 hex digits, that is 8 of the MAC's 32 bytes.
Task<std::string> SyncCrypto::accountFingerprint() {
  co_return peerHmacNow(crypto::bytesOf(kFingerprintLabel)).substr(0, 16);
}

}  // namespace qiv
