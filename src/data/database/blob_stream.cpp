/*
 * Copies bytes between caller buffers and one BLOB value through SQLite's incremental blob calls.
 * The constructor opens the handle and records the value's length; read and write check each range
 * against that length before they reach the engine. Engine errors in both go through fail, which
 * throws SqlError. The connection is held by reference, so it must outlive the stream.
 */
#include "data/database/blob_stream.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "data/database/sql_connection.h"
#include "data/database/sql_error.h"

namespace qiv {

std::size_t SpanByteSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size());
  if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
  // Dropping the served bytes makes repeated calls walk the span: 5 bytes read into a 3-byte
  // buffer give 3, then 2, then 0.
  bytes_ = bytes_.subspan(n);
  return n;
}

BlobStream::BlobStream(SqlConnection& connection, std::string table, std::string column, std::int64_t rowid,
                       Mode mode)
    : connection_(connection) {
  connection_.ensureOpen();
  sqlite3* db = connection_.handle();
  const int rc =
      sqlite3_blob_open(db, "main", table.c_str(), column.c_str(), rowid, mode == Mode::write ? 1 : 0, &blob_);
  if (rc != SQLITE_OK) {
    // Message and code are taken before the close below, which can overwrite the connection's
    // error state.
    const std::string message = sqlite3_errmsg(db);
    const int code = sqlite3_extended_errcode(db);
    // A throwing constructor never reaches the destructor, so the handle must be closed here;
    sqlite3_blob_close(blob_);  // the engine may hand out a handle even on failure
    blob_ = nullptr;
    throw SqlError(code, message);
  }
  size_ = sqlite3_blob_bytes(blob_);
}

BlobStream::~BlobStream() {
  if (blob_) sqlite3_blob_close(blob_);
}

void BlobStream::read(std::int64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty()) return;
  if (offset < 0 || offset + static_cast<std::int64_t>(out.size()) > size_) {
    throw std::out_of_range("Blob read outside the value");
  }
  // The length came from an int, so a range within it fits these narrowing casts.
  const int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) fail(rc);
}

void BlobStream::write(std::int64_t offset, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (offset < 0 || offset + static_cast<std::int64_t>(bytes.size()) > size_) {
    throw std::out_of_range("Blob write outside the value");
  }
  const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) fail(rc);
}

void BlobStream::fail(int rc) const {
  sqlite3* db = connection_.handle();
  // The handle's own failures (SQLITE_ABORT after the row changed) do not
  // always reach the connection's error state.
  const std::string message = db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqlError(rc, message);
}

}  // namespace qiv
