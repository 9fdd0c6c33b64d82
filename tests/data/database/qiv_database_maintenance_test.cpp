/*
 * Checks the maintenance steps that make an encrypted database smaller or fill in data it lacks.
 * The first test writes bulky rows with raw SQL in one transaction, runs the compaction steps
 * twice where it matters, and then rewrites the file, comparing its size on disk before and after.
 * The second inserts rows with no hash and lets the backfill fill them in. Both work on a database
 * file in a temporary directory of their own, and reach its connection directly, since the rows
 * they need are in states written straight into the tables.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/utils/hashing.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"

namespace qiv {
namespace {

// Keeps the low eight bits of each draw. The generator is taken by reference, so successive calls
// continue one sequence and give different blobs, while a fixed seed makes each run repeat the
// same bytes.
Blob randomBytes(std::size_t size, std::mt19937& random) {
  Blob bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

class QivDatabaseMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qiv-maintenance-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise bring its old
    // database into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "compact.qiv").string();
    db_ = QivDatabase::fromPath(path_, std::string("pw"));
    ASSERT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
  }
  void TearDown() override {
    // The database has to close its file before the directory under it is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Looks the connection up through db_ at each call, so it follows a reopened database. A
  // reference kept across db_.reset() would dangle.
  SqlConnection& sql() { return QivDatabaseInternals::connection(*db_); }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<QivDatabase> db_;
};

TEST_F(QivDatabaseMaintenanceTest, CompactionShrinksTheFileAndKeepsBytesALiveAttachmentShares) {
  std::mt19937 random(7);
  const std::string ts = QivDatabase::nowIso();
  const Blob shared = randomBytes(100 * 1024, random);
  std::vector<Blob> historyBytes;
  db_->transaction([&] {
    // Title history as older versions wrote it: every row with the full old
    // text, although the new values are patches.
    const std::string longTitle(4000, 't');
    // 100 tasks with 6 changes each give 600 rows of 4001 characters, about 2.4 MB of old text.
    // The digit at the end makes the six old values of a task differ.
    for (int task = 1; task <= 100; ++task) {
      for (int change = 0; change < 6; ++change) {
        sql().execute(
            "INSERT INTO history_task (task_id, world_id, field, old_value, new_value, timestamp) VALUES (?, ?, "
            "'title', ?, '@@ -1,3 +1,4 @@', ?)",
            task, "w-" + std::to_string(task), longTitle + std::to_string(change), ts);
      }
    }
    // Attachment history holding the bytes as Base64.
    for (int i = 0; i < 100; ++i) {
      // 16 KiB become 21848 Base64 characters, so these 100 rows add about 2.2 MB.
      historyBytes.push_back(randomBytes(16 * 1024, random));
      sql().execute(
          "INSERT INTO history_file (file_id, world_id, field, old_value, new_value, timestamp) VALUES (?, ?, "
          "'content', NULL, ?, ?)",
          i + 1, "w-file", base64Encode(historyBytes.back()), ts);
    }
    const std::string sharedHash = sha256Hex(shared);
    // Two rows carry the same bytes and hash, one live and one removed. The removed one must keep
    // its content for as long as the live one uses that hash.
    sql().execute(
        "INSERT INTO file (task_id, world_id, filename, content, content_hash, timestamp, removed) VALUES "
        "(1, 'live', 'a.bin', ?, ?, ?, 0), (2, 'removed-shared', 'b.bin', ?, ?, ?, 1)",
        shared, sharedHash, ts, shared, sharedHash, ts);
    for (int i = 0; i < 40; ++i) {
      const Blob bytes = randomBytes(64 * 1024, random);
      sql().execute(
          "INSERT INTO file (task_id, world_id, filename, content, content_hash, timestamp, removed) VALUES "
          "(3, ?, 'gone.bin', ?, ?, ?, 1)",
          "gone-" + std::to_string(i), bytes, sha256Hex(bytes), ts);
    }
  });
  const auto before = std::filesystem::file_size(path_);

  db_->compactTaskHistoryOldValues();
  // One old value survives for each task, 100 out of 600. The next query pins down which: the row
  // with the lowest id, so the starting text remains.
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM history_task WHERE old_value <> ''"), 100);
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM history_task WHERE old_value <> '' AND id IN (SELECT min(id) FROM "
                             "history_task GROUP BY task_id)"),
            100);

  EXPECT_EQ(db_->compactFileHistoryContent(), 100);
  // A second run finds nothing left to convert, so repeating the step does no harm.
  EXPECT_EQ(db_->compactFileHistoryContent(), 0);
  // Ids count from 1 in a fresh table, so id 7 is the blob at index 6.
  EXPECT_EQ(sql().queryText("SELECT new_value FROM history_file WHERE id = 7"), "blob:" + sha256Hex(historyBytes[6]));

  // 40 and not 41: the 'gone' rows lose their content, but the removed twin of the live attachment
  // is passed over.
  EXPECT_EQ(db_->collectRemovedBlobs(), 40);
  EXPECT_EQ(db_->collectRemovedBlobs(), 0);
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM file WHERE content IS NOT NULL"), 2);  // live and its twin
  // Rows whose content was dropped still keep their hash.
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM file WHERE content_hash = ''"), 0);

  // SQLite can't run VACUUM inside a transaction, and the wrapper reports this as a StateError.
  EXPECT_THROW(db_->transaction([&] { db_->vacuum(); }), StateError);
  db_->vacuum();
  const auto after = std::filesystem::file_size(path_);
  EXPECT_LT(after, before / 4) << before << " -> " << after;
  // The exclusive lock keeps the rollback journal between transactions; the
  // rewrite's journal holds every page of the old file and must not stay
  // on disk beside the smaller one until the program quits.
  const std::string journal = path_ + "-journal";
  const auto kept = std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0;
  EXPECT_LT(kept, before / 4) << "journal kept after the rewrite: " << kept;
  EXPECT_EQ(sql().queryText("PRAGMA integrity_check"), "ok");

  // The file still opens with its key after the rewrite.
  db_.reset();
  // The first instance must be gone by now, because it held the exclusive lock on the file.
  db_ = QivDatabase::fromPath(path_, std::string("pw"));
  ASSERT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
  EXPECT_EQ(sql().queryInt64("SELECT length(content) FROM file WHERE world_id = 'removed-shared'"), 100 * 1024);
}

TEST_F(QivDatabaseMaintenanceTest, BackfillsHashOnlyRowsWithoutAHash) {
  const std::string ts = QivDatabase::nowIso();
  // Bigger than one hashing slice, so the slices must join up.
  std::mt19937 random(3);
  const Blob large = randomBytes((1 << 20) * 2 + 123, random);
  // Row a has bytes and b an empty blob, both without a hash; c has no content at all; d already
  // has a hash. Only a and b may be filled, hence the count of 2 below.
  sql().execute(
      "INSERT INTO file (task_id, world_id, content, content_hash, timestamp) VALUES (1, 'a', ?, '', ?), "
      "(1, 'b', X'', '', ?), (1, 'c', NULL, '', ?), (1, 'd', X'01', 'kept', ?)",
      large, ts, ts, ts, ts);
  sql().execute(
      "INSERT INTO sync_packets (origin_device_id, counter, payload, stored_at) VALUES ('x', 1, X'0102', ?), "
      "('x', 2, X'03', ?)",
      ts, ts);
  EXPECT_EQ(db_->backfillFileContentHashes(), 2);
  EXPECT_EQ(db_->backfillFileContentHashes(), 0);
  // Listed in id order. The empty blob gets the hash of zero bytes, while the missing content of c
  // stays unhashed and shows as two commas in a row. 'kept' is no real hash, so recomputing d
  // would be noticed.
  EXPECT_EQ(sql().queryText("SELECT group_concat(content_hash, ',') FROM (SELECT content_hash FROM file ORDER BY id)"),
            sha256Hex(large) + "," + sha256Hex(std::string_view()) + ",,kept");
  EXPECT_EQ(db_->backfillSyncPacketHashes(), 2);
  EXPECT_EQ(sql().queryText("SELECT payload_hash FROM sync_packets WHERE counter = 2"),
            sha256Hex(Blob{0x03}));
}

}  // namespace
}  // namespace qiv
