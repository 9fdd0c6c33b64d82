/*
 * Checks how the providers bound to the open database behave as it is opened, switched, written to
 * and lost. Each test gets a container with its own preferences file and a factory of counting
 * tree controllers, then opens stores through the container's database manager. Entries load
 * asynchronously, so a test pumps the main loop until a value has settled before comparing it. The
 * counts in the shared stats show when a controller was made, loaded, saved or disposed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/shared_providers_test_support.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "support/main_loop_pump.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using test::pumpUntil;

class SharedProvidersTest : public ::testing::Test {
 protected:
  // The overrides go in before the container is first read, so no provider is built on the real
  // preferences or the real controller factory. The directory carries the test's name, which keeps
  // the files of different tests apart.
  void SetUp() override {
    dir_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    container_.overrideWith(preferencesStoreProvider, std::shared_ptr<PreferencesStore>(std::make_shared<JsonPreferencesStore>(
                                                          (dir_ / "preferences.json").string())));
    container_.overrideWith(taskTreeControllerFactoryProvider, test::fakeTreeControllerFactory(tree_));
  }

  // Opens the store and seeds it with one task, one time record and three attachments. The seeding
  // comes after the open, so an entry that was already watched may have read the store while it
  // was still empty.
  bool open(const std::string& name) {
    const std::string path = (dir_ / name).string();
    if (!test::openInContainer(container_, path)) return false;
    // Task 1 is titled after its file, so the databases can be told apart.
    QivDatabase& db = *container_.read(databaseProvider);
    const std::int64_t task = db.createTask({.title = name, .worldId = generateUuidV4()});
    // Holds only for a new file. The tests below use the id 1 directly, so a store left over from
    // an earlier run would fail here first.
    EXPECT_EQ(task, 1);
    db.createTimeRecord({.taskId = task, .startTime = "2024-03-05T07:08:09.123456Z", .worldId = generateUuidV4()});
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
      db.createAttachment({.content = {'x'}, .filename = file, .taskId = task, .worldId = generateUuidV4()});
    }
    return true;
  }

  template <typename T>
  AsyncValue<T> settled(const FamilyProvider<T>& family, std::int64_t id) {
    // Each turn reads the entry again, which also starts its first load. Entries for a task are
    // dropped once unwatched, so the tests hold a subscription to those while they settle.
    EXPECT_TRUE(pumpUntil([&] { return !container_.read(family, id).isLoading(); }));
    return container_.read(family, id);
  }

  fs::path dir_;
  // Declared before the container, so it is destroyed after it: a controller disposed along with
  // the container still has its counters to write to.
  test::FakeTreeStats tree_;
  ProviderContainer container_;
};

TEST_F(SharedProvidersTest, WithoutADatabaseTheStoreBoundProvidersAreEmpty) {
  EXPECT_EQ(container_.read(databaseProvider), nullptr);
  EXPECT_EQ(container_.read(currentDatabasePathProvider), std::nullopt);
  EXPECT_EQ(container_.read(taskTreeControllerProvider), nullptr);
  FamilySubscription a = container_.watch(taskByIdProvider, std::int64_t{1}, [] {});
  FamilySubscription b = container_.watch(taskTimelineProvider, std::int64_t{1}, [] {});
  EXPECT_EQ(settled(taskByIdProvider, 1).value(), std::nullopt);
  EXPECT_TRUE(settled(taskTimelineProvider, 1).value().records.empty());
  EXPECT_EQ(settled(attachmentCountProvider, 1).value(), 0);
  EXPECT_TRUE(settled(taskAttachmentsProvider, 1).value().empty());
  // The controller provider was read above and answered null without ever calling the factory.
  EXPECT_EQ(tree_.made, 0);
}

TEST_F(SharedProvidersTest, SwitchingDatabasesRebuildsEveryStoreBoundProvider) {
  FamilySubscription task = container_.watch(taskByIdProvider, std::int64_t{1}, [] {});
  FamilySubscription line = container_.watch(taskTimelineProvider, std::int64_t{1}, [] {});
  int controllerTold = 0;
  // Counts both replacements of the controller and, further down, notifications passed on from the
  // controller itself.
  sigc::connection c = container_.listen(taskTreeControllerProvider, [&] { ++controllerTold; });
  ASSERT_TRUE(open("a.qiv"));
  EXPECT_EQ(container_.read(currentDatabaseFileNameProvider), "a.qiv");
  ASSERT_NE(container_.read(taskTreeControllerProvider), nullptr);
  EXPECT_EQ(tree_.made, 1);
  EXPECT_EQ(tree_.loads, 1);  // the first load starts with the controller
  // Task 1 and its records were written after the open.
  container_.invalidate(taskByIdProvider);
  container_.invalidate(taskTimelineProvider);
  EXPECT_EQ(settled(taskByIdProvider, 1).value()->title, "a.qiv");
  EXPECT_EQ(settled(taskTimelineProvider, 1).value().records.size(), 1u);

  const auto firstController = container_.read(taskTreeControllerProvider);
  ASSERT_TRUE(open("b.qiv"));
  container_.invalidate(taskByIdProvider);
  // The switch disposes the controller of a.qiv exactly once and has the factory make another for
  // b.qiv, so made goes from 1 to 2.
  EXPECT_EQ(tree_.disposed, 1);
  EXPECT_EQ(tree_.made, 2);
  EXPECT_NE(container_.read(taskTreeControllerProvider), firstController);
  EXPECT_EQ(container_.read(currentDatabaseFileNameProvider), "b.qiv");
  // Both stores have a task 1, so only the title shows which of them the entry was read from.
  EXPECT_EQ(settled(taskByIdProvider, 1).value()->title, "b.qiv");
  // Only a lower bound, since a switch may tell the watchers more than once. That is why the check
  // below compares against a fresh count.
  EXPECT_GE(controllerTold, 2);

  // A notification of the controller reaches the provider's watchers.
  const int before = controllerTold;
  tree_.announceChange();
  EXPECT_EQ(controllerTold, before + 1);
  c.disconnect();
}

TEST_F(SharedProvidersTest, TaskEntriesGoWhenUnwatchedAndFollowTheDatabase) {
  ASSERT_TRUE(open("a.qiv"));
  ASSERT_NE(container_.read(taskTreeControllerProvider), nullptr);
  {
    // No task has the id 404, so the entry settles to an empty value. The subscription ends with
    // the block, and the entry must be gone right after it, without a turn of the main loop.
    FamilySubscription watch = container_.watch(taskByIdProvider, std::int64_t{404}, [] {});
    EXPECT_EQ(settled(taskByIdProvider, 404).value(), std::nullopt);
  }
  EXPECT_FALSE(container_.containsEntry(taskByIdProvider, std::int64_t{404}));

  // The kept families stay; closing the store through a failed switch empties them.
  EXPECT_EQ(settled(attachmentCountProvider, 1).value(), 3);
  const std::string held = (dir_ / "held.qiv").string();
  // A second connection, outside the container, stands for another program that has the file in
  // use.
  auto holder = QivDatabase::fromPath(held, std::nullopt);
  ASSERT_TRUE(holder->verifyAccess());
  holder->setProperty("k", "v");  // keeps the file locked
  // The manager has let go of a.qiv by the time opening the held file fails, so the container ends
  // up with no database rather than with the old one.
  EXPECT_FALSE(test::openInContainer(container_, held));
  holder->close();
  EXPECT_EQ(container_.read(databaseProvider), nullptr);
  // The same entry that gave 3 above, now 0 without an explicit invalidation.
  EXPECT_EQ(settled(attachmentCountProvider, 1).value(), 0);
  EXPECT_EQ(tree_.disposed, 1);
}

// Whoever writes the store (a sync, the agent server), the watched entries
// read the change once its commit is through, with nobody invalidating them.
TEST_F(SharedProvidersTest, TaskEntriesFollowTheCommitsOfAnyWriter) {
  ASSERT_TRUE(open("a.qiv"));
  FamilySubscription task = container_.watch(taskByIdProvider, std::int64_t{1}, [] {});
  FamilySubscription line = container_.watch(taskTimelineProvider, std::int64_t{1}, [] {});
  FamilySubscription count = container_.watch(attachmentCountProvider, std::int64_t{1}, [] {});
  // Settling the entries before the write gives known starting values, so the changes seen later
  // can only come from the transaction.
  ASSERT_EQ(settled(attachmentCountProvider, 1).value(), 3);
  const std::size_t records = settled(taskTimelineProvider, 1).value().records.size();
  QivDatabase& db = *container_.read(databaseProvider);
  // All three writes become visible with one commit, and each of the three watched entries has to
  // pick up its own part of it.
  db.transaction([&] {
    db.updateTask(1, {.title = "from elsewhere"});
    db.createTimeRecord({.taskId = 1, .startTime = "2024-03-06T07:08:09.123456Z", .worldId = generateUuidV4()});
    db.createAttachment({.content = {'y'}, .filename = "d.txt", .taskId = 1, .worldId = generateUuidV4()});
  });
  // Waits for the new title and not just for the end of loading, because the old value may still
  // be there, settled, until the entry has read the commit.
  EXPECT_TRUE(pumpUntil([&] {
    const AsyncValue<std::optional<domain::Task>> value = container_.read(taskByIdProvider, std::int64_t{1});
    return !value.isLoading() && value.value() && value.value()->title == "from elsewhere";
  }));
  EXPECT_TRUE(pumpUntil([&] {
    const AsyncValue<domain::TimeLine> value = container_.read(taskTimelineProvider, std::int64_t{1});
    return !value.isLoading() && value.value().records.size() == records + 1;
  }));
  EXPECT_TRUE(pumpUntil([&] {
    const AsyncValue<std::int64_t> value = container_.read(attachmentCountProvider, std::int64_t{1});
    // Three attachments from open() and the one added in the transaction.
    return !value.isLoading() && value.value() == 4;
  }));
}

TEST_F(SharedProvidersTest, TheTreeControllerFollowsTheSelection) {
  ASSERT_TRUE(open("a.qiv"));
  // Reading the provider is what builds the controller. Before that the hooks in the stats are
  // empty, and no controller exists to hear of a new selection.
  ASSERT_NE(container_.read(taskTreeControllerProvider), nullptr);
  container_.controller(selectedTaskIdProvider).value(5);
  EXPECT_EQ(tree_.saves, 1);
  // Goes through the getter the provider installed on the controller, so it shows that the
  // controller sees the selection held in the container.
  EXPECT_EQ(tree_.selectedId(), 5);
  // A selection restored by the controller is written to the selection provider. It counts as a
  // change from 5 to none, so it schedules the second save.
  tree_.restoreSelection(std::nullopt);
  EXPECT_EQ(container_.read(selectedTaskIdProvider), std::nullopt);
  EXPECT_EQ(tree_.saves, 2);
  container_.controller(selectedTaskIdProvider).value(std::nullopt);  // unchanged: no save
  EXPECT_EQ(tree_.saves, 2);
}

}  // namespace
}  // namespace qiv
