/*
 * Replaces tree nodes without copying their subtrees, and finds or removes them in sibling lists
 * by task id, trying a remembered position before a search.
 */
#include "presentation/providers/task_tree_node.h"

#include <algorithm>

#include "data/database/qiv_database.h"

namespace qiv {

bool TaskTreeNode::mcpExcluded() const { return (task.flags & QivDatabase::kTaskMcpExcludedFlag) != 0; }

std::shared_ptr<TaskTreeNode> TaskTreeNode::copyWithTask(domain::Task newTask) const {
  auto copy = std::make_shared<TaskTreeNode>();
  copy->task = std::move(newTask);
  // Copies the pointer, not the list: a child added or removed through either node shows in both.
  copy->children = children;
  copy->childrenLoaded = childrenLoaded;
  copy->positionHint = positionHint;
  return copy;
}

bool TaskTreeNode::removeChild(std::int64_t id) {
  const std::ptrdiff_t at = positionInList(*children, id);
  if (at < 0) return false;
  children->erase(children->begin() + at);
  return true;
}

std::string TaskTreeNode::toString() const {
  return "TaskTreeNode(id: " + std::to_string(task.id) + ", title: " + task.title +
         ", children: " + std::to_string(children->size()) + ")";
}

std::ptrdiff_t positionInList(const TaskTreeNode::List& list, std::int64_t id) {
  auto matches = [id](const std::shared_ptr<TaskTreeNode>& node) { return node->task.id == id; };
  auto found = std::find_if(list.begin(), list.end(), matches);
  if (found == list.end()) return -1;
  return found - list.begin();
}

std::ptrdiff_t positionOfNode(const TaskTreeNode::List& list, const TaskTreeNode& node) {
  const std::size_t hint = node.positionHint;
  // The bounds test comes first, since the list may have shrunk below the hint. For a node with
  // hint 2 after the first sibling was removed, this test fails and the search gives 1.
  if (hint < list.size() && list[hint]->task.id == node.task.id) return static_cast<std::ptrdiff_t>(hint);
  const std::ptrdiff_t at = positionInList(list, node.task.id);
  // A node that is not in the list keeps its old hint, so -1 never becomes a huge unsigned
  // position.
  if (at >= 0) node.positionHint = static_cast<std::size_t>(at);
  return at;
}

}  // namespace qiv
