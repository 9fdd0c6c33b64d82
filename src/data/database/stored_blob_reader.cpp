/*
 * Finds a file row by content hash and reads slices of its content. The reader keeps the row id,
 * not an open stream: each read checks the row again and opens its own BlobStream, so the store
 * can change between reads. The size taken by find() is not refreshed, while read() goes by the
 * current one.
 */
#include "data/database/stored_blob_reader.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "data/database/blob_stream.h"
#include "data/database/qiv_database_internal.h"

namespace qiv {

std::optional<StoredBlobReader> StoredBlobReader::find(QivDatabase& database, std::string_view hash) {
  if (hash.empty()) return std::nullopt;
  // typeof() tells NULL apart without loading the value.
  Statement statement = QivDatabaseInternals::connection(database).prepare(
      "SELECT id FROM file WHERE content_hash = ? AND typeof(content) != 'null' LIMIT 1");
  statement.bindAll(hash);
  if (!statement.step()) return std::nullopt;
  const std::int64_t id = statement.int64(0);
  statement.reset();
  const BlobStream blob(QivDatabaseInternals::connection(database), "file", "content", id);
  return StoredBlobReader(database, id, blob.size());
}

std::optional<std::vector<std::uint8_t>> StoredBlobReader::read(std::int64_t offset, std::int64_t length) const {
  // This comes first, so a length below 1 gives empty bytes even for a negative offset or a row
  // that is gone.
  if (length < 1) return std::vector<std::uint8_t>();
  if (offset < 0) throw std::invalid_argument("Negative blob offset: " + std::to_string(offset));
  SqlConnection& connection = QivDatabaseInternals::connection(*database_);
  if (!connection.queryInt64("SELECT 1 FROM file WHERE id = ? AND typeof(content) != 'null'", fileId_)) {
    return std::nullopt;
  }
  // Only the asked range is read, however large the value is.
  const BlobStream blob(connection, "file", "content", fileId_);
  if (offset >= blob.size()) return std::vector<std::uint8_t>();
  // The offset is below the size here, so the difference is at least 1: for size 1000, offset 900
  // and length 400 the slice is min(400, 100) = 100 bytes.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, blob.size() - offset)));
  blob.read(offset, bytes);
  return bytes;
}

}  // namespace qiv
