// Mutexes whose use clang checks at compile time (-Wthread-safety): data
// marked VT_GUARDED_BY(mu) may only be touched with `mu` held, functions
// marked VT_REQUIRES(mu) only called with it held, and a lock taken in a
// scope must be released by its end.
//
// They are thin wrappers of the standard mutexes, so ThreadSanitizer sees
// every lock and unlock (the Abseil of the distribution is not built with
// it). GCC ignores the annotations; the test command compiles the files
// that use them with clang's analysis (scripts/check_thread_safety.py).
//
// Thread-safety: as the standard mutexes.
#ifndef VT_CORE_MUTEX_H_
#define VT_CORE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define VT_CAPABILITY(name) VT_THREAD_ANNOTATION(capability(name))
#define VT_SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define VT_GUARDED_BY(mu) VT_THREAD_ANNOTATION(guarded_by(mu))
#define VT_PT_GUARDED_BY(mu) VT_THREAD_ANNOTATION(pt_guarded_by(mu))
#define VT_REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VT_REQUIRES_SHARED(...) VT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VT_EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VT_ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VT_ACQUIRE_SHARED(...) VT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VT_RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VT_RELEASE_SHARED(...) VT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VT_RELEASE_GENERIC(...) VT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VT_NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vt {

class VT_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VT_ACQUIRE() { mu_.lock(); }
  void Unlock() VT_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class VT_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() VT_ACQUIRE() { mu_.lock(); }
  void Unlock() VT_RELEASE() { mu_.unlock(); }
  void LockShared() VT_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() VT_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` for its scope.
class VT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VT_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VT_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` exclusively for its scope.
class VT_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VT_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() VT_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for its scope.
class VT_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VT_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() VT_RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable used with a Mutex. The mutex is released while
// waiting and held again when a wait returns.
class CondVar {
 public:
  void Wait(Mutex& mu) VT_REQUIRES(mu) {
    Unlocker u{mu};
    cv_.wait(u);
  }
  // Returns after a notification, a spurious wake-up or `d`.
  template <class Rep, class Period>
  void WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) VT_REQUIRES(mu) {
    Unlocker u{mu};
    cv_.wait_for(u, d);
  }
  // Returns after a notification, a spurious wake-up or at `t`.
  template <class C, class D>
  void WaitUntil(Mutex& mu, std::chrono::time_point<C, D> t) VT_REQUIRES(mu) {
    Unlocker u{mu};
    cv_.wait_until(u, t);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // What the standard condition variable locks and unlocks around a wait;
  // the caller's annotation (VT_REQUIRES) covers the whole wait.
  struct Unlocker {
    Mutex& mu;
    void lock() VT_NO_THREAD_SAFETY_ANALYSIS { mu.Lock(); }
    void unlock() VT_NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }
  };
  std::condition_variable_any cv_;
};

}  // namespace vt

#endif  // VT_CORE_MUTEX_H_
