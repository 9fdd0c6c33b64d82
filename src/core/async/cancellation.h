// Cooperative cancellation: a CancelSource requests it, the CancelTokens
// handed out by the source observe it, and work tests its token between
// blocks or lets an awaitable wake up early. Main loop only, like every other
// part of core/async: no member is safe to call from another thread.
//
//   CancelSource source;                 // kept by whoever offers "Cancel"
//   spawn(sync.run(source.token()));     // the work sees only the token
//   ...
//   source.cancel();                     // the button handler
//
// Rules every awaitable in core/async keeps, and any new one must keep:
// - An awaitable given a token that is already cancelled throws
//   OperationCancelled without starting anything.
// - Cancellation never resumes a coroutine from inside CancelSource::cancel():
//   the callbacks only stop timers and cancel GCancellables, and the waiting
//   coroutine resumes on a later turn of the main loop, throwing
//   OperationCancelled. So cancel() never runs foreign code in the caller's
//   stack frame, and the caller may still use its own members afterwards.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace qiv {

namespace detail {
struct CancelState;
}  // namespace detail

// Thrown where work stops because its token was cancelled. Shown to nobody:
// spawn() drops it silently. Services derive their own kinds from it
// (e.g. a sync run's) so that one catch clause stops every cancellation.
class OperationCancelled : public std::exception {
 public:
  // "Operation cancelled"; derived kinds may say more.
  const char* what() const noexcept override;
};

// A cheap, copyable view of one CancelSource's state. A default-constructed
// token belongs to no source and can never be cancelled.
class CancelToken {
 public:
  CancelToken() noexcept = default;

  // True once the source's cancel() has been called; never true for a
  // default token.
  bool isCancelled() const noexcept;

  // Throws OperationCancelled when isCancelled(); else does nothing.
  void throwIfCancelled() const;

 private:
  friend class CancelSource;
  friend class CancelRegistration;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) noexcept;

  std::shared_ptr<detail::CancelState> state_;  // null: never cancelled
};

// Requests cancellation of the work holding its tokens. Copies share one
// state (any copy may cancel, all see it). Destroying every source does not
// cancel: call cancel() when the work is no longer wanted.
class CancelSource {
 public:
  // A fresh source that is not cancelled.
  CancelSource();

  // A token observing this source; valid after the source is gone.
  CancelToken token() const noexcept;

  // Marks the source cancelled and runs every registered callback once, in
  // the order they were registered, before returning. Returns true when this
  // call cancelled it, false when it already was (callbacks then do not run
  // again). A callback may register or unregister callbacks, including its
  // own; it must not throw.
  bool cancel() noexcept;

  // Same as token().isCancelled().
  bool isCancelled() const noexcept;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// Runs a callback when a token is cancelled, for as long as the registration
// lives: the destructor unregisters it, and after that the callback never
// runs. This is how awaitables learn of cancellation; everyday code tests
// the token instead. Move-only; a default registration holds nothing.
class CancelRegistration {
 public:
  CancelRegistration() noexcept = default;

  // Registers `callback` on `token`. When the token is already cancelled the
  // callback runs right here, before the constructor returns, and nothing
  // stays registered; with a default token nothing is registered at all.
  // `callback` must not throw.
  CancelRegistration(const CancelToken& token, std::function<void()> callback);

  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now; the callback will not run afterwards. Idempotent.
  void reset() noexcept;

 private:
  std::shared_ptr<detail::CancelState> state_;  // null: nothing registered
  std::uint64_t id_ = 0;
};

}  // namespace qiv
