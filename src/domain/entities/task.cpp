/*
 * Builds the changed copy of a task, leaving the original untouched.
 */
#include "domain/entities/task.h"

namespace qiv::domain {

Task Task::copyWith(const TaskChanges& changes) const {
  Task copy = *this;
  if (changes.index) copy.index = *changes.index;
  // Asks given(), not the value, because a given nullopt must clear the parent.
  if (changes.parentId.given()) copy.parentId = changes.parentId.parentId();
  if (changes.title) copy.title = *changes.title;
  return copy;
}

}  // namespace qiv::domain
