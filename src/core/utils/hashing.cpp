/*
 * Computes SHA-256 digests through OpenSSL, in one call or piece by piece, and converts bytes to
 * hex and to and from Base64. Both ways of hashing share one fetched method and throw
 * std::runtime_error when OpenSSL reports failure, while malformed Base64 gives nullopt. A hasher
 * takes its updates in message order until finish, which returns the digest and readies the same
 * context for another message.
 */
#include "core/utils/hashing.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qiv {

namespace {

[[noreturn]] void digestFailed() { throw std::runtime_error("SHA-256 failed"); }

// Fetched once: handing OpenSSL 3 the built-in EVP_sha256() makes it look
// the implementation up again (under its locks) at every digest, which
// costs more than hashing a short text.
const EVP_MD* sha256Method() {
  // The result is kept for the life of the process, a null one too, so after a failed fetch every
  // later call throws.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (method == nullptr) digestFailed();
  return method;
}

}  // namespace

struct Sha256Hasher::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, sha256Method(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->context);
    digestFailed();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(state_->context); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) digestFailed();
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Finalizing ends the context's message, so it is initialized again here; a second finish with
  // no update between gives the digest of empty input.
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(state_->context, sha256Method(), nullptr) != 1) {
    digestFailed();
  }
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256Method(), nullptr) != 1) digestFailed();
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // Four characters per started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The encoder's
  // closing NUL lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto isAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // Once an '=' is counted, any other character is refused, as the "c" in "ab=c" is.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!isAlphabet(c) || padding > 0) {
      return std::nullopt;
    }
  }
  if (padding > 2) return std::nullopt;
  std::vector<std::uint8_t> bytes(3 * (text.size() / 4));
  if (!text.empty()) {
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
  }
  // The decoder writes padding as zero bytes: "TQ==" yields three bytes, and dropping two leaves
  // the single byte 0x4D.
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace qiv
