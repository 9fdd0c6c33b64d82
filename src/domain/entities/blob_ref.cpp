#include "domain/entities/blob_ref.h"

#include <algorithm>

namespace qiv::domain {

std::optional<BlobRef> BlobRef::fromHash(std::string_view hash) {
  const bool valid = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!valid) return std::nullopt;
  return BlobRef(std::string(hash));
}

std::optional<BlobRef> BlobRef::tryParse(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  return fromHash(text.substr(kPrefix.size()));
}

std::string BlobRef::encode() const { return std::string(kPrefix) + hash_; }

}  // namespace qiv::domain
