// The outline's keyboard moves of the selected task.
#pragma once

namespace qiv {

enum class TaskMove { up, down, toParentLevel, underPrevious };

}  // namespace qiv
