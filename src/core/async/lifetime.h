// Weak "still alive?" tokens for objects that coroutines come back to after
// a co_await. Main loop only.
//
//   class TaskListView {
//     Task<void> reload() {
//       LifetimeToken alive = lifetime_.token();
//       std::vector<TaskRow> rows = co_await database_.listTasks();
//       if (!alive.alive()) co_return;   // the view went away meanwhile
//       show(rows);
//     }
//     LifetimeGuard lifetime_;           // last member: dies first
//   };
//
// Take the token before the first suspension and test it after every
// co_await that precedes a use of the object. Declaring the guard as the
// last member makes tokens report death as soon as destruction begins.
#pragma once

#include <memory>

namespace qiv {

// A copyable weak link to one LifetimeGuard. A default token was never
// linked and is never alive.
class LifetimeToken {
 public:
  LifetimeToken() noexcept = default;

  // True while the guard it came from exists; false once the guard is
  // destroyed, and from then on for good.
  bool alive() const noexcept { return !guard_.expired(); }

 private:
  friend class LifetimeGuard;
  explicit LifetimeToken(std::weak_ptr<const char> guard) noexcept : guard_(std::move(guard)) {}

  std::weak_ptr<const char> guard_;
};

// Held as a member by the object whose life it reports. Neither copyable
// nor movable: it stands for one object at one address.
class LifetimeGuard {
 public:
  LifetimeGuard() : self_(std::make_shared<const char>('\0')) {}
  LifetimeGuard(const LifetimeGuard&) = delete;
  LifetimeGuard& operator=(const LifetimeGuard&) = delete;

  // A token that stays alive() until this guard is destroyed.
  LifetimeToken token() const noexcept { return LifetimeToken(self_); }

 private:
  std::shared_ptr<const char> self_;  // tokens hold weak references to it
};

}  // namespace qiv
