// A task as the views and providers see it. An immutable value compared by
// value; the outline keeps its tree in its own nodes, so a Task carries no
// children.
//
// The domain records live in qiv::domain: this record and the coroutine
// type qiv::Task<T> of core/async share a name and could not share a
// namespace. Inside qiv::domain the coroutine type is written qiv::Task<T>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/entities/world_id.h"

namespace qiv::domain {

// The parent argument of Task::copyWith: omitted (default-constructed) keeps
// the old parent; an id, or an explicit std::nullopt for a top-level task,
// replaces it. (A plain std::optional<std::optional<...>> would read
// `.parentId = std::nullopt` as "omitted".)
class ParentIdChange {
 public:
  ParentIdChange() = default;
  ParentIdChange(std::nullopt_t) : given_(true) {}
  ParentIdChange(std::int64_t parentId) : given_(true), parentId_(parentId) {}
  ParentIdChange(std::optional<std::int64_t> parentId) : given_(true), parentId_(parentId) {}

  bool given() const { return given_; }
  // The new parent; meaningful only when given().
  const std::optional<std::int64_t>& parentId() const { return parentId_; }

 private:
  bool given_ = false;
  std::optional<std::int64_t> parentId_;
};

// The named values of Task::copyWith; omitted ones keep the old value.
struct TaskChanges {
  std::optional<std::int64_t> index;
  ParentIdChange parentId;
  std::optional<std::string> title;
};

struct Task {
  std::int64_t id = 0;                    // the `tasks` row id
  std::optional<std::int64_t> parentId;   // none for a top-level task
  WorldId worldId;
  std::string title;
  std::optional<std::string> content;     // the note; none in the outline's light copies
  std::int64_t index = 0;                 // the row's `order_id`
  std::int64_t flags = 0;                 // the row's `flags`
  bool contentLoaded = false;             // built with the note content

  // A copy with the given values replaced; `content` and `contentLoaded`
  // are kept. Example: task.copyWith({.parentId = std::nullopt}) makes a
  // top-level copy, task.copyWith({.title = "x"}) keeps the parent.
  Task copyWith(const TaskChanges& changes) const;

  friend bool operator==(const Task&, const Task&) = default;
};

}  // namespace qiv::domain
