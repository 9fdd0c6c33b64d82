// Awaiting an operation that reports through a completion callback (the
// engine plug-ins: read(key, done), write(key, value, done), ...).
// Main loop only. Header-only.
//
//   std::optional<std::string> value = co_await callbackOperation<std::optional<std::string>>(
//       [&](auto done) { storage.read(key, std::move(done)); });
//
// The start function runs inside the co_await. The completion may be called
// inside it or later, at most once; a completion that arrives after the
// awaiting coroutine was destroyed is ignored, and one that is dropped
// without being called leaves the coroutine suspended until it is destroyed.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qiv {

template <typename T>
class CallbackOperation {
 public:
  using Completion = std::function<void(T)>;

  explicit CallbackOperation(std::function<void(Completion)> start) : start_(std::move(start)) {}
  CallbackOperation(const CallbackOperation&) = delete;
  CallbackOperation& operator=(const CallbackOperation&) = delete;
  ~CallbackOperation() {
    if (state_) state_->awaiting = {};
  }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> awaiting) {
    state_ = std::make_shared<State>();
    std::weak_ptr<State> weak = state_;
    start_([weak](T value) {
      std::shared_ptr<State> state = weak.lock();
      if (!state || state->result) return;
      state->result.emplace(std::move(value));
      if (std::coroutine_handle<> resume = std::exchange(state->awaiting, {})) resume.resume();
    });
    if (state_->result) return false;  // answered inside the call
    state_->awaiting = awaiting;
    return true;
  }

  T await_resume() { return std::move(*state_->result); }

 private:
  struct State {
    std::coroutine_handle<> awaiting;
    std::optional<T> result;
  };

  std::function<void(Completion)> start_;
  std::shared_ptr<State> state_;  // the completion holds a weak link
};

template <typename T, typename Start>
CallbackOperation<T> callbackOperation(Start start) {
  return CallbackOperation<T>(std::function<void(typename CallbackOperation<T>::Completion)>(std::move(start)));
}

}  // namespace qiv
