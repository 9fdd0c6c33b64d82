// A reference to attachment bytes by their content hash, as history rows
// and change packets carry it instead of the bytes: "blob:" followed by
// the SHA-256 of the plain bytes in exactly 64 lower-case hex digits.
// An immutable value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::domain {

class BlobRef {
 public:
  static constexpr std::string_view kPrefix = "blob:";

  // The reference in `text`; nullopt for any text not of the form above
  // (upper-case digits, other lengths, anything around it).
  static std::optional<BlobRef> tryParse(std::string_view text);
  // The reference to the bytes whose hash is `hash`; nullopt unless it is
  // 64 lower-case hex digits.
  static std::optional<BlobRef> fromHash(std::string_view hash);
  // True when `id` is exactly 64 lower-case hex digits.
  static bool isValidId(std::string_view id);

  // The 64 hex digits.
  const std::string& hash() const { return hash_; }
  // The text form, "blob:" + hash().
  std::string encode() const;

  friend bool operator==(const BlobRef&, const BlobRef&) = default;

 private:
  explicit BlobRef(std::string hash) : hash_(std::move(hash)) {}

  std::string hash_;
};

}  // namespace qiv::domain
