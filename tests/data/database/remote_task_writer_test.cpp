#include "data/database/remote_task_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"

namespace qiv {
namespace {

using Field = RemoteTaskWriter::Field;

// Two stores seeded alike: one takes remote changes through updateTask,
// the other through the writer; afterwards both must hold the same rows.
class RemoteTaskWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qiv-remote-writer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const char* name : {"reference.qiv", "writer.qiv"}) {
      stores_.push_back(QivDatabase::fromPath((dir_ / name).string(), std::nullopt));
      QivDatabase& db = *stores_.back();
      ASSERT_TRUE(db.verifyAccess()) << db.lastAccessFailureMessage();
      // A local task with its creation history, and one created by another
      // device, which has none.
      local_ = db.createTask({.orderId = 1, .title = "Local", .worldId = "w-local", .content = "old note"});
      remote_ = db.createTaskFromRemote(std::nullopt, "2030-01-01T00:00:00Z", "w-remote");
      seededHistory_ = *QivDatabaseInternals::connection(db).queryInt64("SELECT max(id) FROM history_task");
    }
  }
  void TearDown() override {
    stores_.clear();
    std::filesystem::remove_all(dir_);
  }

  QivDatabase& reference() { return *stores_[0]; }
  QivDatabase& writerStore() { return *stores_[1]; }

  static void applyByUpdate(QivDatabase& db, std::int64_t id, Field field,
                            const std::variant<std::string, std::int64_t>& value, const std::string& time) {
    QivDatabase::TaskUpdate update{.remoteTimestamp = time};
    switch (field) {
      case Field::title: update.title = std::get<std::string>(value); break;
      case Field::content: update.content = std::get<std::string>(value); break;
      case Field::orderId: update.orderId = std::get<std::int64_t>(value); break;
      case Field::flags: update.flags = std::get<std::int64_t>(value); break;
    }
    db.updateTask(id, update);
  }

  std::vector<HistoryTaskData> appliedHistory(QivDatabase& db) {
    return QivDatabaseInternals::schema(db).historyTask.select("WHERE id > ? ORDER BY id", seededHistory_);
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<QivDatabase>> stores_;
  std::int64_t local_ = 0;
  std::int64_t remote_ = 0;
  std::int64_t seededHistory_ = 0;
};

TEST_F(RemoteTaskWriterTest, WritesTheRowsUpdateTaskWrites) {
  struct Change {
    bool onLocal;
    Field field;
    std::variant<std::string, std::int64_t> value;
  };
  // Several fields of one task in a row (the second title's old value is
  // the first one's new value), a value equal to the stored one (a row
  // that keeps its time), the first text of a task without history (its full old
  // text), a note that was null, and changes alternating between tasks.
  const std::vector<Change> changes{
      {true, Field::title, std::string("Local, edited")},
      {true, Field::content, std::string("new note")},
      {false, Field::title, std::string("Remote")},
      {true, Field::title, std::string("Local, edited twice")},
      {false, Field::content, std::string("first note")},
      {false, Field::content, std::string("second note")},
      {true, Field::orderId, std::int64_t{5}},
      {true, Field::orderId, std::int64_t{5}},
      {true, Field::flags, std::int64_t{3}},
      {false, Field::flags, std::int64_t{0}},
      {true, Field::content, std::string("new note")},
      {false, Field::title, std::string("")},
  };
  // Then enough order changes to fill the held-back history in every
  // batch size, and a lookup that must see a row still held back.
  std::vector<Change> all = changes;
  for (std::int64_t i = 0; i < 150; ++i) all.push_back({i % 3 == 0, Field::orderId, 100 + i});
  int tick = 0;
  auto timeOf = [](int n) { return "2030-01-02T00:" + std::to_string(10 + n / 60) + ":" + std::to_string(10 + n % 50) + ".000001Z"; };
  {
    RemoteTaskWriter writer(writerStore());
    ASSERT_EQ(writer.findTask("w-local"), local_);
    ASSERT_EQ(writer.findTask("w-remote"), remote_);
    writerStore().transaction([&] {
      for (const Change& change : all) {
        const std::string time = timeOf(tick++);
        const std::int64_t id = change.onLocal ? local_ : remote_;
        applyByUpdate(reference(), id, change.field, change.value, time);
        EXPECT_TRUE(writer.write(id, change.field, change.value, time));
      }
      const std::optional<RemoteTaskWriter::HistoryMark> latest = writer.latestHistory(remote_, "orderId");
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest->time, reference().getLatestTaskHistoryTimestamp(remote_, "orderId"));
      EXPECT_TRUE(latest->remote);
      writer.flush();
    });
  }
  EXPECT_EQ(appliedHistory(writerStore()), appliedHistory(reference()));
  EXPECT_EQ(writerStore().getAllTaskRows(), reference().getAllTaskRows());
}

TEST_F(RemoteTaskWriterTest, ForgetsWhatAnotherWriteChangedAndRefusesAMissingTask) {
  RemoteTaskWriter writer(writerStore());
  ASSERT_EQ(writer.findTask("w-local"), local_);
  EXPECT_FALSE(writer.findTask("w-none"));
  EXPECT_FALSE(writer.write(local_ + remote_ + 100, Field::title, std::string("x"), "2030-01-02T00:00:00Z"));
  // A local edit between two remote ones: the writer's second change must
  // record the local title as its old value once told to forget.
  const std::string first = "2030-01-02T00:00:01Z", second = "2030-01-02T00:00:03Z";
  applyByUpdate(reference(), local_, Field::title, std::string("Remote one"), first);
  EXPECT_TRUE(writer.write(local_, Field::title, std::string("Remote one"), first));
  for (QivDatabase* db : {&reference(), &writerStore()}) db->updateTask(local_, {.title = "Typed here"});
  writer.forget();
  applyByUpdate(reference(), local_, Field::title, std::string("Remote two"), second);
  EXPECT_TRUE(writer.write(local_, Field::title, std::string("Remote two"), second));

  std::vector<HistoryTaskData> written = appliedHistory(writerStore()), expected = appliedHistory(reference());
  ASSERT_EQ(written.size(), 3u);
  // The local edit's row carries its own clock time on each store.
  written[1].timestamp = expected[1].timestamp;
  EXPECT_EQ(written, expected);
  const std::optional<RemoteTaskWriter::HistoryMark> latest = writer.latestHistory(local_, "title");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->time, QivDatabase::normalizeIso(second));
  EXPECT_TRUE(latest->remote);
  EXPECT_EQ(latest->id, writerStore().getLatestTaskHistoryForField(local_, "title")->id);
  EXPECT_EQ(writerStore().getTaskById(local_)->title, "Remote two");
}

}  // namespace
}  // namespace qiv
