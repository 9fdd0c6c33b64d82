#include "core/async/cancellation.h"

#include <map>
#include <utility>

namespace qiv {

namespace detail {

struct CancelState {
  bool cancelled = false;
  std::uint64_t nextId = 1;
  // Keyed by a growing id, so iteration order is registration order.
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

}  // namespace detail

const char* OperationCancelled::what() const noexcept { return "Operation cancelled"; }

CancelToken::CancelToken(std::shared_ptr<detail::CancelState> state) noexcept
    : state_(std::move(state)) {}

bool CancelToken::isCancelled() const noexcept { return state_ && state_->cancelled; }

void CancelToken::throwIfCancelled() const {
  if (isCancelled()) {
    throw OperationCancelled();
  }
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelSource::token() const noexcept { return CancelToken(state_); }

bool CancelSource::cancel() noexcept {
  if (state_->cancelled) {
    return false;
  }
  state_->cancelled = true;
  // A callback may end the work that owns this source, and with it the last
  // copy of the source: hold the state ourselves.
  std::shared_ptr<detail::CancelState> state = state_;
  // Take one callback out at a time: a running callback may unregister
  // others (they then simply are no longer there) or register new ones
  // (those run at once, as the state is already cancelled).
  while (!state->callbacks.empty()) {
    auto first = state->callbacks.begin();
    std::function<void()> callback = std::move(first->second);
    state->callbacks.erase(first);
    callback();
  }
  return true;
}

bool CancelSource::isCancelled() const noexcept { return state_->cancelled; }

CancelRegistration::CancelRegistration(const CancelToken& token, std::function<void()> callback) {
  if (!token.state_) {
    return;
  }
  if (token.state_->cancelled) {
    callback();
    return;
  }
  state_ = token.state_;
  id_ = state_->nextId++;
  state_->callbacks.emplace(id_, std::move(callback));
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
  if (state_) {
    state_->callbacks.erase(id_);
    state_.reset();
    id_ = 0;
  }
}

}  // namespace qiv
