/*
 * Reads an attachment's bytes back through a StoredBlobReader that is found by the SHA-256 of the
 * content, not by the row id. The fixture puts a blob into a temporary store; the test walks it
 * slice by slice and later clears the column under the reader it still holds. An empty slice means
 * there is nothing at that offset, while no value means the bytes are gone.
 */
#include "data/database/stored_blob_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/utils/hashing.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

class StoredBlobReaderTest : public test::TempStoreTest {
 protected:
  // An attachment holding `content`; its file id.
  std::int64_t attach(const Bytes& content) {
    const std::int64_t task = db().createTask({.orderId = 1, .title = "holder", .worldId = generateUuidV4()});
    return db().createAttachment({.content = content, .filename = "a.bin", .taskId = task, .worldId = generateUuidV4()});
  }
};

Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Slices put together give the blob back, whether its row is removed or
// not; a row whose bytes went between two reads is told, not read short.
TEST_F(StoredBlobReaderTest, ReadsSlicesOfTheBlobAndTellsWhenItsBytesWent) {
  const Bytes content = randomBytes(300'000, 7);
  const std::int64_t file = attach(content);
  ASSERT_TRUE(db().deleteAttachment(file));

  const std::optional<StoredBlobReader> reader = StoredBlobReader::find(db(), sha256Hex(content));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), static_cast<std::int64_t>(content.size()));
  Bytes joined;
  for (;;) {
    // The next offset is the number of bytes joined so far: 300,000 bytes give four slices of
    // 65,536, one of 37,856, then an empty one that ends the loop.
    const std::optional<Bytes> slice = reader->read(static_cast<std::int64_t>(joined.size()), 65'536);
    ASSERT_TRUE(slice);
    if (slice->empty()) break;
    joined.insert(joined.end(), slice->begin(), slice->end());
  }
  EXPECT_TRUE(joined == content);
  EXPECT_EQ(reader->read(1000, 0), Bytes());
  EXPECT_EQ(reader->read(static_cast<std::int64_t>(content.size()) + 5, 10), Bytes());
  EXPECT_THROW(reader->read(-1, 10), std::invalid_argument);

  EXPECT_FALSE(StoredBlobReader::find(db(), ""));
  EXPECT_FALSE(StoredBlobReader::find(db(), sha256Hex(randomBytes(10, 8))));
  // Only content is cleared and content_hash stays, so a match on the hash alone must not count as
  // found.
  sql().execute("UPDATE file SET content = NULL WHERE id = ?", file);
  EXPECT_FALSE(reader->read(0, 10));
  EXPECT_FALSE(StoredBlobReader::find(db(), sha256Hex(content)));
}

}  // namespace
}  // namespace qiv
