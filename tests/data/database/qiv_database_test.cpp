/*
 * Exercises QivDatabase against real files in a temporary directory, checking results through the
 * class and, where encryption or file contents matter, through the openssl, sqlcipher and sqlite3
 * command line tools. The access tests open a path with fromPath, call verifyAccess and then read
 * the recorded failure cause. The crash tests start a helper process, wait for its marker text,
 * kill it and reopen the file it leaves behind. The remaining tests cover nested transactions, the
 * timestamp text format, and how local edits are stamped when the clock lags behind received
 * history.
 */
#include "data/database/qiv_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/database/qiv_database_internal.h"
#include "support/killed_helper.h"

namespace qiv {
namespace {

// Runs `command` with sh and answers its standard output.
std::string runShell(const std::string& command) {
  // Stays empty when the pipe cannot be opened. The exit status is not reported either, so callers
  // judge a command by its text and add 2>&1 where error output should show up in a failed
  // comparison.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  // The count from fread bounds each append, so output longer than 4096 bytes arrives in pieces
  // and zero bytes survive.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Reduces a schema dump to sorted CREATE lines that can be compared with schemaLinesOf. A
// statement spread over several lines would contribute just its first line, so the comparison
// relies on one line per statement. The sqlite_sequence table is dropped because SQLite makes it
// by itself for AUTOINCREMENT tables.
std::vector<std::string> createLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match at the start of the line alone, which makes it a prefix
    // test.
    if (line.rfind("CREATE", 0) == 0 && line.find("sqlite_sequence") == std::string::npos) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Gives each test its own directory. The process id and the test name are both in the directory
// name, so test processes running side by side do not share files.
class QivDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qiv-db-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory with the same process id and test
    // name; old databases in it would change what fromPath finds.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const char* name) { return (dir_ / name).string(); }

  // Creates a database at `path`, keyed with `password`, with one property.
  void create(const std::string& path, std::optional<std::string> password) {
    // The handle is local and gone on return, so the caller can open the same path again. A failed
    // ASSERT leaves this helper alone: the property is not written, but the calling test carries
    // on.
    auto db = QivDatabase::fromPath(path, std::move(password));
    ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
    db->setProperty("made", "yes");
  }

  // Reads the schema as this connection sees it and shapes it like the tool's .schema output: one
  // statement per entry, a semicolon added because sqlite_master stores none, and sorted so that
  // creation order does not matter.
  std::vector<std::string> schemaLinesOf(QivDatabase& db) {
    // Automatic indexes behind UNIQUE and PRIMARY KEY constraints have a NULL sql column and do
    // not appear in .schema, so they are left out here too.
    Statement s = QivDatabaseInternals::connection(db).prepare("SELECT sql FROM sqlite_master WHERE sql NOT NULL");
    std::vector<std::string> lines;
    while (s.step()) {
      std::string sql = s.text(0);
      if (sql.find("sqlite_sequence") == std::string::npos) lines.push_back(sql + ";");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::filesystem::path dir_;
};

// Recomputes the key text with openssl as an independent reference. The samples hold multi-byte
// characters, both kinds of quotes, a space and a dollar sign, so a change in encoding or quoting
// shows.
TEST_F(QivDatabaseTest, KeyTextIsBase64OfSha256OfTheUtf8Password) {
  for (const std::string password : {"secret", "pässwörd ✓", "a'b\"c $x"}) {
    const std::string key = QivDatabase::keyTextFor(password);
    // SHA-256 gives 32 bytes. Base64 turns every 3 bytes into 4 characters, so 11 groups make 44,
    // and the last group holds 2 bytes, which leaves one '=' of padding.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    ::setenv("QIV_TEST_PW", password.c_str(), 1);
    // The password travels in the environment so that its quotes and dollar sign need no shell
    // escaping. printf %s adds no newline, which would otherwise be hashed along with it.
    std::string expected = runShell("printf %s \"$QIV_TEST_PW\" | openssl dgst -sha256 -binary | base64");
    // Cuts the newline that base64 prints. With no output at all, find_last_not_of gives npos,
    // adding 1 wraps to 0, and erase(0) leaves the empty string as it is instead of throwing.
    expected.erase(expected.find_last_not_of('\n') + 1);
    EXPECT_EQ(key, expected) << password;
  }
  ::unsetenv("QIV_TEST_PW");
}

TEST_F(QivDatabaseTest, EncryptedFileOpensInTheSqlcipherToolWithTheKeyText) {
  const std::string path = file("enc.qiv");
  std::vector<std::string> ours;
  {
    // The enclosing block destroys this handle before the command line tool opens the same file.
    auto db = QivDatabase::fromPath(path, std::string("hunter2"));
    ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
    ours = schemaLinesOf(*db);
  }
  // The fixed count keeps the comparison below from passing on two empty lists. It has to follow
  // the schema whenever a table, index or other CREATE statement is added or dropped.
  ASSERT_EQ(ours.size(), 28u);
  // The key must be set before the first statement that reads the file. Base64 contains no single
  // quote, so the text fits into the SQL literal without escaping.
  const std::string script = "PRAGMA key = '" + QivDatabase::keyTextFor("hunter2") + "';\n.schema\n";
  ::setenv("QIV_TEST_SCRIPT", script.c_str(), 1);
  EXPECT_EQ(createLines(runShell("printf %s \"$QIV_TEST_SCRIPT\" | sqlcipher '" + path + "' 2>&1")), ours);
  // Without the key the tool cannot read it: the pages are encrypted.
  EXPECT_EQ(runShell("printf '.schema\\n' | sqlcipher '" + path + "' 2>&1").find("CREATE"), std::string::npos);
  ::unsetenv("QIV_TEST_SCRIPT");
}

TEST_F(QivDatabaseTest, PlainFileOpensWithPlainSqliteAndEmptyPasswordMeansNone) {
  const std::string path = file("plain.qiv");
  create(path, std::string(""));
  // The shell argument is in single quotes, so the SQL uses double quotes around made; SQLite
  // takes such a name as a string when no column matches it. The tool prints one result per line,
  // user_version first.
  EXPECT_EQ(runShell("sqlite3 '" + path + "' 'PRAGMA user_version; SELECT value FROM properties WHERE type = \"made\";'"),
            "15\nyes\n");
  auto again = QivDatabase::fromPath(path, std::nullopt);
  EXPECT_TRUE(again->verifyAccess());
  EXPECT_EQ(again->getProperty("made"), "yes");
}

TEST_F(QivDatabaseTest, WrongMissingAndSuperfluousPasswordsFailWithTheirCause) {
  const std::string encrypted = file("enc.qiv");
  const std::string plain = file("plain.qiv");
  create(encrypted, std::string("right"));
  create(plain, std::nullopt);
  struct Case {
    std::string path;
    std::optional<std::string> password;
    bool opens;
  };
  // The four refused cases share one failure value because they look alike to the engine: with a
  // wrong key, a missing key or a key on a plain file, the first page does not read as a database
  // header.
  const std::vector<Case> cases = {
      {encrypted, std::string("right"), true}, {encrypted, std::string("wrong"), false},
      {encrypted, std::nullopt, false},        {encrypted, std::string(""), false},
      {plain, std::string("any"), false},      {plain, std::nullopt, true},
  };
  // The handle ends with each pass, so no lock from one case can turn the next case's result into
  // Locked.
  for (const Case& c : cases) {
    auto db = QivDatabase::fromPath(c.path, c.password);
    const std::string label = c.path + " with " + c.password.value_or("<none>");
    EXPECT_EQ(db->verifyAccess(), c.opens) << label;
    EXPECT_EQ(db->lastAccessFailure(), c.opens ? AccessFailure::None : AccessFailure::NotADatabaseOrWrongKey)
        << label << ": " << db->lastAccessFailureMessage();
    if (c.opens) EXPECT_EQ(db->getProperty("made"), "yes");
  }
  // A failed open leaves the file as it was.
  EXPECT_TRUE(QivDatabase::fromPath(encrypted, std::string("right"))->verifyAccess());
}

TEST_F(QivDatabaseTest, AFileHeldByAnotherConnectionIsReportedLocked) {
  const std::string path = file("held.qiv");
  auto holder = QivDatabase::fromPath(path, std::string("pw"));
  ASSERT_TRUE(holder->verifyAccess());
  holder->setProperty("k", "v");  // the first write takes the exclusive lock for good
  // The password is right here, so the failure has to be told apart from a wrong key.
  auto second = QivDatabase::fromPath(path, std::string("pw"));
  EXPECT_FALSE(second->verifyAccess());
  EXPECT_EQ(second->lastAccessFailure(), AccessFailure::Locked) << second->lastAccessFailureMessage();
  // Closing releases the lock while the holder object still exists. The third handle can then open
  // the file, and the closed one throws when used instead of connecting again.
  holder->close();
  auto third = QivDatabase::fromPath(path, std::string("pw"));
  EXPECT_TRUE(third->verifyAccess());
  EXPECT_THROW(holder->getProperty("k"), StateError);
}

TEST_F(QivDatabaseTest, AFileWithTablesButNoSchemaVersionIsLeftAlone) {
  const std::string foreign = file("foreign.db");
  // sqlite3 leaves user_version at 0 in a file made this way, so the table is the one sign that
  // the file already belongs to something else.
  runShell("sqlite3 '" + foreign + "' 'CREATE TABLE t (x);'");
  auto other = QivDatabase::fromPath(foreign, std::nullopt);
  EXPECT_FALSE(other->verifyAccess());
  EXPECT_EQ(other->lastAccessFailure(), AccessFailure::Other);
  // The count of 1 is the table t alone, so no schema was added. The tool reads the file while
  // `other` still exists, which also shows that the refused handle keeps no exclusive lock.
  EXPECT_EQ(runShell("sqlite3 '" + foreign + "' 'SELECT count(*) FROM sqlite_master'"), "1\n");
}

// The file is unencrypted and plain sqlite3 could read it, so the refusal has to come from the
// check of the engine and not from the file. The check needs its own process because the library
// is chosen at load time.
TEST_F(QivDatabaseTest, AnEngineWithoutEncryptionRefusesEvenPlainFiles) {
  // This is where Debian-style x86-64 systems keep the library; on other systems the test is
  // skipped.
  const char* plainSqlite = "/usr/lib/x86_64-linux-gnu/libsqlite3.so.0";
  if (!std::filesystem::exists(plainSqlite)) GTEST_SKIP() << "no plain libsqlite3 to preload";
  const std::string path = file("plain.qiv");
  create(path, std::nullopt);
  // Plain sqlite3 first in the lookup order: what happens when a library
  // pulls it into the process ahead of SQLCipher.
  const std::string out = runShell(std::string("LD_PRELOAD=") + plainSqlite + " '" + QIV_STORE_TEST_HELPER +
                                   "' open '" + path + "' 2>&1");
  EXPECT_EQ(out,
            "refused 1 SQLCipher library not loaded: PRAGMA cipher_version returned nothing, so the process is "
            "using plain sqlite3. Refusing to open the database.\n");
}

TEST_F(QivDatabaseTest, KillingAWriterMidTransactionKeepsTheFileSoundAndCommittedRows) {
  const std::string path = file("crash.qiv");
  test::HelperToKill writer(QIV_STORE_TEST_HELPER, {"crash", path, "pw"});
  // Blocks until the helper reports that it is inside its second, still open transaction, so the
  // kill cannot come too early.
  const std::string seen = writer.readUntil("inside\n");
  ASSERT_NE(seen.find("committed\ninside\n"), std::string::npos) << seen;
  // This is SQLite's rollback journal. After the kill, the next open plays its old pages back and
  // so undoes the unfinished transaction.
  EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
  ASSERT_TRUE(writer.kill());

  auto db = QivDatabase::fromPath(path, std::string("pw"));
  ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
  auto& sql = QivDatabaseInternals::connection(*db);
  EXPECT_EQ(sql.queryText("PRAGMA integrity_check"), "ok");
  // The 100 rows committed before the kill must all be there, and of the rows written in the open
  // transaction none. A loss of either kind would pass the integrity check above, which looks at
  // structure and not at content.
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM properties WHERE type LIKE 'committed_%'"), 100);
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM properties WHERE type LIKE 'open_%'"), 0);
}

TEST_F(QivDatabaseTest, KillingTheWriterInTheMiddleOfALargeAttachmentLeavesNoneOfIt) {
  const std::string path = file("attach-crash.qiv");
  test::HelperToKill writer(QIV_STORE_TEST_HELPER, {"attach-hang", path, "pw"});
  ASSERT_EQ(writer.readUntil("\n"), "inside\n") << "the attachment's pages never reached the file before it was stored";
  ASSERT_TRUE(writer.kill());
  // 8u << 20 is 8,388,608 bytes. The size has to be read before the file is reopened, because the
  // rollback cuts the file back to its length before the transaction.
  EXPECT_GT(std::filesystem::file_size(path), 8u << 20) << "pages of the attachment were in the file";

  auto db = QivDatabase::fromPath(path, std::string("pw"));
  ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
  auto& sql = QivDatabaseInternals::connection(*db);
  EXPECT_EQ(sql.queryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM tasks"), 1) << "the task committed before the attachment stays";
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM file"), 0);
  // The history of the attachment belongs to the same transaction as its row, so it has to vanish
  // with it.
  EXPECT_EQ(sql.queryInt64("SELECT count(*) FROM history_file"), 0);
  const std::vector<TaskRow> tasks = db->getAllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(db->getAttachmentSummariesForTask(tasks.front().id).empty());
}

TEST_F(QivDatabaseTest, TransactionsNestAndNotifyAfterTheOutermostCommit) {
  auto db = QivDatabase::fromPath(file("t.qiv"), std::nullopt);
  ASSERT_TRUE(db->verifyAccess());
  // Collects one entry per notification, so both the number of calls and their contents can be
  // checked.
  std::vector<TableSet> heard;
  sigc::connection c = db->subscribeToTables({"properties", "history_task"}, [&](const TableSet& t) { heard.push_back(t); });
  db->transaction([&] {
    db->setProperty("a", "1");
    try {
      db->transaction([&] {
        db->setProperty("b", "2");
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {
    }
    // The inner transaction has ended by now, yet nothing may be heard while the outer one could
    // still roll back.
    EXPECT_TRUE(heard.empty());
  });
  EXPECT_EQ(db->getProperty("a"), "1");
  // The inner failure undoes its own write alone; the outer transaction catches the exception and
  // commits "a".
  EXPECT_EQ(db->getProperty("b"), std::nullopt);
  // One call for the whole nest. It names "properties" and not "history_task", which was
  // subscribed to but not written.
  EXPECT_EQ(heard, std::vector<TableSet>{TableSet{"properties"}});
}

TEST(QivDatabaseTimestampTest, FormatsAndParsesTimestampTexts) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // +01:00, +02:00 in summer
  ::tzset();
  using namespace std::chrono;
  // The value has a distinct number in each unit, so swapped fields would show in the text.
  const Instant t = sys_days(2024y / March / 5) + 7h + 8min + 9s + 123456us;
  EXPECT_EQ(QivDatabase::formatIso(t), "2024-03-05T07:08:09.123456Z");
  // The year is padded to four digits. With a fixed width, comparing two texts gives the same
  // order as comparing the times.
  EXPECT_EQ(QivDatabase::formatIso(Instant(sys_days(5y / January / 1))), "0005-01-01T00:00:00.000000Z");
  // 19 characters for date and time, a dot, 6 digits and the Z make 27.
  EXPECT_EQ(QivDatabase::nowIso().size(), 27u);

  // Pairs of input and stored UTC text. An offset is subtracted: 02:08:09-05 becomes 07:08:09.
  // Digits past the sixth are cut, not rounded, so .1234567891 ends as .123456. A text without an
  // offset is local time in the zone set above, so noon in July, at +02:00, becomes 10:00.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"2024-03-05T07:08:09.123456Z", "2024-03-05T07:08:09.123456Z"},
      {"2024-03-05T08:08:09+01:00", "2024-03-05T07:08:09.000000Z"},
      {"2024-03-05T08:08:09.5+0100", "2024-03-05T07:08:09.500000Z"},
      {"2024-03-05T02:08:09-05", "2024-03-05T07:08:09.000000Z"},
      {"2024-03-05T07:08:09.1234567891Z", "2024-03-05T07:08:09.123456Z"},
      {"2024-03-05 07:08:09.1z", "2024-03-05T07:08:09.100000Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000Z"},
      {"2024-03-05T07:08Z", "2024-03-05T07:08:00.000000Z"},
      {"2024-03-05T08:08:09", "2024-03-05T07:08:09.000000Z"},      // local, winter
      {"2024-07-01T12:00:00.25", "2024-07-01T10:00:00.250000Z"},   // local, summer
      {"2024-03-05", "2024-03-04T23:00:00.000000Z"},              // local midnight
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00.000000Z"},
  };
  for (const auto& [text, stored] : valid) {
    const auto parsed = QivDatabase::parseIso(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(QivDatabase::formatIso(*parsed), stored) << text;
    EXPECT_EQ(QivDatabase::normalizeIso(text), stored);
  }
  // A day such as February 30 is refused and not rolled over into March. Hour 24, minute 60, a dot
  // without digits, a one-digit offset, unpadded fields and trailing text are refused as well.
  for (const char* text : {"", "yesterday", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-05T24:00:00Z",
                           "2024-03-05T07:60:00Z", "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09+1",
                           "2024-03-05T07:08:09Zjunk", "2024-3-5T07:08:09Z", "2024-03-05T"}) {
    EXPECT_EQ(QivDatabase::parseIso(text), std::nullopt) << text;
  }
  // For the same kind of input parseIso answers nullopt while normalizeIso throws, so callers that
  // store a text cannot miss a bad one.
  EXPECT_THROW(QivDatabase::normalizeIso("nope"), InvalidDataError);
}

// A device whose clock is hours behind, editing a value it received from a
// device whose clock is hours ahead: every field a local write touches is
// stamped just after the newest time it has seen of that field, and again
// after its own stamp when it edits once more before its clock catches up.
TEST_F(QivDatabaseTest, LocalChangesAreStampedAfterTheNewestTimeOfTheirField) {
  auto db = QivDatabase::fromPath(file("stamps.qiv"), std::nullopt);
  ASSERT_TRUE(db->verifyAccess()) << db->lastAccessFailureMessage();
  using namespace std::chrono;
  // Cut to microseconds, the precision of the stored text, so that formatting and parsing give
  // back the same instant.
  const Instant realNow = time_point_cast<microseconds>(system_clock::now());
  Instant clock = realNow - hours(2);
  // The lambda holds a reference, so assigning to `clock` later moves the time the database sees.
  db->setClockForTesting([&clock] { return clock; });
  const Instant seen = realNow + hours(2);
  const std::string seenText = QivDatabase::formatIso(seen);

  const std::int64_t parent = db->createTask({.title = "parent", .worldId = "w-parent"});
  const std::int64_t task = db->createTask({.title = "task", .worldId = "w-task", .content = "note"});
  // From here on `file` is the attachment's id and hides the fixture's file() function.
  const std::int64_t file = db->createAttachment(
      {.content = {1, 2, 3}, .filename = "a.png", .orderId = 0, .taskId = task, .worldId = "w-file"});
  const std::int64_t record = db->createTimeRecord(
      {.taskId = task, .startTime = "2026-01-02T03:04:05.000Z", .worldId = "w-time", .endTime = "2026-01-02T04:00:00.000Z"});

  // Selects which history table, id column and row a case works on.
  enum class Of { task, file, record };
  struct Case {
    const char* name;
    Of of;
    const char* field;
    // The round number gives successive edits different values, so each edit is a real change. The
    // removals ignore it.
    std::function<void(int round)> change;
  };
  const std::vector<Case> cases = {
      {"title", Of::task, "title", [&](int round) { db->updateTask(task, {.title = "title " + std::to_string(round)}); }},
      {"note", Of::task, "content", [&](int round) { db->updateTask(task, {.content = "note " + std::to_string(round)}); }},
      {"move", Of::task, "parentId",
       [&](int round) {
         // Odd rounds set the parent and even rounds clear it, so rounds 1 to 4 alternate and none
         // repeats the state before it.
         db->updateTask(task, round % 2 ? QivDatabase::TaskUpdate{.parentId = parent}
                                        : QivDatabase::TaskUpdate{.clearParent = true});
       }},
      {"order", Of::task, "orderId", [&](int round) { db->updateTask(task, {.orderId = round + 10}); }},
      {"attachment name", Of::file, "filename",
       [&](int round) { db->updateAttachment(file, {.filename = "b" + std::to_string(round) + ".png"}); }},
      {"attachment order", Of::file, "orderId", [&](int round) { db->updateAttachment(file, {.orderId = round + 10}); }},
      {"attachment bytes", Of::file, "content",
       [&](int round) {
         const std::vector<std::uint8_t> bytes{4, 5, static_cast<std::uint8_t>(round)};
         db->updateAttachmentContent(file, bytes);
       }},
      {"record start", Of::record, "startTime",
       [&](int round) { db->updateTimeRecord(record, {.startTime = "2026-01-02T03:0" + std::to_string(round) + ":00.000Z"}); }},
      {"record end", Of::record, "endTime",
       [&](int round) { db->updateTimeRecord(record, {.endTime = "2026-01-02T05:0" + std::to_string(round) + ":00.000Z"}); }},
      // Removal last: the rows stay removed.
      {"attachment removal", Of::file, "removed", [&](int) { db->deleteAttachment(file); }},
      {"record removal", Of::record, "removed", [&](int) { db->deleteTimeRecord(record); }},
      {"task removal", Of::task, "removed", [&](int) { db->deleteTask(task); }},
  };
  SqlConnection& sql = QivDatabaseInternals::connection(*db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* table = c.of == Of::task ? "history_task" : c.of == Of::file ? "history_file" : "history_timeline";
    const char* idColumn = c.of == Of::task ? "task_id" : c.of == Of::file ? "file_id" : "timeline_id";
    const std::int64_t id = c.of == Of::task ? task : c.of == Of::file ? file : record;
    // The value another device wrote, received here.
    if (c.of == Of::task) {
      db->insertTaskHistory({.field = c.field, .newValue = "remote", .taskId = id, .timestamp = seenText, .isRemote = true});
    } else if (c.of == Of::file) {
      db->insertFileHistory(c.field, id, "remote", {.timestamp = seenText, .isRemote = true});
    } else {
      db->insertTimelineHistory(c.field, "remote", id, {.timestamp = seenText, .isRemote = true});
    }
    // Leaves out the remote row inserted above and takes the last row by id, so a stamp that is
    // too early is still found and compared. Table and column names are joined into the text
    // because placeholders can bind values but not names.
    const std::string newest = std::string("SELECT timestamp FROM ") + table + " WHERE " + idColumn +
                               " = ? AND field = ? AND is_remote = 0 ORDER BY id DESC LIMIT 1";
    // Every case starts again from `seen`. An earlier field of the same row may already carry a
    // stamp an hour later, so the expected value below holds only if stamps are tracked per field
    // and not per row.
    Instant previous = seen;
    const int rounds = std::string_view(c.field) == "removed" ? 1 : 3;
    for (int round = 1; round <= rounds; ++round) {
      c.change(round);
      const std::optional<std::string> stamp = sql.queryText(newest, id, c.field);
      ASSERT_TRUE(stamp) << "round " << round;
      // With T as the received time, rounds 1, 2 and 3 must give T+1, T+2 and T+3 microseconds.
      // The clock stands at T minus 4 hours throughout and never decides the stamp.
      EXPECT_EQ(*stamp, QivDatabase::formatIso(previous + microseconds(1))) << "round " << round;
      previous = *QivDatabase::parseIso(*stamp);
    }
    // A clock past everything seen stamps by itself again.
    if (rounds > 1) {
      // One hour past `seen` is later than any stamp this field has, so the clock's own value must
      // be stored without an added microsecond. The clock is then set back so that the next case
      // starts behind again.
      clock = seen + hours(1);
      c.change(rounds + 1);
      EXPECT_EQ(sql.queryText(newest, id, c.field), QivDatabase::formatIso(clock));
      clock = realNow - hours(2);
    }
  }
}

}  // namespace
}  // namespace qiv
