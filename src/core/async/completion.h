// A one-shot completion that coroutines await. Main loop only; shared by
// whoever completes it and whoever waits, so either may go first.
#pragma once

#include <algorithm>
#include <coroutine>
#include <memory>
#include <vector>

namespace qiv {

class Completion {
 public:
  bool isComplete() const { return complete_; }

  // Resumes every waiter inside this call, in the order they began to wait.
  void complete() {
    if (complete_) return;
    complete_ = true;
    while (!waiters_.empty()) {
      auto next = waiters_.front();
      waiters_.erase(waiters_.begin());
      next.resume();
    }
  }

  struct Awaiter {
    std::shared_ptr<Completion> owner;
    std::coroutine_handle<> handle;
    Awaiter(std::shared_ptr<Completion> c) : owner(std::move(c)) {}
    Awaiter(const Awaiter&) = delete;
    ~Awaiter() {
      if (handle) std::erase(owner->waiters_, handle);
    }
    bool await_ready() const noexcept { return owner->complete_; }
    void await_suspend(std::coroutine_handle<> h) {
      handle = h;
      owner->waiters_.push_back(h);
    }
    void await_resume() noexcept { handle = {}; }
  };

 private:
  bool complete_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

// co_await wait(done): suspends until `done` completes.
inline Completion::Awaiter wait(std::shared_ptr<Completion> done) { return Completion::Awaiter(std::move(done)); }

}  // namespace qiv
