#include "presentation/widgets/task_tree/task_tree_controller.h"

namespace qiv {

TaskTreeController::~TaskTreeController() = default;

}  // namespace qiv
