// Where a blob download collects the encrypted bytes it receives: an
// anonymous temporary file (already unlinked, so nothing is left behind
// when the process ends), so a large attachment never sits in memory
// whole. It holds only what the relay stores anyway, still encrypted.
// Main loop only.
#pragma once

#include <cstdint>
#include <span>

#include "data/database/blob_stream.h"

namespace qiv {

class BlobSpool {
 public:
  // Throws std::system_error when no temporary file can be made.
  BlobSpool();
  ~BlobSpool();
  BlobSpool(const BlobSpool&) = delete;
  BlobSpool& operator=(const BlobSpool&) = delete;

  std::int64_t size() const { return size_; }
  void append(std::span<const std::uint8_t> bytes);
  // Fills `out` from `offset`; the range must lie within size().
  void read(std::int64_t offset, std::span<std::uint8_t> out) const;
  void clear();
  // Drops the bytes from `size` on; `size` must not exceed size().
  void truncate(std::int64_t size);

  // The bytes from `from` to `to` as a BlobByteSource.
  class Reader : public BlobByteSource {
   public:
    Reader(const BlobSpool& spool, std::int64_t from, std::int64_t to) : spool_(spool), at_(from), to_(to) {}
    std::size_t read(std::span<std::uint8_t> out) override;

   private:
    const BlobSpool& spool_;
    std::int64_t at_;
    std::int64_t to_;
  };

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace qiv
