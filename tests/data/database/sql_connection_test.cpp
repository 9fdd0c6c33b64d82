/*
 * Exercises SqlConnection against a real SQLite file: value binding, error reporting, nested
 * transaction units, batches, units with an undo, and change notifications. The fixture gives each
 * of its tests a fresh database with tables a and b, plus a listener that records what it is told
 * in notified_. The transaction tests mostly throw from a nested lambda, then check which rows
 * remain, whether a transaction is still open and how many notifications arrived. Because
 * notified_ accumulates over a test, the expected sizes depend on the order of the writes before
 * them.
 */
#include "data/database/sql_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "data/database/sql_error.h"

namespace qiv {
namespace {

class SqlConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time from sharing a
    // file.
    path_ = std::filesystem::temp_directory_path() /
            ("qiv-sql-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    // A file left by a killed run with the same process id would make CREATE TABLE fail.
    std::filesystem::remove(path_);
    db_ = std::make_unique<SqlConnection>(path_.string(), [](SqlConnection& c) {
      c.executeScript("CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE b (id INTEGER PRIMARY KEY, v BLOB);");
    });
    // The listener checks on each call that the transaction is already over, so every fixture test
    // also verifies that notifications come after the commit.
    db_->subscribe({"a", "b"}, [this](const TableSet& t) {
      EXPECT_FALSE(db_->inTransaction());
      notified_.push_back(t);
    });
  }
  void TearDown() override {
    // Closes the connection before its file is removed, and while notified_ still exists: members
    // are destroyed in reverse order, so notified_ would otherwise go before the connection whose
    // listener writes to it.
    db_.reset();
    std::filesystem::remove(path_);
  }
  // A table name cannot be a bound parameter, so it is concatenated. The dereference relies on
  // count(*) yielding a row even for an empty table.
  std::int64_t count(const char* table) {
    return *db_->queryInt64(std::string("SELECT count(*) FROM ") + table);
  }

  std::filesystem::path path_;
  std::unique_ptr<SqlConnection> db_;
  // One entry per notification, holding the tables it named; the size therefore counts
  // notifications, not changed rows.
  std::vector<TableSet> notified_;
};

TEST_F(SqlConnectionTest, BindsAndReadsEveryTypeIncludingNullAndEmpty) {
  Statement s = db_->prepare("SELECT ?, ?, ?, ?, ?, ?, ?");
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would show up as ...992. The explicit length 3 keeps the zero byte inside the text, and the
  // blob ends in a zero that must not be cut off.
  s.bindAll(std::int64_t{-9007199254740993}, 2.5, std::string("t\0x", 3), Blob{1, 2, 0}, Blob{},
            std::optional<std::string>{}, std::string());
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), -9007199254740993);
  EXPECT_EQ(s.real(1), 2.5);
  EXPECT_EQ(s.text(2), std::string("t\0x", 3));
  EXPECT_EQ(s.blob(3), (Blob{1, 2, 0}));
  // Empty values stay values, not NULL.
  EXPECT_FALSE(s.isNull(4));
  EXPECT_EQ(s.optionalBlob(4), Blob{});
  EXPECT_EQ(s.optionalText(5), std::nullopt);
  EXPECT_EQ(s.optionalText(6), std::string());
  EXPECT_FALSE(s.step());
}

TEST_F(SqlConnectionTest, FailuresCarryTheExtendedCodeAndMessage) {
  db_->execute("INSERT INTO a (id, v) VALUES (1, 'x')");
  try {
    db_->execute("INSERT INTO a (id, v) VALUES (?, ?)", 1, "y");
    FAIL() << "no error";
  } catch (const SqlError& e) {
    // The extended code carries the primary one in its low byte: 1555 & 0xff is 19,
    // SQLITE_CONSTRAINT. Both views are checked because callers may need either.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(e.primaryCode(), SQLITE_CONSTRAINT);
    // SQLite reports a duplicate primary key as a failed UNIQUE constraint, hence the word
    // searched for.
    EXPECT_NE(e.engineMessage().find("UNIQUE"), std::string::npos);
  }
  EXPECT_THROW(db_->prepare("SELEC 1"), SqlError);
  // SQLite compiles just the first statement of a string and hands back the rest, so a second
  // statement has to be refused or it would be dropped silently.
  EXPECT_THROW(db_->prepare("SELECT 1; SELECT 2"), SqlError);
  // A failed statement leaves the cached copy usable.
  EXPECT_EQ(db_->execute("INSERT INTO a (id, v) VALUES (?, ?)", 2, "y"), 1);
}

// A user reads what happened in our words; the engine's own text, code
// and statement stay out of the message.
TEST(FailureInWordsTest, SaysWhatTheEngineMeansInOurWords) {
  struct Case {
    int code;
    const char* engine;
    const char* words;
  };
  // Two codes here are extended ones, so the wording must also work for them. The trigger row
  // expects the engine's text unchanged, because that text is the message the trigger itself
  // raised.
  for (const Case& c : std::vector<Case>{
           {SQLITE_FULL, "database or disk is full", "the disk is full"},
           {SQLITE_IOERR_WRITE, "disk I/O error", "the disk could not be read or written"},
           {SQLITE_READONLY, "attempt to write a readonly database",
            "the database file cannot be written (the disk or the file is read-only)"},
           {SQLITE_CORRUPT, "database disk image is malformed", "the database file is damaged"},
           {SQLITE_NOTADB, "file is not a database", "the password is wrong, or this is not a qiv database"},
           {SQLITE_CANTOPEN, "unable to open database file",
            "a file beside the database could not be made (is its folder writable?)"},
           {SQLITE_CONSTRAINT_TRIGGER, "refused", "refused"},
       }) {
    SCOPED_TRACE(c.engine);
    // Exact equality also proves that the statement, COMMIT, does not leak into the message.
    EXPECT_EQ(failureInWords(SqlError(c.code, c.engine, "COMMIT")), c.words);
  }
  // An exception that is not an SqlError keeps its own text.
  EXPECT_EQ(failureInWords(std::runtime_error("the task was deleted")), "the task was deleted");
}

TEST_F(SqlConnectionTest, InnerUnitRollbackKeepsTheOuterTransaction) {
  db_->transaction([&] {
    db_->execute("INSERT INTO a (v) VALUES ('outer')");
    // The inner unit writes to both tables before failing, so its rollback has to take back the
    // rows and also the note that b changed.
    EXPECT_THROW(db_->transaction([&] {
      db_->execute("INSERT INTO a (v) VALUES ('inner')");
      db_->execute("INSERT INTO b (v) VALUES (x'00')");
      throw std::runtime_error("inner fails");
    }),
                 std::runtime_error);
    // A unit hands back what its lambda returns, and a new inner unit works after a failed one.
    const int kept = db_->transaction([&] {
      db_->execute("INSERT INTO a (v) VALUES ('second inner')");
      return 7;
    });
    EXPECT_EQ(kept, 7);
    EXPECT_TRUE(notified_.empty());
  });
  EXPECT_EQ(*db_->queryText("SELECT group_concat(v, ',') FROM a"), "outer,second inner");
  EXPECT_EQ(count("b"), 0);
  // One notification after commit, only for the table that kept changes.
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0], TableSet{"a"});
}

TEST_F(SqlConnectionTest, ExceptionOutOfTheOuterUnitRollsEverythingBackAndNotifiesNobody) {
  EXPECT_THROW(db_->transaction([&] {
    db_->execute("INSERT INTO a (v) VALUES ('x')");
    // This inner unit succeeds, yet its row in b must vanish too: finishing an inner unit makes
    // nothing permanent until the outer one commits.
    db_->transaction([&] { db_->execute("INSERT INTO b (v) VALUES (x'01')"); });
    throw std::logic_error("outer fails");
  }),
               std::logic_error);
  EXPECT_FALSE(db_->inTransaction());
  EXPECT_EQ(count("a"), 0);
  EXPECT_EQ(count("b"), 0);
  EXPECT_TRUE(notified_.empty());
  // The connection is usable afterwards.
  db_->transaction([&] { db_->execute("INSERT INTO a (v) VALUES ('y')"); });
  EXPECT_EQ(count("a"), 1);
}

// A batch takes no savepoints, so an inner unit that failed cannot be
// undone alone: the batch must not commit what is left of it.
TEST_F(SqlConnectionTest, ABatchCommitsWholeOrNotAtAll) {
  const int kept = db_->batchTransaction([&] {
    db_->execute("INSERT INTO a (v) VALUES ('one')");
    db_->transaction([&] { db_->execute("INSERT INTO b (v) VALUES (x'01')"); });
    return 3;
  });
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(count("a"), 1);
  EXPECT_EQ(count("b"), 1);
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0], (TableSet{"a", "b"}));

  // An inner failure that the batch's own code catches still fails it.
  try {
    // The lambda returns normally since it swallows the inner exception, so the error must come
    // from the batch remembering that a unit inside it failed.
    db_->batchTransaction([&] {
      db_->execute("INSERT INTO a (v) VALUES ('two')");
      try {
        db_->transaction([&] {
          db_->execute("INSERT INTO a (v) VALUES ('three')");
          throw std::runtime_error("inner fails");
        });
      } catch (const std::runtime_error&) {
      }
    });
    FAIL() << "the batch committed";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_ABORT);
  }
  EXPECT_FALSE(db_->inTransaction());
  // The one row is from the first batch; 'two' is gone along with 'three', although only the inner
  // unit failed.
  EXPECT_EQ(count("a"), 1);
  EXPECT_EQ(notified_.size(), 1u);

  // Afterwards, and inside an ordinary transaction, units are savepoints again.
  db_->transaction([&] {
    // Nested in an ordinary transaction, the batch does not turn savepoints off for the units
    // after it: 'five' is undone alone and 'four' stays.
    db_->batchTransaction([&] { db_->execute("INSERT INTO a (v) VALUES ('four')"); });
    EXPECT_THROW(db_->transaction([&] {
      db_->execute("INSERT INTO a (v) VALUES ('five')");
      throw std::runtime_error("inner fails");
    }),
                 std::runtime_error);
  });
  EXPECT_EQ(*db_->queryText("SELECT group_concat(v, ',') FROM a"), "one,four");
}

TEST_F(SqlConnectionTest, WritesAfterTheEngineDroppedTheTransactionAreRefused) {
  EXPECT_THROW(db_->transaction([&] {
    db_->execute("INSERT INTO a (v) VALUES ('lost')");
    // Ends the engine's transaction while the connection's unit is still running. SQLite is then
    // in autocommit mode, where the next insert would become permanent by itself.
    db_->executeScript("ROLLBACK");  // as the engine does by itself after some failures
    try {
      db_->execute("INSERT INTO a (v) VALUES ('would commit on its own')");
      ADD_FAILURE() << "write accepted";
    } catch (const SqlError& e) {
      EXPECT_EQ(e.code(), SQLITE_ABORT);
    }
  }),
               SqlError);  // and the unit does not report success
  EXPECT_FALSE(db_->inTransaction());
  EXPECT_EQ(count("a"), 0);
  EXPECT_TRUE(notified_.empty());
}

// Inside an open transaction a unit with an undo takes no savepoint: its
// undo, and nothing else, takes its writes back when it fails. As the
// outermost unit or inside a batch it is an ordinary unit.
TEST_F(SqlConnectionTest, AUnitWithUndoIsTakenBackByItsUndoInsideATransaction) {
  int undone = 0;
  // Throws after both inserts, so each call leaves a row in a and one in b for somebody to take
  // back.
  auto write = [&](const char* value) {
    db_->execute("INSERT INTO a (v) VALUES (?)", value);
    db_->execute("INSERT INTO b (v) VALUES (x'01')");
    throw std::runtime_error("unit fails");
  };
  // Deletes from a by value, so only the unit that wrote 'undone' is reversed there. The counter
  // is plain C++ state that no rollback resets, which makes it a reliable record of undo runs.
  auto undoWrite = [&] {
    ++undone;
    db_->execute("DELETE FROM a WHERE v = 'undone'");
    db_->execute("DELETE FROM b");
  };
  db_->transaction([&] {
    db_->execute("INSERT INTO a (v) VALUES ('outer')");
    EXPECT_THROW(db_->transactionWithUndo([&] { write("undone"); }, undoWrite), std::runtime_error);
    EXPECT_EQ(undone, 1);
    // No savepoint behind it: what its undo leaves stays.
    EXPECT_THROW(db_->transactionWithUndo([&] { write("kept by a lax undo"); }, [] {}), std::runtime_error);
    // Removes the single b row left by the unit with the empty undo, hence the result 1. The unit
    // succeeds, so undoWrite must not run.
    const int result = db_->transactionWithUndo([&] { return static_cast<int>(db_->execute("DELETE FROM b")); },
                                                undoWrite);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(notified_.empty());
  });
  EXPECT_EQ(*db_->queryText("SELECT group_concat(v, ',') FROM a"), "outer,kept by a lax undo");
  EXPECT_EQ(count("b"), 0);
  ASSERT_EQ(notified_.size(), 1u);
  // Table b is named although it ends as empty as it began: a notification reports tables written
  // to, not a net difference.
  EXPECT_EQ(notified_[0], (TableSet{"a", "b"}));

  EXPECT_THROW(db_->transactionWithUndo([&] { write("alone"); }, undoWrite), std::runtime_error);
  EXPECT_THROW(db_->batchTransaction([&] {
    try {
      db_->transactionWithUndo([&] { write("in a batch"); }, undoWrite);
    } catch (const std::runtime_error&) {
    }
  }),
               SqlError);
  // Still 1 from the first unit: neither the outermost unit nor the one in the batch called its
  // undo, as their rows went with the whole rollback.
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(count("a"), 2);
  EXPECT_EQ(notified_.size(), 1u);
}

// An undo that fails may leave part of its unit: the transaction then
// commits nothing, however the caller handled the failure. When the engine
// has dropped the transaction itself, the undo does not run at all.
TEST_F(SqlConnectionTest, AFailedUndoOrALostTransactionCommitsNothing) {
  db_->execute("INSERT INTO a (v) VALUES ('before')");
  // The insert above ran outside a transaction and was notified at once; clearing lets the later
  // check expect an empty list.
  notified_.clear();
  try {
    db_->transaction([&] {
      db_->execute("INSERT INTO a (v) VALUES ('outer')");
      // The undo names a table that does not exist, so it fails and the row in b is not taken
      // back.
      EXPECT_THROW(db_->transactionWithUndo(
                       [&] {
                         db_->execute("INSERT INTO b (v) VALUES (x'01')");
                         throw std::runtime_error("unit fails");
                       },
                       [&] { db_->execute("DELETE FROM no_such_table"); }),
                   std::runtime_error);
      db_->execute("INSERT INTO a (v) VALUES ('after')");
    });
    FAIL() << "the transaction committed";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_ABORT);
  }
  EXPECT_FALSE(db_->inTransaction());
  EXPECT_EQ(*db_->queryText("SELECT group_concat(v, ',') FROM a"), "before");
  EXPECT_EQ(count("b"), 0);
  EXPECT_TRUE(notified_.empty());

  bool undoRan = false;
  EXPECT_THROW(db_->transaction([&] {
    try {
      db_->transactionWithUndo(
          [&] {
            db_->execute("INSERT INTO a (v) VALUES ('lost')");
            db_->executeScript("ROLLBACK");  // as the engine does by itself after some failures
            throw std::runtime_error("unit fails");
          },
          [&] { undoRan = true; });
    } catch (const std::runtime_error&) {
    }
  }),
               SqlError);
  // After the engine's rollback nothing of the unit is left to reverse, and an undo would act on
  // rows committed earlier.
  EXPECT_FALSE(undoRan);
  EXPECT_EQ(count("a"), 1);
  // The connection is usable afterwards.
  db_->transaction([&] { db_->execute("INSERT INTO a (v) VALUES ('later')"); });
  EXPECT_EQ(count("a"), 2);
}

TEST_F(SqlConnectionTest, NotifiesWritesOutsideTransactionsButNotReadsOrNoOps) {
  db_->execute("INSERT INTO a (v) VALUES ('x')");
  db_->execute("UPDATE a SET v = 'z' WHERE id = 999");
  db_->queryInt64("SELECT count(*) FROM a");
  db_->execute("DELETE FROM b");  // empty table: nothing changed
  // Of the four calls above only the insert changed a row; the update matched none.
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0], TableSet{"a"});
  // A whole-table delete (the engine's truncate shortcut) is seen too.
  db_->execute("DELETE FROM a");
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(count("a"), 0);
}

TEST_F(SqlConnectionTest, ListenersHearOnlyTheirTablesAndMayUseTheConnection) {
  std::vector<std::int64_t> seen;
  // The listener queries the connection that is notifying it, so notifications must be sent when
  // that connection can run statements again.
  sigc::connection c = db_->subscribe({"b"}, [&](const TableSet& t) {
    EXPECT_EQ(t, TableSet{"b"});
    seen.push_back(count("b"));
  });
  db_->transaction([&] {
    db_->execute("INSERT INTO a (v) VALUES ('x')");
    db_->execute("INSERT INTO b (v) VALUES (x'01')");
  });
  db_->execute("INSERT INTO a (v) VALUES ('y')");
  // The single entry shows that the later write to a alone was not heard, and its value 1 that the
  // listener already saw the committed row.
  EXPECT_EQ(seen, std::vector<std::int64_t>{1});
  c.disconnect();
  db_->execute("INSERT INTO b (v) VALUES (x'02')");
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SqlConnectionTest, AFailedSetUpFailsEveryLaterCall) {
  SqlConnection broken(path_.string() + "-broken", [](SqlConnection&) { throw std::runtime_error("no key"); });
  // The constructor did not throw; the set-up's own error surfaces at the first use, and later
  // calls get a StateError instead.
  EXPECT_THROW(broken.prepare("SELECT 1"), std::runtime_error);
  EXPECT_THROW(broken.prepare("SELECT 1"), StateError);
  // TearDown removes only path_, so this second file is deleted here.
  std::filesystem::remove(path_.string() + "-broken");
  db_->close();
  EXPECT_THROW(db_->prepare("SELECT 1"), StateError);
}

}  // namespace
}  // namespace qiv
