// The search of the tasks table in timed slices against the store's own
// search: the same rows, however the slices fall.
#include "data/database/task_search_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

class TaskSearchScanTest : public test::TempStoreTest {
 protected:
  std::int64_t task(const std::string& title) {
    return db().createTask({.title = title, .worldId = "w-" + std::to_string(++worldCounter_)});
  }
  static std::vector<std::int64_t> ids(const std::vector<TaskRow>& rows) {
    std::vector<std::int64_t> out;
    for (const TaskRow& row : rows) out.push_back(row.id);
    return out;
  }

  int worldCounter_ = 0;
};

TEST_F(TaskSearchScanTest, SlicesFindWhatOneSearchFinds) {
  std::vector<std::int64_t> wanted;
  db().transaction([&] {
    for (int i = 0; i < 40; ++i) {
      const std::int64_t id = task(i % 7 == 3 ? "rare word " + std::to_string(i) : "common " + std::to_string(i));
      if (i % 7 == 3) wanted.push_back(id);
      if (i % 5 == 4) EXPECT_TRUE(db().deleteTask(id));
    }
  });
  std::erase_if(wanted, [&](std::int64_t id) { return db().getTaskById(id)->removed != 0; });
  ASSERT_EQ(ids(db().searchTasks("rare")), wanted);

  // A deadline already past still looks at one live row per slice, and
  // every slice goes on where the last one stopped, so nothing is missed
  // or found twice.
  std::vector<std::int64_t> found;
  std::int64_t afterId = 0;
  int slices = 0;
  for (;; ++slices) {
    ASSERT_LT(slices, 100) << "the scan does not advance";
    const TaskSearchSlice slice =
        searchTasksUntil(db(), "RARE", afterId, 500, std::chrono::steady_clock::time_point::min());
    if (slice.finished) {
      EXPECT_TRUE(slice.rows.empty());
      break;
    }
    EXPECT_GT(slice.scannedThroughId, afterId);
    EXPECT_LE(slice.rows.size(), 1u);
    for (const TaskRow& row : slice.rows) found.push_back(row.id);
    afterId = slice.scannedThroughId;
  }
  EXPECT_EQ(found, wanted);
  EXPECT_EQ(slices, 32) << "one slice per live row";

  // A slice looks at its least number of rows whatever the clock says.
  const TaskSearchSlice five =
      searchTasksUntil(db(), "rare", 0, 500, std::chrono::steady_clock::time_point::min(), 5);
  EXPECT_EQ(ids(five.rows), std::vector<std::int64_t>{wanted.front()});
  EXPECT_EQ(five.scannedThroughId, 6) << "ids 1 to 6, the 5th removed";

  // With time to spare a slice ends at its limit, on the last match.
  const TaskSearchSlice firstTwo =
      searchTasksUntil(db(), "rare", 0, 2, std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_EQ(ids(firstTwo.rows), std::vector<std::int64_t>(wanted.begin(), wanted.begin() + 2));
  EXPECT_EQ(firstTwo.scannedThroughId, wanted[1]);
  EXPECT_FALSE(firstTwo.finished);
  EXPECT_TRUE(searchTasksUntil(db(), " ", 0, 500, std::chrono::steady_clock::now()).finished);
}

}  // namespace
}  // namespace qiv
