// One loaded task of the outline and its loaded children. A node is never
// changed in place when its task changes: copyWithTask makes the
// replacement, which shares the children list, so replacing a node costs
// the same whatever its subtree. The list itself is the one mutable part.
//
// Main loop only. Owned by TaskTreeController; readers hold a node only
// while they draw or act.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/entities/task.h"

namespace qiv {

struct TaskTreeNode {
  using List = std::vector<std::shared_ptr<TaskTreeNode>>;

  // A light copy of the stored task: no note content.
  domain::Task task;
  // Display order; shared with every copy of this node.
  std::shared_ptr<List> children = std::make_shared<List>();
  // True once the children were read from the store (always for new tasks).
  bool childrenLoaded = false;
  // Where the node last stood in its sibling list: a guess that lookups
  // check before they search, never trusted alone.
  mutable std::size_t positionHint = 0;

  // The task and everything under it are hidden from agents.
  bool mcpExcluded() const;
  // A node for `newTask` with the same children list and childrenLoaded.
  std::shared_ptr<TaskTreeNode> copyWithTask(domain::Task newTask) const;
  // Removes the child whose task is `id`; true when there was one.
  bool removeChild(std::int64_t id);
  // "TaskTreeNode(id: 3, title: Write, children: 2)".
  std::string toString() const;
};

// The position of the node of task `id` in `list`, or -1.
std::ptrdiff_t positionInList(const TaskTreeNode::List& list, std::int64_t id);
// The same for `node`'s task, trying the node's positionHint first and
// refreshing it: constant time for a list left as it was.
std::ptrdiff_t positionOfNode(const TaskTreeNode::List& list, const TaskTreeNode& node);

}  // namespace qiv
