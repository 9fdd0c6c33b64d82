/*
 * Gives moves and drop zones their names and maps a dragged card's position to a zone. The value
 * returned after each switch serves only a number outside the enum.
 */
#include "presentation/providers/task_move.h"

namespace qiv {

const char* taskMoveName(TaskMove move) {
  switch (move) {
    case TaskMove::up: return "up";
    case TaskMove::down: return "down";
    case TaskMove::toParentLevel: return "toParentLevel";
    case TaskMove::underPrevious: return "underPrevious";
  }
  return "up";
}

std::string toString(TaskMove move) { return std::string("TaskMove.") + taskMoveName(move); }

std::string toString(DropPosition position) {
  switch (position) {
    case DropPosition::above: return "DropPosition.above";
    case DropPosition::inside: return "DropPosition.inside";
    case DropPosition::below: return "DropPosition.below";
  }
  return "DropPosition.inside";
}

DropPosition dropPositionFor(double cardTop, double rowHeight) {
  // With a rowHeight of 40, a cardTop of 9 gives above, 10 and 30 give inside, and 31 gives below.
  if (cardTop < rowHeight / 4) return DropPosition::above;
  if (cardTop > rowHeight * 3 / 4) return DropPosition::below;
  return DropPosition::inside;
}

}  // namespace qiv
