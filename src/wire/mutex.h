// A mutex that clang's -Wthread-safety understands, so every guarded field
// can say which lock guards it.
//
// A context's lock is held for a whole batch call, and when several threads
// share one context they queue on it. Woken from the kernel, the next one
// would take tens of microseconds to run, with the lock free all that while;
// so one waiter at a time (the first to find the lock taken) stays on its
// core and polls it for up to kSpinLimit, taking it the moment it is let go,
// while the others sleep. One core polls at most, however many threads wait.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#if defined(__clang__)
#define TV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Other compilers see no annotation at all, so they check none of the locking rules.
#define TV_THREAD_ANNOTATION(x)
#endif

#define TV_CAPABILITY(x) TV_THREAD_ANNOTATION(capability(x))
#define TV_SCOPED_CAPABILITY TV_THREAD_ANNOTATION(scoped_lockable)
#define TV_GUARDED_BY(x) TV_THREAD_ANNOTATION(guarded_by(x))
#define TV_REQUIRES(...) TV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TV_ACQUIRE(...) TV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TV_EXCLUDES(...) TV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace tv {

class TV_CAPABILITY("mutex") Mutex {
 public:
  // Long enough to cover a batch call of a thousand readings on a lock held
  // from call to call, even on a busy machine (a few hundred microseconds
  // when the core is free).
  static constexpr std::chrono::microseconds kSpinLimit{1000};

  void lock() TV_ACQUIRE() {
    if (mu_.try_lock()) return;
    if (!polling_.load(std::memory_order_relaxed) &&
        !polling_.exchange(true, std::memory_order_relaxed)) {
      const bool taken = poll();
      polling_.store(false, std::memory_order_relaxed);
      if (taken) return;
    }
    mu_.lock();
  }
  void unlock() TV_RELEASE() { mu_.unlock(); }

 private:
  // Tries the lock about once a microsecond until kSpinLimit has passed.
  bool poll() {
    const auto end = std::chrono::steady_clock::now() + kSpinLimit;
    do {
      for (int i = 0; i < 16; ++i) pause();
      if (mu_.try_lock()) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;
  std::atomic<bool> polling_{false};  // a waiter polls mu_
};

// Holds the mutex until its scope ends, early returns included. It keeps a reference, so the Mutex
// must outlive it.
class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tv
