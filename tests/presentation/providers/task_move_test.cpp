// Drop zones of a row from the dragged card's top edge, and the names the
// row menu matches.
#include "presentation/providers/task_move.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(TaskMoveTest, TheCardsTopEdgePicksTheZoneWithBothQuarterLinesInside) {
  struct Case {
    double top;
    DropPosition zone;
  };
  // A row 40 high: quarter lines at 10 and 30.
  const Case cases[] = {{-25, DropPosition::above}, {9.99, DropPosition::above}, {10, DropPosition::inside},
                        {20, DropPosition::inside},  {30, DropPosition::inside},  {30.01, DropPosition::below},
                        {55, DropPosition::below}};
  for (const Case& c : cases) EXPECT_EQ(dropPositionFor(c.top, 40), c.zone) << c.top;
  // Grabbed at its middle and held at another row's middle, the card's top
  // is half a row above that row's middle: above.
  EXPECT_EQ(dropPositionFor(20 - 20, 40), DropPosition::above);
}

TEST(TaskMoveTest, NamesAndTextForms) {
  EXPECT_STREQ(taskMoveName(TaskMove::toParentLevel), "toParentLevel");
  EXPECT_EQ(toString(TaskMove::underPrevious), "TaskMove.underPrevious");
  EXPECT_EQ(toString(DropPosition::inside), "DropPosition.inside");
}

}  // namespace
}  // namespace qiv
