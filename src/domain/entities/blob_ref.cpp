/*
 * Checks and converts blob references; tryParse strips the prefix and leaves the rest to fromHash,
 * so both ways in apply the same digit check before a BlobRef exists.
 */
#include "domain/entities/blob_ref.h"

#include <algorithm>

namespace qiv::domain {

bool BlobRef::isValidId(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<BlobRef> BlobRef::fromHash(std::string_view hash) {
  if (!isValidId(hash)) return std::nullopt;
  return BlobRef(std::string(hash));
}

std::optional<BlobRef> BlobRef::tryParse(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // The rest must be the digits and nothing more: a valid text is 5 + 64 = 69 characters, and a
  // trailing newline fails the length check.
  return fromHash(text.substr(kPrefix.size()));
}

std::string BlobRef::encode() const { return std::string(kPrefix) + hash_; }

}  // namespace qiv::domain
