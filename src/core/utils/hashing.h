// SHA-256 digests and Base64 texts, over OpenSSL. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of `bytes`.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string toHex(std::span<const std::uint8_t> bytes);
inline std::string sha256Hex(std::span<const std::uint8_t> bytes) { return toHex(sha256(bytes)); }
inline std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

// Hashes bytes that arrive in slices, so large contents never sit in memory
// whole. Not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything added; the hasher starts over afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard Base64 with padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Decodes standard Base64 (padding required, no white space); nullopt for
// any text that is not exactly that.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace qiv
