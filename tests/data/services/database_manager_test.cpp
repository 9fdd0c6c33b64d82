/*
 * Drives a DatabaseManager against real files in a scratch folder and checks what it reports after
 * an attempt: the open store, the current path, the error kind and text, and whether it wants a
 * password. Opening, creating and initialising are coroutines, so they are run to their end with
 * runTask before the state is read. An open store keeps its file locked, so one holder has to
 * close before another opens the same file, unless the lock is what is tested. Cases that depend
 * on permissions or on another engine run in a child process.
 */
#include "data/services/database_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "data/database/qiv_database_internal.h"
#include "platform/json_preferences_store.h"
#include "support/async_test.h"
#include "support/unprivileged_child.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::runTask;

class DatabaseManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test its own folder and preferences: one process runs them all.
    scratch_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(scratch_);
    preferences_ = std::make_shared<JsonPreferencesStore>((scratch_ / "preferences.json").string());
    manager_ = std::make_unique<DatabaseManager>(preferences_);
    connection_ = manager_->signalChanged().connect([this] { ++notifications_; });
  }
  // The slot writes to this fixture, so it is cut off before the members are destroyed and a late
  // signal from the manager finds nobody to call.
  void TearDown() override { connection_.disconnect(); }
  std::string file(const std::string& name) { return (scratch_ / name).string(); }
  // A finished encrypted database at `path`.
  static void makeEncrypted(const std::string& path, const std::string& password) {
    auto db = QivDatabase::fromPath(path, password);
    ASSERT_TRUE(db->verifyAccess());
    db->setProperty("marker", path);
    // Closing gives up the lock; otherwise the manager under test would hear "locked" instead of
    // judging the password.
    db->close();
  }

  fs::path scratch_;
  std::shared_ptr<JsonPreferencesStore> preferences_;
  std::unique_ptr<DatabaseManager> manager_;
  sigc::connection connection_;
  int notifications_ = 0;
};

TEST_F(DatabaseManagerTest, OpensCreatesAndRemembersTheLastFile) {
  // Neither "sub" nor "dir" exists yet, so opening has to create the folders as well as the file.
  const std::string path = file("sub/dir/new.qiv");
  EXPECT_TRUE(runTask(manager_->openDatabase(path, std::string("pw"))));
  ASSERT_NE(manager_->database(), nullptr);
  EXPECT_EQ(manager_->currentPath(), path);
  EXPECT_EQ(manager_->password(), "pw");
  EXPECT_EQ(manager_->error(), DatabaseError::none);
  EXPECT_EQ(manager_->currentFileName(), "new.qiv");
  EXPECT_EQ(manager_->getLastUsedDatabasePath(), path);
  EXPECT_GT(notifications_, 0);

  // Not remembered when asked not to.
  EXPECT_TRUE(runTask(manager_->openDatabase(file("other.qiv"), std::nullopt, /*saveAsDefault=*/false)));
  // The password of the first file must not linger once a file without one is open.
  EXPECT_EQ(manager_->password(), std::nullopt);
  // A second store reads the preferences from disk, which proves that the path was saved and not
  // just held in memory.
  EXPECT_EQ(JsonPreferencesStore(preferences_->path()).getString("last_database_path"), path);
}

TEST_F(DatabaseManagerTest, AWrongPasswordAsksAgainAndTheFileStaysIntact) {
  const std::string path = file("enc.qiv");
  makeEncrypted(path, "right");
  // An engine given the wrong key must not start a new database over the old one; an unchanged
  // size and the later success with "right" show that it did not.
  const auto size = fs::file_size(path);
  EXPECT_FALSE(runTask(manager_->openDatabase(path, std::string("wrong"))));
  EXPECT_EQ(manager_->database(), nullptr);
  EXPECT_EQ(manager_->error(), DatabaseError::wrongPassword);
  EXPECT_EQ(manager_->errorMessage(), "The password is wrong, or this is not a qiv database");
  EXPECT_TRUE(manager_->needsPassword());
  // The path is kept after the failure, so the next password can be tried on the same file.
  EXPECT_EQ(manager_->currentPath(), path);
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_TRUE(runTask(manager_->openDatabase(path, std::string("right"))));
  EXPECT_FALSE(manager_->needsPassword());
}

TEST_F(DatabaseManagerTest, FailuresOtherThanTheKeyAreUnknownWithTheirOwnText) {
  // Held by another connection.
  const std::string held = file("held.qiv");
  // The write below leaves this connection holding the file. The manager is then given the right
  // password, so the failure can only be about the lock and must not ask for another one.
  auto holder = QivDatabase::fromPath(held, std::string("pw"));
  ASSERT_TRUE(holder->verifyAccess());
  holder->setProperty("k", "v");
  EXPECT_FALSE(runTask(manager_->openDatabase(held, std::string("pw"))));
  EXPECT_EQ(manager_->error(), DatabaseError::unknown);
  EXPECT_NE(manager_->errorMessage()->find("locked"), std::string::npos) << *manager_->errorMessage();
  EXPECT_FALSE(manager_->needsPassword());
  EXPECT_TRUE(fs::exists(held));
  holder->close();

  // A damaged file: said in our words, not the engine's.
  const std::string damaged = file("damaged.qiv");
  {
    // Made without a password, so that the bytes overwritten below are the page structure itself
    // and not encrypted data.
    auto db = QivDatabase::fromPath(damaged, std::nullopt);
    ASSERT_TRUE(db->verifyAccess());
    db->close();
  }
  {
    // Bytes 100 to 163 are overwritten. The 100-byte header stays whole, so the engine still takes
    // the file for a database and finds the damage only when it reads the first page.
    std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(100);  // the first page's tree, past the file header
    const std::string junk(64, '\xff');
    bytes.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_FALSE(runTask(manager_->openDatabase(damaged)));
  EXPECT_EQ(manager_->error(), DatabaseError::unknown);
  EXPECT_EQ(manager_->errorMessage(), "Failed to open database: the database file is damaged");

  // A schema this program does not know.
  const std::string newer = file("newer.qiv");
  {
    auto db = QivDatabase::fromPath(newer, std::nullopt);
    ASSERT_TRUE(db->verifyAccess());
    // Goes beneath the public interface to set a version that the program does not support. The
    // number has to turn up in the message.
    QivDatabaseInternals::connection(*db).executeScript("PRAGMA user_version = 99;");
    db->close();
  }
  EXPECT_FALSE(runTask(manager_->openDatabase(newer)));
  EXPECT_EQ(manager_->error(), DatabaseError::unknown);
  EXPECT_EQ(manager_->errorMessage()->rfind("Failed to open database: ", 0), 0u) << *manager_->errorMessage();
  EXPECT_NE(manager_->errorMessage()->find("99"), std::string::npos) << *manager_->errorMessage();
  EXPECT_TRUE(fs::exists(newer));

  // An engine without encryption (plain sqlite3 first in the process).
  const char* plainSqlite = "/usr/lib/x86_64-linux-gnu/libsqlite3.so.0";
  // Where this library is not installed at this path, the case is left out.
  if (fs::exists(plainSqlite)) {
    const std::string plain = file("plain.qiv");
    {
      auto db = QivDatabase::fromPath(plain, std::nullopt);
      ASSERT_TRUE(db->verifyAccess());
      db->close();
    }
    std::string out;
    // The preload must be in place before a process starts, so the helper is run as a new process
    // and its printed line is compared. If it cannot be started, the output stays empty and the
    // comparison fails.
    const std::string command =
        std::string("LD_PRELOAD=") + plainSqlite + " '" + QIV_MANAGER_TEST_HELPER + "' '" + plain + "' 2>/dev/null";
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[1024];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    // Not opened, error kind 2, and no password wanted: asking for one would be pointless when the
    // engine cannot use it.
    EXPECT_EQ(out, "0 2 0 The database engine of this installation has no encryption support.\n");
    EXPECT_TRUE(fs::exists(plain));
  }

}

TEST_F(DatabaseManagerTest, AFileThisUserCannotReadOrWriteIsRefusedWithItsCause) {
  // Permissions bind only below root, so the cases run in a child that
  // drops its privileges; each failed check answers its own code.
  const int answer = test::runUnprivileged([](const std::string& folder) {
    // Preferences and databases lie in the folder handed to the child, which it can write to after
    // dropping its privileges.
    auto preferences = std::make_shared<JsonPreferencesStore>(folder + "/preferences.json");
    DatabaseManager manager(preferences);
    const std::string unreadable = folder + "/unreadable.qiv";
    const std::string readOnly = folder + "/read-only.qiv";
    // Both files are made complete and closed while they are still writable; their permissions are
    // taken away only afterwards.
    for (const std::string& path : {unreadable, readOnly}) {
      auto db = QivDatabase::fromPath(path, std::string("pw"));
      if (!db->verifyAccess()) return 10;
      db->setProperty("k", "v");
      db->close();
    }
    ::chmod(unreadable.c_str(), 0);
    ::chmod(readOnly.c_str(), 0444);
    if (runTask(manager.openDatabase(unreadable, std::string("pw")))) return 11;
    if (manager.errorMessage() != "Cannot read database file: Permission denied") return 12;
    if (manager.error() != DatabaseError::unknown) return 13;
    // The engine would open this one read-only without a word.
    if (runTask(manager.openDatabase(readOnly, std::string("pw")))) return 14;
    if (manager.error() != DatabaseError::unknown || manager.needsPassword()) return 15;
    if (manager.errorMessage()->find("cannot be written") == std::string::npos) return 16;
    if (manager.database() != nullptr) return 17;
    if (!fs::exists(unreadable) || !fs::exists(readOnly)) return 18;
    // A writable file in a folder that takes no new file: every change
    // would fail for want of its journal, so it does not open either.
    const std::string lockedFolder = folder + "/locked";
    const std::string inLocked = lockedFolder + "/notes.qiv";
    // The database has to be made first, because mode 0555 below still lets the folder be listed
    // and entered but lets nothing be created in it.
    fs::create_directory(lockedFolder);
    {
      auto db = QivDatabase::fromPath(inLocked, std::string("pw"));
      if (!db->verifyAccess()) return 19;
      db->close();
    }
    ::chmod(lockedFolder.c_str(), 0555);
    if (runTask(manager.openDatabase(inLocked, std::string("pw")))) return 20;
    if (manager.error() != DatabaseError::unknown || manager.needsPassword()) return 21;
    // Comparing with 0 asks for the message to begin with these words, not just to contain them.
    if (manager.errorMessage()->find("The folder of the database file cannot be written") != 0) return 22;
    // One entry in the folder means that the refused open left no journal or trial file beside the
    // database.
    if (std::distance(fs::directory_iterator(lockedFolder), fs::directory_iterator()) != 1) return 23;  // the file alone
    ::chmod(lockedFolder.c_str(), 0755);
    // Once the folder is writable again the same manager opens the file, so the refusal left
    // neither a lock nor a lasting error.
    if (!runTask(manager.openDatabase(inLocked, std::string("pw")))) return 24;
    manager.dispose();
    return 0;
  });
  EXPECT_EQ(answer, 0);
}

TEST_F(DatabaseManagerTest, APathThatIsNoRegularFileIsRefusedAndNothingThereIsRemoved) {
  // A store is open before each refused path is tried, so that the checks below can tell what a
  // failed switch does to it.
  const std::string current = file("current.qiv");
  ASSERT_TRUE(runTask(manager_->openDatabase(current, std::string("pw"))));
  const fs::path emptyFolder = scratch_ / "empty";
  const fs::path fullFolder = scratch_ / "full";
  fs::create_directories(emptyFolder);
  fs::create_directories(fullFolder);
  std::ofstream(fullFolder / "notes.txt") << "kept";
  const fs::path fifo = scratch_ / "pipe.qiv";
  // Opening a FIFO for reading waits for a writer, and here there is none. The manager has to look
  // at the file type first, or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto unchanged = [&] {
    EXPECT_TRUE(fs::is_directory(emptyFolder));
    EXPECT_TRUE(fs::is_empty(emptyFolder));
    std::ifstream kept(fullFolder / "notes.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  };
  struct Case {
    fs::path path;
    const char* says;
  };
  for (const Case& c : {Case{emptyFolder, "is a folder"}, Case{fullFolder, "is a folder"},
                        Case{fifo, "is not a regular file"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(runTask(manager_->openDatabase(c.path.string())));
    EXPECT_EQ(manager_->error(), DatabaseError::unknown);
    EXPECT_NE(manager_->errorMessage()->find(c.says), std::string::npos) << *manager_->errorMessage();
    EXPECT_NE(manager_->errorMessage()->find(c.path.string()), std::string::npos) << *manager_->errorMessage();
    // A failed switch leaves no store open; the current path stays.
    EXPECT_EQ(manager_->database(), nullptr);
    EXPECT_EQ(manager_->currentPath(), current);

    // The refused open closed the store, so it is opened again to give createDatabase the same
    // starting point.
    ASSERT_TRUE(runTask(manager_->openDatabase(current, std::string("pw"))));
    EXPECT_FALSE(runTask(manager_->createDatabase(c.path.string(), std::string("pw"))));
    EXPECT_EQ(manager_->error(), DatabaseError::unknown);
    EXPECT_NE(manager_->errorMessage()->find(c.says), std::string::npos) << *manager_->errorMessage();
    EXPECT_EQ(manager_->database(), nullptr);
    unchanged();
    // Restores the open store for the next path in the list.
    ASSERT_TRUE(runTask(manager_->openDatabase(current, std::string("pw"))));
  }
  // Releases the lock on the last file. Otherwise the managers below would report it as locked
  // instead of asking for its password.
  manager_->dispose();

  // At start-up a folder counts as no path: the last file opens instead.
  for (const fs::path& folder : {emptyFolder, fullFolder}) {
    DatabaseManager starting(preferences_);
    EXPECT_EQ(runTask(starting.initialize(folder.string())), false);  // the last file is encrypted
    EXPECT_FALSE(starting.isCommandLinePath());
    EXPECT_EQ(starting.currentPath(), current);
    EXPECT_EQ(starting.error(), DatabaseError::wrongPassword);
    starting.dispose();
  }
  // A FIFO is refused with its message, and stays.
  DatabaseManager starting(preferences_);
  // Unlike a folder, a FIFO is not passed over in favour of the last file: the caller hears why it
  // was refused.
  EXPECT_FALSE(runTask(starting.initialize(fifo.string())));
  EXPECT_EQ(starting.error(), DatabaseError::unknown);
  EXPECT_FALSE(starting.needsPassword());
  EXPECT_NE(starting.errorMessage()->find("is not a regular file"), std::string::npos);
  starting.dispose();
  unchanged();
}

TEST_F(DatabaseManagerTest, NewFilesArePrivateAndAnOpenFileKeepsASecondOpenerOut) {
  // Under this mask a new file would normally get 0644 and a folder 0755, so the 0600 and 0700
  // found below must come from the manager. The mask belongs to the whole process and is put back
  // right after the open.
  const mode_t previous = ::umask(022);
  const std::string path = file("made/here/new.qiv");
  ASSERT_TRUE(runTask(manager_->openDatabase(path, std::string("pw"))));
  ::umask(previous);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Both new levels are checked, since a private inner folder alone would leave the outer one
  // readable by others.
  EXPECT_EQ(fs::status(file("made")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file("made/here")).permissions(), fs::perms::owner_all);

  // Opening alone takes the write lock: a second opener, with or without
  // the password, hears "locked" instead of reading a file neither could
  // then save.
  DatabaseManager second(preferences_);
  // No password is given here, yet the answer must be the lock and not a request for a password,
  // which could not help.
  EXPECT_FALSE(runTask(second.initialize(path)));
  EXPECT_EQ(second.error(), DatabaseError::unknown);
  EXPECT_FALSE(second.needsPassword());
  EXPECT_NE(second.errorMessage()->find("locked"), std::string::npos) << *second.errorMessage();
  EXPECT_FALSE(runTask(second.openDatabase(path, std::string("pw"))));
  EXPECT_NE(second.errorMessage()->find("locked"), std::string::npos) << *second.errorMessage();
  second.dispose();
  // The first manager can still save after two refused openers, and the value is found again when
  // the file is reopened.
  manager_->database()->setProperty("saved", "yes");
  manager_->dispose();
  EXPECT_TRUE(fs::exists(path));
  auto reopened = QivDatabase::fromPath(path, std::string("pw"));
  ASSERT_TRUE(reopened->verifyAccess());
  EXPECT_EQ(reopened->getProperty("saved"), "yes");
}

TEST_F(DatabaseManagerTest, AFailedSwitchLeavesNoStoreOpenAndAZeroByteFileBecomesADatabase) {
  // A store without a password is open first, so the failed switch below has something to close.
  ASSERT_TRUE(runTask(manager_->openDatabase(file("first.qiv"))));
  const std::string held = file("held.qiv");
  auto holder = QivDatabase::fromPath(held, std::nullopt);
  ASSERT_TRUE(holder->verifyAccess());
  holder->setProperty("k", "v");
  EXPECT_FALSE(runTask(manager_->openDatabase(held)));
  EXPECT_EQ(manager_->database(), nullptr);
  EXPECT_EQ(manager_->password(), std::nullopt);
  EXPECT_TRUE(fs::exists(held));  // an existing file is never deleted by a failed open
  holder->close();

  const std::string empty = file("empty.qiv");
  // Creates a file of zero bytes. It holds no data that a password could fail on, so opening it
  // with one writes a new database into it.
  std::ofstream(empty).close();
  EXPECT_TRUE(runTask(manager_->openDatabase(empty, std::string("pw"))));
  EXPECT_GT(fs::file_size(empty), 0u);
}

TEST_F(DatabaseManagerTest, CreatingOverTheOpenFileClosesItFirstAndReplacesIt) {
  const std::string path = file("same.qiv");
  ASSERT_TRUE(runTask(manager_->openDatabase(path, std::string("old"))));
  manager_->database()->setProperty("marker", "old");
  // The target is the file that is open at this moment. A missing marker afterwards shows that the
  // new store is not the old one continued.
  EXPECT_TRUE(runTask(manager_->createDatabase(path, std::string("new"))));
  ASSERT_NE(manager_->database(), nullptr);
  EXPECT_EQ(manager_->database()->getProperty("marker"), std::nullopt);
  manager_->database()->setProperty("marker", "new");
  // The marker has to survive closing and reopening by path. Had the store been writing to a file
  // already removed from its folder, it would be lost here.
  manager_->dispose();
  // The file on disk is the new database, whole, under the new password.
  auto reopened = QivDatabase::fromPath(path, std::string("new"));
  ASSERT_TRUE(reopened->verifyAccess());
  EXPECT_EQ(reopened->getProperty("marker"), "new");
  EXPECT_FALSE(QivDatabase::fromPath(path, std::string("old"))->verifyAccess());
}

TEST_F(DatabaseManagerTest, CompactionStepsRunOnlyOnTheFileStillOpen) {
  // Turns a step into text: the message if it throws a runtime_error, "ran" if it does not. An
  // exception of another type passes through and fails the test.
  auto refused = [](auto step) {
    try {
      step();
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("ran");
  };
  const std::string first = file("first.qiv");
  // Each step is given the path it was meant for. The manager compares it with the open file, so a
  // step that comes late cannot touch another database.
  EXPECT_EQ(refused([&] { manager_->compactHistory(first); }), "the database was closed") << "nothing open";
  ASSERT_TRUE(runTask(manager_->openDatabase(first)));
  EXPECT_EQ(refused([&] { manager_->compactHistory(first); }), "ran");
  EXPECT_EQ(refused([&] { manager_->vacuum(first); }), "ran");

  // Switching files makes the first path out of date, although a database is open.
  ASSERT_TRUE(runTask(manager_->openDatabase(file("second.qiv"))));
  EXPECT_EQ(refused([&] { manager_->compactHistory(first); }), "the database was closed");
  EXPECT_EQ(refused([&] { manager_->vacuum(first); }), "the database was closed");
  manager_->dispose();
  // Here the path is the last one opened, but after dispose no store is left to work on.
  EXPECT_EQ(refused([&] { manager_->vacuum(file("second.qiv")); }), "the database was closed");
}

TEST_F(DatabaseManagerTest, InitializePicksTheGivenTheLastOrTheDefaultFile) {
  // Nothing anywhere: the default file waits for a password; its folder exists.
  EXPECT_FALSE(runTask(manager_->initialize(std::nullopt)));
  // The default lies under HOME, which must be set for this test.
  const std::string expected = std::string(std::getenv("HOME")) + "/Documents/qiv/database.qiv";
  EXPECT_EQ(manager_->currentPath(), expected);
  EXPECT_TRUE(manager_->needsPassword());
  EXPECT_TRUE(fs::is_directory(manager_->getDefaultDirectory()));
  // Only the folder is made while the manager waits; the file itself must not exist before a
  // password has been chosen.
  EXPECT_FALSE(fs::exists(expected));

  // A plain last file opens at once.
  const std::string plain = file("plain.qiv");
  ASSERT_TRUE(runTask(manager_->openDatabase(plain)));
  manager_->dispose();  // the store keeps its file locked while open
  DatabaseManager second(preferences_);
  EXPECT_TRUE(runTask(second.initialize(std::nullopt)));
  EXPECT_EQ(second.currentPath(), plain);
  EXPECT_FALSE(second.isCommandLinePath());
  second.dispose();

  // A command-line path is never remembered; an encrypted one asks.
  const std::string given = file("given.qiv");
  makeEncrypted(given, "pw");
  DatabaseManager third(preferences_);
  EXPECT_FALSE(runTask(third.initialize(given)));
  EXPECT_TRUE(third.isCommandLinePath());
  EXPECT_EQ(third.error(), DatabaseError::wrongPassword);
  EXPECT_TRUE(third.needsPassword());
  // The third argument is false for a path from the command line, so the open succeeds but the
  // remembered file is still the plain one.
  EXPECT_TRUE(runTask(third.openDatabase(given, std::string("pw"), !third.isCommandLinePath())));
  EXPECT_EQ(third.getLastUsedDatabasePath(), plain);
  third.dispose();
}

TEST_F(DatabaseManagerTest, SetPendingPathWaitsForAPasswordAndClearsTheError) {
  makeEncrypted(file("enc.qiv"), "right");
  // Leaves a real error behind, so that there is something for setPendingPath to clear.
  EXPECT_FALSE(runTask(manager_->openDatabase(file("enc.qiv"), std::string("wrong"))));
  ASSERT_EQ(manager_->error(), DatabaseError::wrongPassword);
  // No such file exists, and no error follows: the path is only noted, and nothing is opened until
  // a password arrives.
  manager_->setPendingPath("/somewhere/else.qiv");
  EXPECT_EQ(manager_->currentPath(), "/somewhere/else.qiv");
  EXPECT_TRUE(manager_->needsPassword());
  EXPECT_EQ(manager_->error(), DatabaseError::none);
  EXPECT_EQ(manager_->errorMessage(), std::nullopt);
  EXPECT_EQ(manager_->currentFileName(), "else.qiv");
}

}  // namespace
}  // namespace qiv
