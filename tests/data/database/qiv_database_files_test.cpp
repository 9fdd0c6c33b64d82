/*
 * Exercises attachment storage in QivDatabase against a temporary store that gtest builds anew for
 * each test. Tests put rows in through the public operations or straight through the schema, run
 * an operation, then read back both the file row and its history_file rows, since the two must
 * change together or not at all. A row with a hash but no content is pending: its bytes are still
 * to be fetched and are filled in later. Hashes and byte ranges are compared with what sha256sum
 * and dd report, so the expected values do not come from the code under test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Written in the fixed-width UTC form the store uses, so plain string comparison orders it by
// time. A row stamped with it shows at once whether an operation restamped it.
constexpr const char* kOld = "2000-01-01T00:00:00.000000Z";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The fixed seed makes mt19937 give the same bytes on each run, so a failure can be repeated. Each
// draw keeps only its low eight bits.
Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Standard output of `command` run by sh.
std::string runShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  // Output is read in blocks and appended by length, so zero bytes survive. The dd comparison
  // needs that, as its output is random binary data.
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A failed command marks the test as failed but the output is still returned; the ASSERT macros
  // cannot be used in a function that returns a value.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  QivDatabase& db() { return store_.db(); }

  // The world id is derived from the name: "a.txt" becomes "w-a.txt", which tests then use for
  // lookups. Passing a name twice gives two rows with the same world id.
  std::int64_t create(std::int64_t taskId, const std::string& name, const Bytes& content, std::int64_t order = 0) {
    return db().createAttachment(
        {.content = content, .filename = name, .orderId = order, .taskId = taskId, .worldId = "w-" + name});
  }
  // Ordered by id, so rows come back in the order they were written and tests can address them by
  // position. A file made by create() starts with three rows, so the first later change is at
  // index 3.
  std::vector<HistoryFileData> history(std::int64_t fileId) {
    return store_.schema().historyFile.select("WHERE file_id = ? ORDER BY id", fileId);
  }
  std::int64_t historyCount() { return *store_.sql().queryInt64("SELECT count(*) FROM history_file"); }
  // Goes around the store's operations, so it adds no history row and the old timestamp stays
  // until something restamps the row.
  void age(std::int64_t id) { store_.sql().execute("UPDATE file SET timestamp = ? WHERE id = ?", kOld, id); }
  // Writes a row the way another writer or an older version may have left
  // it, past the store's operations.
  std::int64_t rawRow(std::optional<Bytes> content, const std::string& hash, std::int64_t removed = 0) {
    // Adds no history, so a test that starts from raw rows counts from zero. The counter keeps
    // world ids distinct ("raw-1", "raw-2"). Null content with a hash makes a pending row, and
    // content with an empty hash a row whose hash was never stored.
    return store_.schema().files.insert(FilesCompanion{.taskId = 9,
                                                       .worldId = "raw-" + std::to_string(++rawRows_),
                                                       .content = std::move(content),
                                                       .contentHash = hash,
                                                       .timestamp = kOld,
                                                       .removed = removed});
  }
  // The path is the same for each call in a test, so a second call overwrites the first file.
  // Callers remove it when the shell command is done.
  std::filesystem::path writeFile(const Bytes& bytes) {
    const auto path = store_.path().string() + ".bytes";
    // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
    // before a shell command opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  test::TempStore store_;
  int rawRows_ = 0;
};

TEST_F(FilesTest, BlobIdAndStoredHashAreTheSha256OfTheBytes) {
  // Covers no bytes at all, a short text, a full mebibyte and a run of zeros; the zeros would be
  // cut short by code that treats content as a C string.
  const std::vector<Bytes> contents{Bytes{}, bytesOf("abc"), randomBytes(1 << 20, 1), Bytes(3000, 0)};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto file = writeFile(contents[i]);
    // sha256sum prints the digest, then the file name; the first 64 characters are the digest in
    // hex.
    const std::string expected = runShell("sha256sum '" + file.string() + "'").substr(0, 64);
    std::filesystem::remove(file);
    EXPECT_EQ(QivDatabase::blobId(contents[i]), expected) << i;
    const auto id = create(1, "f" + std::to_string(i), contents[i]);
    const FileEntry row = *db().getAttachmentWithContent(id);
    EXPECT_EQ(row.contentHash, expected);
    EXPECT_EQ(row.content, contents[i]);
  }
}

TEST_F(FilesTest, CreateWritesNameContentReferenceAndOrderHistory) {
  const Bytes content = bytesOf("hello");
  const auto id = create(4, "a.txt", content, 3);
  const FileEntry row = *db().getAttachmentWithContent(id);
  EXPECT_EQ(row.taskId, 4);
  EXPECT_EQ(row.worldId, "w-a.txt");
  EXPECT_EQ(row.filename, "a.txt");
  EXPECT_EQ(row.orderId, 3);
  EXPECT_EQ(row.removed, 0);
  EXPECT_EQ(row.timestamp.size(), 27u);

  const auto rows = history(id);
  ASSERT_EQ(rows.size(), 3u);
  // Creation writes one row per field in this order, with no old value. The content row holds a
  // reference, not the bytes: "hello" is recorded as "blob:" plus 64 hex digits, 69 characters in
  // all.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"filename", "a.txt"}, {"content", "blob:" + QivDatabase::blobId(content)}, {"orderId", "3"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].field, expected[i].first);
    EXPECT_EQ(rows[i].newValue, expected[i].second);
    EXPECT_EQ(rows[i].oldValue, std::nullopt);
    EXPECT_EQ(rows[i].worldId, "w-a.txt");
    EXPECT_EQ(rows[i].isRemote, 0);
  }
  EXPECT_EQ(rows[1].newValue->size(), 5u + 64u);
}

TEST_F(FilesTest, UpdateRestampsAlwaysAndWritesHistoryOnlyForChangedValues) {
  const auto id = create(1, "a.txt", bytesOf("x"), 0);
  const auto before = historyCount();
  // Without ageing the row, a restamp in the same instant as the creation could not be told from
  // no restamp.
  age(id);
  // Both values equal the stored ones, so the row gets a new timestamp but history does not grow.
  EXPECT_TRUE(db().updateAttachment(id, {.filename = "a.txt", .orderId = 0}));
  EXPECT_GT(db().getAttachmentWithContent(id)->timestamp, kOld);
  EXPECT_EQ(historyCount(), before);

  EXPECT_TRUE(db().updateAttachment(id, {.filename = "b.txt", .orderId = 12}));
  const auto rows = history(id);
  // Three rows from the creation plus one for each of the two changed fields. Numbers are recorded
  // as text, so order 0 to 12 reads "0" and "12".
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].field, "filename");
  EXPECT_EQ(rows[3].oldValue, "a.txt");
  EXPECT_EQ(rows[3].newValue, "b.txt");
  EXPECT_EQ(rows[4].field, "orderId");
  EXPECT_EQ(rows[4].oldValue, "0");
  EXPECT_EQ(rows[4].newValue, "12");

  // An id that matches no row makes each operation return false. None of these calls may leave
  // history or create a row, which is why the count below is still only two above the start.
  EXPECT_FALSE(db().updateAttachment(id + 7, {.filename = "c"}));
  EXPECT_FALSE(db().updateAttachmentContent(id + 7, bytesOf("c")));
  EXPECT_FALSE(db().deleteAttachment(id + 7));
  EXPECT_FALSE(db().undeleteAttachment(id + 7, "2024-01-01T00:00:00Z"));
  EXPECT_FALSE(db().markAttachmentPendingBlob(id + 7, "h", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(historyCount(), before + 2);
  EXPECT_EQ(db().getAllFileRows().size(), 1u);
}

TEST_F(FilesTest, ContentChangeRecordsThePriorReferenceOfTheRow) {
  const Bytes stored = bytesOf("old bytes");
  const std::string storedHash = QivDatabase::blobId(stored);
  const std::string pendingHash(64, 'a');
  struct Case {
    const char* what;
    std::optional<Bytes> content;
    std::string hash;
    std::optional<std::string> expectedOld;
  };
  // The prior reference comes from the stored hash if there is one, else from hashing the stored
  // bytes, else it is null. The third case has bytes but no hash, so its old value must be
  // computed before the bytes are replaced.
  const std::vector<Case> cases{
      {"complete row", stored, storedHash, "blob:" + storedHash},
      {"pending row", std::nullopt, pendingHash, "blob:" + pendingHash},
      {"old row without hash", stored, "", "blob:" + storedHash},
      {"row with neither", std::nullopt, "", std::nullopt},
  };
  const Bytes fresh = bytesOf("new bytes");
  for (const Case& c : cases) {
    const auto id = rawRow(c.content, c.hash);
    EXPECT_TRUE(db().updateAttachmentContent(id, fresh)) << c.what;
    const FileEntry row = *db().getAttachmentWithContent(id);
    EXPECT_EQ(row.content, fresh) << c.what;
    EXPECT_EQ(row.contentHash, QivDatabase::blobId(fresh)) << c.what;
    EXPECT_GT(row.timestamp, kOld) << c.what;
    const auto rows = history(id);
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].field, "content");
    EXPECT_EQ(rows[0].oldValue, c.expectedOld) << c.what;
    EXPECT_EQ(rows[0].newValue, "blob:" + QivDatabase::blobId(fresh));
    EXPECT_EQ(rows[0].isRemote, 0);
  }
}

TEST_F(FilesTest, DeleteAndRemoteUndelete) {
  const auto id = create(1, "a", bytesOf("x"));
  EXPECT_TRUE(db().deleteAttachment(id));
  // Deleting a deleted row succeeds again and writes another history row, also from "0" to "1";
  // indexes 3 and 4 below are these two.
  EXPECT_TRUE(db().deleteAttachment(id));
  EXPECT_EQ(db().getAttachmentWithContent(id)->removed, 1);
  // Lookups by id and by world id still find a deleted row, while the task's list and count leave
  // it out.
  EXPECT_EQ(db().getAttachmentByWorldId("w-a")->id, id);
  EXPECT_TRUE(db().getAttachmentsForTask(1).empty());
  EXPECT_EQ(db().getAttachmentCount(1), 0);

  // The offset is converted and the fraction padded to six digits: 04:05:06.789 at +01:00 is
  // stored as 03:05:06.789000Z, in the row and in its history alike.
  EXPECT_TRUE(db().undeleteAttachment(id, "2024-02-03T04:05:06.789+01:00"));
  const FileEntry row = *db().getAttachmentWithContent(id);
  EXPECT_EQ(row.removed, 0);
  EXPECT_EQ(row.timestamp, "2024-02-03T03:05:06.789000Z");

  const auto rows = history(id);
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(rows[i].field, "removed");
    EXPECT_EQ(rows[i].oldValue, "0");
    EXPECT_EQ(rows[i].newValue, "1");
    EXPECT_EQ(rows[i].isRemote, 0);
  }
  EXPECT_EQ(rows[5].oldValue, "1");
  EXPECT_EQ(rows[5].newValue, "0");
  EXPECT_EQ(rows[5].isRemote, 1);
  EXPECT_EQ(rows[5].timestamp, "2024-02-03T03:05:06.789000Z");
  EXPECT_EQ(rows[5].worldId, "w-a");
}

TEST_F(FilesTest, RemoteCreationAndRemoteFieldChanges) {
  // A remote creation only makes a placeholder: empty name, no content, no hash, and no history.
  // The remote changes that follow supply the values and are what gets recorded.
  const auto id = db().createAttachmentFromRemote(
      {.remoteTimestamp = "2024-05-01T10:00:00Z", .taskId = 5, .worldId = "w-remote"});
  FileEntry row = *db().getAttachmentWithContent(id);
  EXPECT_EQ(row, (FileEntry{id, 5, "w-remote", "", std::nullopt, "", 0, "2024-05-01T10:00:00.000000Z", 0}));
  EXPECT_TRUE(history(id).empty());
  EXPECT_TRUE(db().missingBlobHashes().empty());  // no hash yet: nothing to fetch

  // Passing a remote timestamp stamps the row and its history with that time instead of the local
  // clock, and marks the history rows as remote.
  EXPECT_TRUE(db().updateAttachment(id, {.filename = "r.png", .orderId = 2, .remoteTimestamp = "2024-05-01T10:00:01Z"}));
  const std::string hash(64, 'b');
  EXPECT_TRUE(db().markAttachmentPendingBlob(id, hash, "2024-05-01T10:00:02Z"));
  row = *db().getAttachmentWithContent(id);
  EXPECT_EQ(row.content, std::nullopt);
  EXPECT_EQ(row.contentHash, hash);
  EXPECT_EQ(row.timestamp, "2024-05-01T10:00:02.000000Z");

  const auto rows = history(id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].field, "filename");
  EXPECT_EQ(rows[0].oldValue, "");
  EXPECT_EQ(rows[1].field, "orderId");
  EXPECT_EQ(rows[2].field, "content");
  // The row had neither bytes nor hash, so there is no prior reference, whereas the old filename
  // above is an empty string and not null.
  EXPECT_EQ(rows[2].oldValue, std::nullopt);
  EXPECT_EQ(rows[2].newValue, "blob:" + hash);
  for (const auto& h : rows) EXPECT_EQ(h.isRemote, 1);
  EXPECT_EQ(rows[0].timestamp, "2024-05-01T10:00:01.000000Z");
  EXPECT_EQ(rows[2].timestamp, "2024-05-01T10:00:02.000000Z");

  // A remote content change with bytes, and a pending mark of a complete row.
  const Bytes bytes = bytesOf("remote");
  EXPECT_TRUE(db().updateAttachmentContent(id, bytes, "2024-05-01T10:00:03Z"));
  // The row is complete at this point, so the recorded old value is the hash of the bytes it held.
  // The step before went the other way, from the announced hash to real bytes.
  EXPECT_TRUE(db().markAttachmentPendingBlob(id, hash, "2024-05-01T10:00:04Z"));
  const auto later = history(id);
  EXPECT_EQ(later[3].oldValue, "blob:" + hash);
  EXPECT_EQ(later[3].isRemote, 1);
  EXPECT_EQ(later[4].oldValue, "blob:" + QivDatabase::blobId(bytes));
}

TEST_F(FilesTest, ABadRemoteTimestampFailsBeforeAnythingIsWritten) {
  const auto id = create(1, "a", bytesOf("x"));
  const FileEntry before = *db().getAttachmentWithContent(id);
  const auto historyBefore = historyCount();
  // Not an ISO 8601 timestamp. Each operation that accepts a remote time must reject it before its
  // first write, so the whole row and the history count are compared afterwards.
  const std::string bad = "01/02/2024";
  EXPECT_THROW(db().updateAttachment(id, {.filename = "b", .remoteTimestamp = bad}), InvalidDataError);
  EXPECT_THROW(db().updateAttachmentContent(id, bytesOf("y"), bad), InvalidDataError);
  EXPECT_THROW(db().deleteAttachment(id, bad), InvalidDataError);
  EXPECT_THROW(db().undeleteAttachment(id, bad), InvalidDataError);
  EXPECT_THROW(db().markAttachmentPendingBlob(id, std::string(64, 'c'), bad), InvalidDataError);
  EXPECT_THROW(db().createAttachmentFromRemote({.remoteTimestamp = bad, .taskId = 1, .worldId = "r"}),
               InvalidDataError);
  EXPECT_THROW(db().insertFileHistory("filename", id, "b", {.timestamp = bad}), InvalidDataError);
  EXPECT_EQ(db().getAllFileRows(), std::vector<FileEntry>{before});
  EXPECT_EQ(historyCount(), historyBefore);
}

TEST_F(FilesTest, PendingBlobsAreListedFoundAndFilled) {
  const Bytes blob = bytesOf("shared bytes");
  const std::string hash = QivDatabase::blobId(blob);
  const auto a = rawRow(std::nullopt, hash);
  const auto b = rawRow(std::nullopt, hash);
  const auto deletedPending = rawRow(std::nullopt, hash, 1);
  rawRow(std::nullopt, std::string(64, 'e'), 1);  // deleted: never fetched
  rawRow(std::nullopt, "");                       // no hash: nothing to fetch
  const auto other = rawRow(std::nullopt, std::string(64, '0'));
  // Two live rows wait for the same hash, but it is listed once. The hash of zeros comes first
  // although its row was inserted last.
  EXPECT_EQ(db().missingBlobHashes(), (std::vector<std::string>{std::string(64, '0'), hash}));
  EXPECT_EQ(db().findBlobLocally(hash), std::nullopt);
  EXPECT_EQ(db().findBlobLocally(""), std::nullopt);

  // A try block instead of EXPECT_THROW, because the message is checked too.
  try {
    db().fillBlob(hash, bytesOf("other bytes"));
    ADD_FAILURE() << "fillBlob took bytes of another hash";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Content does not hash to " + hash);
  }
  EXPECT_EQ(db().getAttachmentWithContent(a)->content, std::nullopt);

  // The result is the number of rows filled: a and b, but not the deleted row with the same hash.
  // Filling is not an edit, so it leaves timestamps and history alone.
  EXPECT_EQ(db().fillBlob(hash, blob), 2);
  for (const auto id : {a, b}) {
    const FileEntry row = *db().getAttachmentWithContent(id);
    EXPECT_EQ(row.content, blob);
    EXPECT_EQ(row.timestamp, kOld);  // only the bytes arrived
  }
  EXPECT_EQ(db().getAttachmentWithContent(deletedPending)->content, std::nullopt);
  EXPECT_EQ(db().getAttachmentWithContent(other)->content, std::nullopt);
  EXPECT_EQ(historyCount(), 0);
  EXPECT_EQ(db().missingBlobHashes(), std::vector<std::string>{std::string(64, '0')});
  // No live row waits for this hash any more, so a repeated fill changes nothing and returns 0.
  EXPECT_EQ(db().fillBlob(hash, blob), 0);

  // Deleted rows still answer for their bytes.
  const auto kept = rawRow(bytesOf("deleted but held"), QivDatabase::blobId(bytesOf("deleted but held")), 1);
  EXPECT_EQ(db().findBlobLocally(db().getAttachmentWithContent(kept)->contentHash), bytesOf("deleted but held"));
  EXPECT_EQ(db().findBlobLocally(hash), blob);
}

// A streamed fill writes into the rows while it reads, so every way the
// source can turn out wrong must leave the rows without content.
TEST_F(FilesTest, StreamedFillRollsBackWhatTheSourceTurnsOutWrong) {
  const Bytes blob = randomBytes(3 * 1024 * 1024 + 17, 5);  // more than one store slice
  const std::string hash = QivDatabase::blobId(blob);
  const auto a = rawRow(std::nullopt, hash);
  const auto b = rawRow(std::nullopt, hash);
  struct Source : BlobByteSource {
    Bytes bytes;
    std::size_t at = 0;
    bool refuse = false;
    std::size_t read(std::span<std::uint8_t> out) override {
      // Hands out at most 700,000 bytes a call, so the reader has to cope with short reads. At the
      // end of the bytes n becomes 0, which signals the end.
      const std::size_t n = std::min<std::size_t>({out.size(), bytes.size() - at, 700'000});
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
      at += n;
      return n;
    }
    void finish() override {
      // Stands for a source that can judge its data only after the last byte, when the rows have
      // already been written to.
      if (refuse) throw std::runtime_error("tag refused");
    }
  };
  Bytes altered = blob;
  // Flips one bit in the middle. The length still matches, so only the hash can reveal it.
  altered[2'000'000] ^= 1;
  // Length is what the caller announces, and it is set apart from the bytes the source really
  // holds: "shorter" has one byte fewer than announced, "longer" one byte more.
  const struct {
    const char* name;
    Bytes bytes;
    std::int64_t length;
    bool refuse;
    std::string error;
  } cases[] = {
      {"other bytes", altered, std::ssize(blob), false, "Content does not hash to " + hash},
      {"refused at the end", blob, std::ssize(blob), true, "tag refused"},
      {"shorter", Bytes(blob.begin(), blob.end() - 1), std::ssize(blob), false, "Blob content is shorter than announced"},
      {"longer", blob, std::ssize(blob) - 1, false, "Blob content is longer than announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    source.bytes = c.bytes;
    source.refuse = c.refuse;
    try {
      db().fillBlobFrom(hash, c.length, source);
      ADD_FAILURE() << "filled";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // All cases share the same two rows, so each failure must leave them pending for the next case
    // to start from the same state.
    EXPECT_EQ(db().getAttachmentWithContent(a)->content, std::nullopt);
    EXPECT_EQ(db().missingBlobHashes(), std::vector<std::string>{hash});
  }
  Source source;
  source.bytes = blob;
  EXPECT_EQ(db().fillBlobFrom(hash, std::ssize(blob), source), 2);
  EXPECT_EQ(db().getAttachmentWithContent(a)->content, blob);
  EXPECT_EQ(db().getAttachmentWithContent(b)->content, blob);
}

TEST_F(FilesTest, SlicesEqualTheSameRangeReadByDd) {
  const Bytes content = randomBytes(5000, 2);
  create(1, "big.bin", content);
  const auto file = writeFile(content);
  struct Range {
    std::int64_t offset, length;
  };
  // Ranges past the end are trimmed: 4990+100 yields the last 10 bytes, and 5000+10 yields an
  // empty slice, not a missing one. The last two use an offset of 6,442,450,944 and a length of
  // 8,589,934,592, which do not fit in 32 bits.
  for (const Range r : std::vector<Range>{
           {0, 10}, {0, 5000}, {0, 6000}, {1, 1}, {123, 456}, {4990, 100}, {4999, 1}, {5000, 10}, {7000, 10},
           {3 * (std::int64_t{1} << 31), 10}, {10, std::int64_t{1} << 33}}) {
    const std::string expected =
        runShell("dd if='" + file.string() + "' iflag=skip_bytes,count_bytes skip=" + std::to_string(r.offset) +
                 " count=" + std::to_string(r.length) + " status=none");
    const auto slice = db().readAttachmentSlice("w-big.bin", r.offset, r.length);
    ASSERT_TRUE(slice.has_value()) << r.offset << "+" << r.length;
    EXPECT_EQ(std::string(slice->begin(), slice->end()), expected) << r.offset << "+" << r.length;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(db().getAttachmentSize("w-big.bin"), 5000);
}

TEST_F(FilesTest, SlicesAndSizesOfMissingPendingAndDeletedAttachments) {
  const auto small = create(1, "small", bytesOf("abcd"));
  EXPECT_EQ(db().readAttachmentSlice("w-small", 0, 10), bytesOf("abcd"));
  EXPECT_EQ(db().readAttachmentSlice("w-small", 2, 0), Bytes{});
  EXPECT_EQ(db().readAttachmentSlice("nobody", 0, 0), Bytes{});  // no query for an empty range
  EXPECT_EQ(db().readAttachmentSlice("nobody", 0, 1), std::nullopt);
  EXPECT_THROW(db().readAttachmentSlice("w-small", -1, 1), std::invalid_argument);

  const auto empty = create(1, "empty", Bytes{});
  // An attachment with no bytes is still present, so it gives an empty slice and size 0; null is
  // kept for content that cannot be served.
  EXPECT_EQ(db().readAttachmentSlice("w-empty", 0, 5), Bytes{});
  EXPECT_EQ(db().getAttachmentSize("w-empty"), 0);
  (void)empty;

  // Marking a complete row as pending drops its bytes, so slice and size turn null until the new
  // blob arrives.
  db().markAttachmentPendingBlob(small, std::string(64, 'f'), "2024-01-01T00:00:00Z");
  EXPECT_EQ(db().readAttachmentSlice("w-small", 0, 1), std::nullopt);
  EXPECT_EQ(db().getAttachmentSize("w-small"), std::nullopt);

  create(1, "gone", bytesOf("xyz"));
  db().deleteAttachment(db().getAttachmentByWorldId("w-gone")->id);
  EXPECT_EQ(db().readAttachmentSlice("w-gone", 0, 3), std::nullopt);
  EXPECT_EQ(db().getAttachmentSize("w-gone"), std::nullopt);
  EXPECT_EQ(db().getAttachmentSize("nobody"), std::nullopt);
}

TEST_F(FilesTest, ListsCountsAndLabels) {
  const auto second = create(1, "second", bytesOf("22"), 5);
  const auto first = create(1, "first", bytesOf("1"), 1);
  const auto gone = create(1, "gone", bytesOf("3"), 0);
  create(2, "elsewhere", bytesOf("4"));
  const auto pending = rawRow(std::nullopt, std::string(64, 'd'));
  // Raw rows belong to task 9, so this one is moved by SQL into task 1 with an order that puts it
  // last.
  store_.sql().execute("UPDATE file SET task_id = 1, order_id = 9 WHERE id = ?", pending);
  db().deleteAttachment(gone);

  const auto rows = db().getAttachmentsForTask(1);
  const auto summaries = db().getAttachmentSummariesForTask(1);
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(rows[0].id, first);
  EXPECT_EQ(rows[1].id, second);
  EXPECT_EQ(rows[2].id, pending);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileEntry& row = rows[i];
    // A pending row has a null size in its summary, which keeps it distinct from an empty file of
    // size 0.
    const std::optional<std::int64_t> size =
        row.content ? std::optional<std::int64_t>(static_cast<std::int64_t>(row.content->size())) : std::nullopt;
    EXPECT_EQ(summaries[i], (QivDatabase::FileSummaryRow{row.id, row.taskId, row.worldId, row.filename, size,
                                                         row.contentHash, row.orderId, row.timestamp, row.removed}));
  }
  EXPECT_EQ(db().getAttachmentCount(1), 3);
  EXPECT_EQ(db().getAttachmentCount(77), 0);
  EXPECT_EQ(db().getAllFileRows().size(), 5u);

  EXPECT_EQ(db().getAttachmentLabel(gone), (QivDatabase::AttachmentLabel{"gone", 1}));
  EXPECT_EQ(db().getAttachmentLabel(999), std::nullopt);
  EXPECT_EQ(db().getAttachmentByWorldId("nobody"), std::nullopt);
  EXPECT_EQ(db().getAttachmentWithContent(999), std::nullopt);
}

TEST_F(FilesTest, ListsBreakOrderTiesById) {
  std::vector<std::int64_t> made;
  for (std::int64_t order : {5, 1, 5, 1, 5}) made.push_back(create(1, "a", bytesOf("x"), order));
  // An index on order_id read backwards (as a planner may choose) hands out
  // equal keys in descending id order; the lists must not follow it.
  store_.sql().executeScript("CREATE INDEX test_file_order_desc ON file (task_id, order_id DESC)");
  // The two rows of order 1 come first, then the three of order 5, each group by rising id.
  const std::vector<std::int64_t> expected{made[1], made[3], made[0], made[2], made[4]};
  std::vector<std::int64_t> rows;
  for (const FileEntry& row : db().getAttachmentsForTask(1)) rows.push_back(row.id);
  std::vector<std::int64_t> summaries;
  for (const auto& row : db().getAttachmentSummariesForTask(1)) summaries.push_back(row.id);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(summaries, expected);
}

TEST_F(FilesTest, InsertHistoryAndTheLatestRowOfAField) {
  const auto id = create(1, "a", bytesOf("x"));
  const auto first = db().insertFileHistory("filename", id, "b", {.timestamp = "2030-01-01T00:00:00Z"});
  // 01:00 at +01:00 is the same instant as the row before, so the higher id has to decide. The row
  // added next has the highest id but an earlier time, so id alone must not decide either.
  const auto tie = db().insertFileHistory("filename", id, "c",
                                          {.oldValue = "b", .timestamp = "2030-01-01T01:00:00+01:00", .isRemote = true});
  db().insertFileHistory("filename", id, "z", {.timestamp = "2029-01-01T00:00:00Z"});
  const HistoryFileData latest = *db().getLatestFileHistoryForField(id, "filename");
  EXPECT_GT(tie, first);
  EXPECT_EQ(latest.id, tie);
  EXPECT_EQ(latest.timestamp, "2030-01-01T00:00:00.000000Z");
  EXPECT_EQ(latest.worldId, "w-a");
  EXPECT_EQ(latest.isRemote, 1);
  EXPECT_EQ(db().getLatestFileHistoryForField(id, "removed"), std::nullopt);

  // History can be added for a file id that has no row; the world id, otherwise taken from the
  // file, is then empty.
  db().insertFileHistory("removed", id + 40, "1");
  EXPECT_EQ(db().getLatestFileHistoryForField(id + 40, "removed")->worldId, "");
}

TEST_F(FilesTest, AWriteWhoseHistoryFailsLeavesNoChangeBehind) {
  const auto id = create(1, "a", bytesOf("x"));
  // Ageing the row makes a restamp that survived the failed write visible in the comparison below.
  age(id);
  const FileEntry before = *db().getAttachmentWithContent(id);
  store_.sql().executeScript(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON history_file BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  EXPECT_THROW(db().updateAttachment(id, {.filename = "b"}), SqlError);
  EXPECT_THROW(db().updateAttachmentContent(id, bytesOf("y")), SqlError);
  EXPECT_THROW(db().deleteAttachment(id), SqlError);
  EXPECT_THROW(db().createAttachment({.content = bytesOf("z"), .filename = "c", .taskId = 1, .worldId = "c"}),
               SqlError);
  const std::string remote = "2024-01-01T00:00:00Z";
  EXPECT_THROW(db().markAttachmentPendingBlob(id, std::string(64, 'a'), remote), SqlError);
  EXPECT_EQ(db().getAllFileRows(), std::vector<FileEntry>{before});

  // The failed delete inside an open transaction must undo only its own changes. The exception is
  // caught within the callback, so the outer transaction still commits the property.
  db().transaction([&] {
    db().setProperty("kept", "yes");
    EXPECT_THROW(db().deleteAttachment(id, remote), SqlError);
  });
  EXPECT_EQ(db().getProperty("kept"), "yes");
  EXPECT_EQ(db().getAttachmentWithContent(id), before);
}

}  // namespace
}  // namespace qiv
