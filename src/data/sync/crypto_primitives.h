// The cryptographic building blocks of sync over OpenSSL 3 EVP: HKDF and
// HMAC with SHA-256, scrypt, AES-256-GCM with a 12-byte nonce
// and a 16-byte tag, and secure random bytes. Stateless; any thread.
//
// Every function throws std::runtime_error when OpenSSL itself fails (it
// does not for valid input), except where stated.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// A 32-byte secret that wipes itself when it goes.
struct SecretKey {
  std::array<std::uint8_t, kKeyBytes> bytes{};

  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The authentication tag did not verify: wrong key, wrong associated data
// or altered bytes. Its text is the cipher's.
class AuthenticationError : public std::runtime_error {
 public:
  AuthenticationError() : std::runtime_error("AES-GCM authentication failed") {}
};

// RFC 5869 with HMAC-SHA256: extract with `salt`, expand with `info` to
// `length` bytes (at most 8160).
Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length);
// RFC 2104 HMAC-SHA256 of `message` under `key`.
std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// The cost of scrypt: N (a power of two), r and p of RFC 7914.
struct ScryptCost {
  std::uint64_t n = 0;
  std::uint32_t r = 0;
  std::uint32_t p = 0;
};
// scrypt (RFC 7914) to 32 bytes; needs about 128 * n * r bytes of memory.
// Slow by design: keep it off the main loop.
SecretKey scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, ScryptCost cost);

// AES-256-GCM: ciphertext followed by the 16-byte tag.
Bytes aesGcmSeal(const SecretKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain,
                 std::span<const std::uint8_t> aad);
// Opens ciphertext followed by its tag (at least 16 bytes); throws
// AuthenticationError when the tag does not verify, returning nothing.
Bytes aesGcmOpen(const SecretKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                 std::span<const std::uint8_t> aad);

// aesGcmOpen for sealed bytes that arrive in pieces, so they never sit in
// memory whole: update() deciphers each piece of ciphertext (the output is
// as long as the input), finish() checks the tag and throws
// AuthenticationError when it does not verify. Deciphered bytes are not
// authentic until finish() returned: keep them where a failure can undo
// them (a transaction).
class AesGcmOpener {
 public:
  AesGcmOpener(const SecretKey& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad);
  ~AesGcmOpener();
  AesGcmOpener(const AesGcmOpener&) = delete;
  AesGcmOpener& operator=(const AesGcmOpener&) = delete;

  // `out` must be at least as long as `cipher`.
  void update(std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out);
  void finish(std::span<const std::uint8_t> tag);

 private:
  struct State;
  State* state_;
};

// `count` bytes from OpenSSL's CSPRNG.
Bytes randomBytes(std::size_t count);

// Constant-time equality of two byte strings of any lengths.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qiv::crypto
