// An event set by hand, for stepping suspended coroutines in tests.
// Main loop only. Header-only.
#pragma once

#include <algorithm>
#include <coroutine>
#include <vector>

namespace qiv::test {

// `co_await event` suspends until set() (or passes straight through when the
// event is set already). The event must outlive every coroutine waiting on
// it; a waiting coroutine that is destroyed stops waiting.
class ManualEvent {
 public:
  class Awaiter {
   public:
    explicit Awaiter(ManualEvent& event) noexcept : event_(event) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() { std::erase(event_.waiters_, this); }

    bool await_ready() const noexcept { return event_.set_; }
    void await_suspend(std::coroutine_handle<> awaiting) {
      awaiting_ = awaiting;
      event_.waiters_.push_back(this);
    }
    void await_resume() const noexcept {}

   private:
    friend class ManualEvent;
    ManualEvent& event_;
    std::coroutine_handle<> awaiting_;
  };

  explicit ManualEvent(bool initiallySet = false) noexcept : set_(initiallySet) {}
  ManualEvent(const ManualEvent&) = delete;
  ManualEvent& operator=(const ManualEvent&) = delete;

  bool isSet() const noexcept { return set_; }

  // Sets the event and resumes every waiting coroutine, in the order they
  // began to wait, inside this call; each runs to its next suspension.
  void set() {
    set_ = true;
    while (!waiters_.empty()) {
      Awaiter* next = waiters_.front();
      waiters_.erase(waiters_.begin());
      next->awaiting_.resume();  // may destroy `next` and other waiters
    }
  }

  // Makes later co_awaits suspend again.
  void reset() noexcept { set_ = false; }

  Awaiter operator co_await() noexcept { return Awaiter(*this); }

 private:
  bool set_;
  std::vector<Awaiter*> waiters_;
};

}  // namespace qiv::test
