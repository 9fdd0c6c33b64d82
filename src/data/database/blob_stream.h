// Incremental access to one BLOB value of one row: reads and writes at an
// offset without loading or copying the whole value, so large attachments
// pass through in slices. A value's length is fixed once written; make
// room first with zeroblob(n) in an INSERT or UPDATE, then write into it.
//
// Main loop only, on the store's connection, between its statements. A
// write handle inside a transaction writes as part of it (rolled back
// with it). The handle is closed by the destructor; a row changed by
// another statement while a handle is open makes the handle's later calls
// fail (SQLITE_ABORT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct sqlite3_blob;

namespace qiv {

class SqlConnection;

// The slice length the store's streamed reads and writes use.
inline constexpr std::int64_t kBlobIoSlice = 1 << 20;

// Where a streamed write takes its bytes from (QivDatabase::fillBlobFrom,
// QivDatabase::appendBlobFetch): read() fills the front of `out` and
// answers how many bytes it placed, 0 once there are no more; finish() runs
// after the last byte and throws to refuse what was read (a failed
// authentication tag), which rolls the write back.
class BlobByteSource {
 public:
  virtual ~BlobByteSource() = default;
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
  virtual void finish() {}
};

// A BlobByteSource over bytes in memory.
class SpanByteSource : public BlobByteSource {
 public:
  explicit SpanByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

class BlobStream {
 public:
  enum class Mode { read, write };

  // Opens `column` of row `rowid` of `table` ("main" database). Throws
  // SqlError when the row does not exist, the value is NULL or not a BLOB
  // or text, or the engine refuses.
  BlobStream(SqlConnection& connection, std::string table, std::string column, std::int64_t rowid,
             Mode mode = Mode::read);
  ~BlobStream();
  BlobStream(const BlobStream&) = delete;
  BlobStream& operator=(const BlobStream&) = delete;

  // The value's length in bytes.
  std::int64_t size() const { return size_; }
  // Fills `out` with the bytes from `offset`; the range must lie within
  // size(). Throws SqlError.
  void read(std::int64_t offset, std::span<std::uint8_t> out) const;
  // Overwrites bytes from `offset` with `bytes`; the range must lie within
  // size(). Throws SqlError (and for a read handle).
  void write(std::int64_t offset, std::span<const std::uint8_t> bytes);

 private:
  [[noreturn]] void fail(int rc) const;

  SqlConnection& connection_;
  sqlite3_blob* blob_ = nullptr;
  std::int64_t size_ = 0;
};

}  // namespace qiv
