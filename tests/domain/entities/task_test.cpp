/*
 * Checks copying and equality of a task. The tests change a few fields of one fully filled sample
 * and compare whole objects, which works because equality takes the content and the loaded flag
 * into account as well.
 */
#include "domain/entities/task.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

domain::Task sampleTask() {
  return domain::Task{.id = 7,
              .parentId = 3,
              .worldId = domain::WorldId::fromString("w-7"),
              .title = "Write report",
              .content = R"([{"insert":"draft\n"}])",
              .index = 2,
              .flags = 1,
              .contentLoaded = true};
}

TEST(TaskTest, CopyWithReplacesOnlyTheGivenValues) {
  const domain::Task task = sampleTask();

  EXPECT_EQ(task.copyWith({}), task);

  // The expected task is edited by hand and compared as a whole, so a field that the copy dropped
  // or altered by mistake would show up too.
  domain::Task expected = task;
  expected.index = 5;
  expected.title = "Renamed";
  EXPECT_EQ(task.copyWith({.index = 5, .title = "Renamed"}), expected);

  expected = task;
  expected.parentId = 9;
  EXPECT_EQ(task.copyWith({.parentId = 9}), expected);
}

// An omitted parent keeps the old one; an explicit none makes a top-level
// task.
TEST(TaskTest, CopyWithTellsOmittedParentFromExplicitNone) {
  const domain::Task task = sampleTask();
  EXPECT_EQ(task.copyWith({.title = "x"}).parentId, 3);
  EXPECT_EQ(task.copyWith({.parentId = std::nullopt}).parentId, std::nullopt);
  // An empty optional passed as a value counts as given, just like a literal nullopt: it clears
  // the parent.
  EXPECT_EQ(task.copyWith({.parentId = std::optional<std::int64_t>()}).parentId, std::nullopt);
  const domain::Task moved = task.copyWith({.parentId = std::nullopt});
  EXPECT_EQ(moved.content, task.content);
  EXPECT_TRUE(moved.contentLoaded);
}

TEST(TaskTest, EqualityComparesEveryField) {
  const domain::Task task = sampleTask();
  // A task without its content is unequal to the loaded one, though both have the same id.
  domain::Task light = task;
  light.content = std::nullopt;
  light.contentLoaded = false;
  EXPECT_NE(light, task);
  domain::Task other = task;
  other.worldId = domain::WorldId::fromString("w-8");
  EXPECT_NE(other, task);
}

}  // namespace
}  // namespace qiv
