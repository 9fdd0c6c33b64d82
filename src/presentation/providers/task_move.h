// The outline's keyboard moves of the selected task, and the zones of a
// row that a dragged row can be dropped into.
#pragma once

#include <string>

namespace qiv {

enum class TaskMove { up, down, toParentLevel, underPrevious };

// "up", "down", "toParentLevel", "underPrevious": the names that identify
// the row menu's entries.
const char* taskMoveName(TaskMove move);
// "TaskMove." followed by the name.
std::string toString(TaskMove move);

enum class DropPosition { above, inside, below };

// "DropPosition." followed by "above", "inside" or "below".
std::string toString(DropPosition position);

// The zone of a row `rowHeight` high that the dragged card's top edge,
// `cardTop` below the row's own top, points into: above its first quarter,
// below its last, inside otherwise (both quarter lines count as inside).
DropPosition dropPositionFor(double cardTop, double rowHeight);

}  // namespace qiv
