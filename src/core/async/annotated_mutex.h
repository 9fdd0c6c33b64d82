// A mutex that clang's thread-safety analysis (-Wthread-safety) knows, so
// that state marked QIV_GUARDED_BY(mutex_) is only touched with the lock
// held, checked at compile time. std::mutex carries no such attributes.
//
//   class Channel {
//     void post(Message m) {
//       MutexLock lock(mutex_);
//       queue_.push_back(std::move(m));
//     }
//     Mutex mutex_;
//     std::deque<Message> queue_ QIV_GUARDED_BY(mutex_);
//   };
//
// Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QIV_THREAD_ANNOTATION(x)
#endif

#define QIV_CAPABILITY(name) QIV_THREAD_ANNOTATION(capability(name))
#define QIV_SCOPED_CAPABILITY QIV_THREAD_ANNOTATION(scoped_lockable)
#define QIV_GUARDED_BY(mutex) QIV_THREAD_ANNOTATION(guarded_by(mutex))
#define QIV_REQUIRES(...) QIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QIV_ACQUIRE(...) QIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QIV_RELEASE(...) QIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace qiv {

class QIV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QIV_ACQUIRE() { mutex_.lock(); }
  void unlock() QIV_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction.
class QIV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QIV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QIV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over a Mutex. wait() is called with the mutex held
// and returns with it held; test the condition in a loop around it, in
// the function that holds the lock (the analysis does not look into
// predicates passed as lambdas).
class CondVar {
 public:
  void wait(Mutex& mutex) QIV_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    ready_.wait(lock);
    lock.release();
  }
  void notifyOne() noexcept { ready_.notify_one(); }
  void notifyAll() noexcept { ready_.notify_all(); }

 private:
  std::condition_variable ready_;
};

}  // namespace qiv
