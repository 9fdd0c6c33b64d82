// The outline's create actions, published for the global shortcuts. Both
// do nothing while the outline has no tree controller.
#pragma once

#include <functional>

#include "core/async/task.h"

namespace qiv {

struct TaskCreationActions {
  // A new task at the end of the root level, selected, its title open for editing.
  std::function<Task<void>()> createTask;
  // A new last child of the selected task, likewise; nothing without a selection.
  std::function<Task<void>()> createChildTask;
};

}  // namespace qiv
