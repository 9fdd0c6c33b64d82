// The bytes of a stored blob (an attachment's content, found by its hash),
// read a slice at a time, so that a caller on the main loop can spread a
// large one over several turns instead of loading it whole.
//
// Main loop only. Borrows the store, which must outlive it; between reads
// the store may change, and a read tells when the row lost its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qiv {

class QivDatabase;

class StoredBlobReader {
 public:
  // The row QivDatabase::findBlobLocally would read for `hash` (removed
  // rows included), without reading its bytes; nullopt when no row with
  // that hash holds bytes or `hash` is empty.
  static std::optional<StoredBlobReader> find(QivDatabase& database, std::string_view hash);

  // The byte length when found.
  std::int64_t size() const { return size_; }

  // Up to `length` bytes from the zero-based `offset`: shorter at the end,
  // empty from or past the end, empty for a length below 1. nullopt when
  // the row is gone or no longer holds bytes. Throws std::invalid_argument
  // for a negative offset.
  std::optional<std::vector<std::uint8_t>> read(std::int64_t offset, std::int64_t length) const;

 private:
  StoredBlobReader(QivDatabase& database, std::int64_t fileId, std::int64_t size)
      : database_(&database), fileId_(fileId), size_(size) {}

  QivDatabase* database_;
  std::int64_t fileId_;
  std::int64_t size_;
};

}  // namespace qiv
