/*
 * Gives the base class its defaults: without an override, no node is found.
 */
#include "presentation/widgets/task_tree/task_tree_controller.h"

namespace qiv {

TaskTreeController::~TaskTreeController() = default;

std::optional<TaskTreeNodeInfo> TaskTreeController::findNode(std::int64_t) const { return std::nullopt; }

}  // namespace qiv
