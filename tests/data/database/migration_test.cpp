// Upgrades of older files. The files of each older version are made at test
// time by tests/data/database/fixtures/make_fixture.sh through the sqlcipher
// tool, from the layout of version 14 minus what the later steps add.
#include "data/database/migration.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/utils/hashing.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "support/killed_helper.h"

namespace qiv {
namespace {

const std::string kFixtureScript = std::string(QIV_SOURCE_DIR) + "/tests/data/database/fixtures/make_fixture.sh";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string blobRef(std::string_view bytes) { return "blob:" + sha256Hex(bytes); }

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qiv-migration-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name) { return (dir_ / name).string(); }

  // Writes a file of schema `version` at `path` with the sqlcipher tool.
  void makeFixture(int version, const std::string& path, const std::optional<std::string>& password,
                   int bulkFiles = 0) {
    std::string env;
    if (password) env += "QIV_FIXTURE_KEY='" + QivDatabase::keyTextFor(*password) + "' ";
    if (bulkFiles) env += "QIV_FIXTURE_BULK_FILES=" + std::to_string(bulkFiles) + " ";
    const std::string command = env + "sh '" + kFixtureScript + "' " + std::to_string(version) + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // type, name, table and SQL text of every schema entry, sorted.
  static std::vector<std::string> schemaOf(QivDatabase& db) {
    Statement s = QivDatabaseInternals::connection(db).prepare(
        "SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') FROM sqlite_master ORDER BY 1");
    std::vector<std::string> rows;
    while (s.step()) rows.push_back(s.text(0));
    return rows;
  }

  std::vector<std::string> freshSchema() {
    auto db = QivDatabase::fromPath(file("fresh.qiv"), std::nullopt);
    EXPECT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
    return schemaOf(*db);
  }

  std::filesystem::path dir_;
};

TEST_F(MigrationTest, EveryOlderVersionUpgradesToTheLayoutOfANewFileKeepingRowsAndHistory) {
  const std::vector<std::string> fresh = freshSchema();
  // The 28 entities, sqlite_sequence and the engine's indexes of the five
  // text primary keys.
  ASSERT_EQ(fresh.size(), 34u);

  for (const int version : {1, 2, 3, 6, 8, 11, 13, 14}) {
    for (const bool keyed : {false, true}) {
      SCOPED_TRACE("version " + std::to_string(version) + (keyed ? " keyed" : " plain"));
      const std::string path = file("v" + std::to_string(version) + (keyed ? "k" : "p") + ".qiv");
      const std::optional<std::string> password = keyed ? std::optional<std::string>("pw") : std::nullopt;
      makeFixture(version, path, password);

      auto db = QivDatabase::fromPath(path, password);
      ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
      SqlConnection& sql = QivDatabaseInternals::connection(*db);
      EXPECT_EQ(sql.queryInt64("PRAGMA user_version"), 15);
      EXPECT_EQ(schemaOf(*db), fresh);
      EXPECT_EQ(sql.queryText("PRAGMA integrity_check"), "ok");

      // Rows survive, the old note column's values included; ids are never
      // reused although task 4 was deleted.
      EXPECT_EQ(sql.queryText("SELECT group_concat(id || ':' || title || ':' || COALESCE(content, '-'), ',') FROM "
                              "(SELECT * FROM tasks ORDER BY id)"),
                "1:Inbox:<p>Inbox notes</p>,2:Plan:-,3:Trip:trip note");
      EXPECT_EQ(sql.queryInt64("SELECT seq FROM sqlite_sequence WHERE name = 'tasks'"), 4);
      EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM timeline"), 2);
      EXPECT_EQ(db->getProperty("ui_tree_state"), "{\"expanded\":[1]}");
      EXPECT_EQ(db->getProperty("version"), "0");

      // Derived columns are filled: attachment and packet hashes.
      Statement files = sql.prepare("SELECT content, content_hash FROM file ORDER BY id");
      int withBytes = 0;
      while (files.step()) {
        if (files.isNull(0)) continue;
        ++withBytes;
        EXPECT_EQ(files.text(1), sha256Hex(files.blob(0)));
      }
      EXPECT_EQ(withBytes, 4);
      EXPECT_EQ(sql.queryText("SELECT content_hash FROM file WHERE id = 5"),
                version < 11 ? "" : sha256Hex(std::string_view("not here yet")));

      // Step 6 drops the old sync watermarks and asks for a full repackage.
      EXPECT_EQ(db->getProperty("sync_last_sequence"), std::nullopt);
      EXPECT_EQ(db->getProperty("sync_pushed_task_hid"), std::nullopt);
      EXPECT_EQ(db->getProperty("sync_v2_repackage_needed"),
                version < 6 ? std::optional<std::string>("1") : std::nullopt);

      // A partial download of an older file stays resumable.
      if (version >= 13) {
        const std::string waiting = sha256Hex(std::string_view("not here yet"));
        sql.execute("UPDATE blob_fetches SET updated_at = ?", QivDatabase::nowIso());  // the fixture's time is old
        EXPECT_EQ(db->getBlobFetch(waiting), (BlobFetchState{.received = {1, 2}, .total = 12}));
      }

      if (version < 2) {
        // The history tables are new and complete.
        EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM history_task"), 0);
        continue;
      }
      EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM history_task"), 9);
      EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM history_file"), 6);
      EXPECT_EQ(sql.queryText("SELECT group_concat(world_id, ',') FROM (SELECT world_id FROM history_task ORDER BY id)"),
                "w-task-1,w-task-1,w-task-1,w-task-2,w-task-2,w-task-1,w-task-1,w-task-1,");
      EXPECT_EQ(sql.queryText("SELECT world_id FROM history_timeline"), "w-time-1");
      EXPECT_EQ(sql.queryInt64("SELECT sum(is_remote) FROM history_task"), version < 5 ? 0 : 1);

      if (version >= 6) {
        Statement packets = sql.prepare("SELECT payload, payload_hash FROM sync_packets");
        int count = 0;
        while (packets.step()) {
          ++count;
          EXPECT_EQ(packets.text(1), sha256Hex(packets.blob(0)));
        }
        EXPECT_EQ(count, 3);
      }

      // Title and content history: a full old text stays only on the first
      // row of a task and field, and on rows whose new value is no patch.
      EXPECT_EQ(sql.queryText("SELECT group_concat(id || '=' || COALESCE(old_value, '-'), ',') FROM "
                              "(SELECT * FROM history_task ORDER BY id)"),
                "1=-,2=,3=,4=Plan,5=,6=-,7=x,8=0,9=-");

      // Attachment history: Base64 bytes become blob references, anything
      // else stays as it was.
      Statement history = sql.prepare("SELECT old_value, new_value FROM history_file ORDER BY id");
      std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> values;
      while (history.step()) values.emplace_back(history.optionalText(0), history.optionalText(1));
      const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> expected = {
          {std::nullopt, "notes.txt"},
          {std::nullopt, blobRef("shared attachment bytes")},
          {blobRef("the first version of gone.bin"), blobRef("bytes only a removed attachment holds")},
          {std::nullopt, "not Base64!"},
          {blobRef("shared attachment bytes"), ""},
          {std::nullopt, "QUJD"},
      };
      EXPECT_EQ(values, expected);
    }
  }
}

TEST_F(MigrationTest, AFileOfANewerVersionIsRefusedAndLeftByteForByte) {
  const std::string path = file("v16.qiv");
  makeFixture(16, path, std::nullopt);
  const std::string before = readFile(path);

  auto db = QivDatabase::fromPath(path, std::nullopt);
  EXPECT_FALSE(db->verifyAccess());
  EXPECT_EQ(db->lastAccessFailure(), AccessFailure::NewerVersion);
  EXPECT_EQ(db->lastAccessFailureMessage().rfind(
                "This database was created by a newer version of qiv (schema version 16).", 0),
            0u)
      << db->lastAccessFailureMessage();
  db.reset();
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

TEST_F(MigrationTest, AFailingStepLeavesTheFileAtItsOldVersion) {
  // Version 9 by its number, but without the history tables: steps 10 and
  // 11 change the file before step 12 fails.
  const std::string path = file("broken.qiv");
  ASSERT_EQ(std::system(("sqlcipher '" + path +
                         "' 'CREATE TABLE file (id INTEGER PRIMARY KEY, task_id INTEGER, content BLOB, timestamp TEXT); "
                         "INSERT INTO file VALUES (1, 1, zeroblob(3), 0); "
                         "CREATE TABLE sync_packets (origin_device_id TEXT, counter INTEGER, payload BLOB, stored_at "
                         "TEXT); INSERT INTO sync_packets VALUES (1, 1, zeroblob(2), 0); PRAGMA user_version = 9;'")
                            .c_str()),
            0);
  const std::string before = readFile(path);
  auto db = QivDatabase::fromPath(path, std::nullopt);
  EXPECT_FALSE(db->verifyAccess());
  EXPECT_EQ(db->lastAccessFailure(), AccessFailure::Other);
  EXPECT_NE(db->lastAccessFailureMessage().find("history_file"), std::string::npos) << db->lastAccessFailureMessage();
  db.reset();
  EXPECT_EQ(readFile(path), before);
}

TEST_F(MigrationTest, AnUpgradeKilledDuringABackfillLeavesTheOldVersionAndTheNextOpenCompletesIt) {
  const std::string path = file("big.qiv");
  // 250 attachments of 32 KiB: far more than the page cache holds, so the
  // back-fill's pages spill into the file before the process dies.
  makeFixture(8, path, std::string("pw"), 250);
  // What another reader sees with the sqlcipher tool.
  auto probe = [](const std::string& file) {
    const std::string command = "printf \"PRAGMA key = '%s';\\nPRAGMA user_version;\\nPRAGMA integrity_check;\\n"
                                "SELECT name, sql FROM sqlite_master ORDER BY name;\\n"
                                "SELECT total(length(old_value)) FROM history_task;\\n\" '" +
                                QivDatabase::keyTextFor("pw") + "' | sqlcipher '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string answer;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) answer += buffer;
    if (pipe) ::pclose(pipe);
    return answer;
  };
  const std::string before = probe(path);

  test::HelperToKill upgrade(QIV_STORE_TEST_HELPER, {"upgrade-hang", path, "pw"});
  const std::string seen = upgrade.readUntil("inside\n");
  ASSERT_NE(seen.find("inside\n"), std::string::npos) << seen;
  EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
  ASSERT_TRUE(upgrade.kill());

  // Another reader finds the file exactly as it was before the upgrade:
  // its version, its layout and the rows the first steps had rewritten.
  EXPECT_EQ(probe(path), before);
  EXPECT_EQ(before.substr(0, 5), "8\nok\n") << before;

  auto db = QivDatabase::fromPath(path, std::string("pw"));
  ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
  SqlConnection& sql = QivDatabaseInternals::connection(*db);
  EXPECT_EQ(sql.queryInt64("PRAGMA user_version"), 15);
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM file WHERE content IS NOT NULL AND content_hash = ''"), 0);
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM file"), 255);
  EXPECT_EQ(sql.queryText("PRAGMA integrity_check"), "ok");
}

TEST(MigrationBlobRefTest, OnlyStrictBase64BecomesABlobReference) {
  const std::string ref = blobRef("hello");
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"aGVsbG8=", ref},
      {ref, std::nullopt},                       // already a reference
      {"blob:" + std::string(64, 'A'), std::nullopt},  // not a reference, and ':' is not Base64
      {"aGVsbG8", std::nullopt},                 // padding missing
      {"aGVs bG8=", std::nullopt},               // white space
      {"not Base64!", std::nullopt},
      {"QUJD", blobRef("ABC")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maintenance::base64ToBlobRef(c.value), c.expected) << c.value.value_or("<none>");
  }
}

}  // namespace
}  // namespace qiv
