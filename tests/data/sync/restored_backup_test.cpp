// A device whose store file is put back from a backup after it synced on,
// with whole relay runs of three services against the relay stand-in: the
// restored file takes its own later packets back from the relay, or, once
// it has re-used a packet number, is stopped as a fork and resumes under a
// fresh identity; either way the three files end up holding the same
// outline, dumped by the sqlcipher program.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/sync/fork_guard.h"
#include "data/sync/relay_push_steps.h"
#include "data/sync/relay_source_steps.h"
#include "data/sync/relay_sync_service.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "support/async_test.h"
#include "support/relay_stand_in.h"
#include "support/sync_keys.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "dana";
constexpr const char* kPassword = "db password";

SyncCrypto& keys() { return test::derivedSyncKeys(kPassword, kUser); }

fs::path scratch(const std::string& name) {
  return fs::temp_directory_path() / ("qiv-restore-" + std::to_string(::getpid()) + "-" + name);
}

// One device: its store file and the relay service the program builds for
// it (push and source steps included), rebuilt whenever the file is
// reopened or the device id changes, as the providers do.
class Device {
 public:
  Device(std::string id, std::string url) : id_(std::move(id)), url_(std::move(url)), path_(scratch(id_ + ".qiv")) {
    fs::remove(path_);
    open();
  }
  ~Device() {
    close();
    fs::remove(path_);
  }

  QivDatabase& db() { return *db_; }
  RelaySyncService& service() { return *service_; }
  ForkGuard& forkGuard() { return source_->forkGuard(); }
  const std::string& id() const { return id_; }
  const fs::path& path() const { return path_; }

  SyncResult sync() { return test::runTask(service_->performSync({}), std::chrono::seconds(120)); }

  void close() {
    source_ = nullptr;
    service_.reset();
    journal_.reset();
    history_.reset();
    db_.reset();
  }
  void open() {
    db_ = QivDatabase::fromPath(path_.string(), std::nullopt);
    ASSERT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
    rebuild();
  }
  void setId(std::string id) {
    id_ = std::move(id);
    rebuild();
  }

  std::optional<std::string> title(const std::string& world) {
    const std::optional<TaskRow> row = db_->getTaskByWorldId(world);
    return row ? std::optional(row->title) : std::nullopt;
  }

  // The outline's synced columns, read by the sqlcipher program from the
  // closed file; the store is opened again afterwards.
  std::string dumpWithSqlcipher() {
    close();
    static constexpr const char* kDumpSql =
        "SELECT group_concat(line, char(10)) FROM (SELECT t.world_id || '|' || coalesce(p.world_id, '-') || '|' || "
        "t.order_id || '|' || t.title || '|' || coalesce(t.content, '-') || '|' || t.flags || '|' || t.removed AS "
        "line FROM tasks t LEFT JOIN tasks p ON p.id = t.parent_id ORDER BY t.world_id)";
    std::string text = test::sqlcipherOutput(path_, kDumpSql);
    open();
    return text;
  }

 private:
  void rebuild() {
    source_ = nullptr;
    service_.reset();
    history_ = std::make_shared<HistoryService>(*db_);
    journal_ = std::make_unique<SyncJournal>(*db_);
    const SyncConfig config{.enabled = true, .serverUrl = url_, .username = kUser, .password = "relay login",
                            .deviceId = id_, .deviceName = id_};
    service_ = std::make_unique<RelaySyncService>(std::make_shared<SyncApiClient>(config), config, keys(), kPassword,
                                                  *db_, history_, journal_.get());
    auto push = std::make_unique<RelayPushSteps>(*db_, keys(), *history_, journal_.get(), id_);
    push->attach(service_->ingest());
    service_->setPushSteps(std::move(push));
    auto source = std::make_unique<RelaySourceSteps>(*db_, keys(), service_->hooks());
    source_ = source.get();
    service_->setSourceSteps(std::move(source));
  }

  std::string id_;
  std::string url_;
  fs::path path_;
  std::unique_ptr<QivDatabase> db_;
  std::shared_ptr<HistoryService> history_;
  std::unique_ptr<SyncJournal> journal_;
  std::unique_ptr<RelaySyncService> service_;
  RelaySourceSteps* source_ = nullptr;
};

class RestoredBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys();
    ASSERT_FALSE(relay.url().empty());
    for (const char* name : {"A", "B", "C"}) devices.push_back(std::make_unique<Device>(name, relay.url()));
    watcher = std::make_unique<SyncApiClient>(SyncConfig{.enabled = true, .serverUrl = relay.url(), .username = kUser,
                                                         .password = "relay login", .deviceId = "W",
                                                         .deviceName = "W"});
    test::runTask(watcher->registerAccount());
    test::runTask(watcher->login());

    // A shares an outline, a backup of its file is taken, and A goes on:
    // a rename and a new task reach the relay as A's packet 2. B and C edit
    // meanwhile.
    a().db().createTask({.orderId = 0, .title = "Inbox", .worldId = "w-inbox"});
    a().db().createTask({.orderId = 1, .title = "Plan", .worldId = "w-plan"});
    ASSERT_TRUE(a().sync().success);
    for (Device* d : {&b(), &c()}) ASSERT_TRUE(d->sync().success);
    a().close();
    fs::copy_file(a().path(), backup, fs::copy_options::overwrite_existing);
    a().open();
    a().db().updateTask(a().db().getTaskByWorldId("w-plan")->id, {.title = "Plan v2"});
    a().db().createTask({.orderId = 2, .title = "After the backup", .worldId = "w-after"});
    ASSERT_TRUE(a().sync().success);
    b().db().createTask({.orderId = 3, .title = "From B", .worldId = "w-b"});
    ASSERT_TRUE(b().sync().success);
    c().db().updateTask(c().db().getTaskByWorldId("w-inbox")->id, {.title = "Inbox (C)"});
    ASSERT_TRUE(c().sync().success);

    // The backup goes back over A's file.
    a().close();
    fs::copy_file(backup, a().path(), fs::copy_options::overwrite_existing);
    a().open();
    ASSERT_EQ(a().title("w-plan"), "Plan");
    ASSERT_EQ(a().title("w-after"), std::nullopt);
  }
  void TearDown() override {
    devices.clear();
    fs::remove(backup);
  }

  Device& a() { return *devices[0]; }
  Device& b() { return *devices[1]; }
  Device& c() { return *devices[2]; }

  // Rounds until every packet reached every device, then the three files'
  // outlines as the sqlcipher program reads them, which must agree.
  void expectConverged() {
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& d : devices) ASSERT_TRUE(d->sync().success) << d->id();
    }
    const std::string reference = a().dumpWithSqlcipher();
    EXPECT_NE(reference.find("w-after|-|2|After the backup|"), std::string::npos) << reference;
    for (Device* d : {&b(), &c()}) EXPECT_EQ(d->dumpWithSqlcipher(), reference) << d->id();
  }

  test::RelayStandIn relay;
  std::unique_ptr<SyncApiClient> watcher;  // reads the relay's vector
  std::vector<std::unique_ptr<Device>> devices;
  fs::path backup = scratch("backup.qiv");
};

// The restored stream is only behind the relay's: the run packages nothing,
// and the own packet it pulls is applied, so the edits made after the
// backup come back to this file instead of being skipped as its own.
TEST_F(RestoredBackupTest, AStreamMerelyBehindTakesItsOwnLaterPacketsBack) {
  const SyncResult recovering = a().sync();
  ASSERT_TRUE(recovering.success) << recovering.message.value_or("");
  EXPECT_EQ(recovering.pushed, 0);
  EXPECT_EQ(a().title("w-plan"), "Plan v2");
  EXPECT_EQ(a().title("w-after"), "After the backup");
  EXPECT_EQ(a().title("w-b"), "From B");
  EXPECT_EQ(a().title("w-inbox"), "Inbox (C)");
  EXPECT_EQ(a().db().maxSyncCounterFor("A"), 2);

  // Its next edit goes out after them, under the same identity.
  a().db().createTask({.orderId = 4, .title = "Restored and edited", .worldId = "w-new"});
  const SyncResult next = a().sync();
  ASSERT_TRUE(next.success) << next.message.value_or("");
  EXPECT_EQ(a().db().maxSyncCounterFor("A"), 3);
  expectConverged();
  EXPECT_EQ(b().title("w-new"), "Restored and edited");
}

// The restored file packaged an edit before its next relay run (the LAN
// server packages on a peer's request), re-using number 2 for other
// content: the run stops with the diverged text, the identity reset gives
// a new id and drops the re-used packet, and the next runs publish the
// file whole under the new id and bring back what it lacked.
TEST_F(RestoredBackupTest, AReusedPacketNumberIsAForkThatTheIdentityResetMends) {
  a().db().createTask({.orderId = 4, .title = "Restored and edited", .worldId = "w-new"});
  ASSERT_GT(test::runTask(a().service().packageLocalChanges()), 0);
  ASSERT_EQ(a().db().maxSyncCounterFor("A"), 2);

  const SyncResult forked = a().sync();
  EXPECT_FALSE(forked.success);
  EXPECT_EQ(forked.message.value_or("").rfind("Device stream diverged at packet counter 2: this device and ", 0), 0u)
      << forked.message.value_or("");
  ASSERT_EQ(a().forkGuard().divergedCounter(), 2);
  EXPECT_EQ(test::runTask(watcher->getVector()).counterFor("A"), 2) << "nothing of the re-used number reached the relay";

  std::string stored;
  const ForkRecovery recovery = test::runTask(a().forkGuard().recoverFromFork(
      a().forkGuard().divergedCounter(), [&stored](std::string id) -> Task<void> {
        stored = std::move(id);
        co_return;
      }));
  EXPECT_EQ(recovery.discarded, 1);
  ASSERT_EQ(stored.size(), 36u);
  a().setId(stored);

  const SyncResult republished = a().sync();
  ASSERT_TRUE(republished.success) << republished.message.value_or("");
  EXPECT_EQ(a().title("w-plan"), "Plan v2") << "A's own packet 2 is now another device's and is applied";
  EXPECT_EQ(a().title("w-after"), "After the backup");
  EXPECT_EQ(a().db().maxSyncCounterFor("A"), 2);
  EXPECT_EQ(a().db().maxSyncCounterFor(stored), 1);
  expectConverged();
  for (Device* d : {&b(), &c()}) {
    EXPECT_EQ(d->title("w-new"), "Restored and edited") << d->id();
    EXPECT_EQ(d->title("w-plan"), "Plan v2") << d->id();
    EXPECT_EQ(d->title("w-inbox"), "Inbox (C)") << d->id();
  }
}

}  // namespace
}  // namespace qiv
