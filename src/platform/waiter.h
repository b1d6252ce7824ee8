// Waiter: lets threads wait for a condition on atomics that other threads
// change, at no system call for either side while nobody has to wait.
//
// A changer stores its change (sequentially consistent), then calls
// WakeAll. A waiter counts itself in before it looks at the condition
// again, so either the changer sees the waiter and wakes it, or the waiter
// sees the change. `ready` must read only state that is changed before a
// WakeAll.
#ifndef QUARLEX_PLATFORM_WAITER_H_
#define QUARLEX_PLATFORM_WAITER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quarlex {

class Waiter {
 public:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Returns once `ready()` is true. A wait is usually a few microseconds
  // long: it spins briefly, then yields its CPU a few times (a thread on
  // the same CPU then runs), and only then sleeps, since a sleep and its
  // wake-up cost far more than that.
  template <typename Ready>
  void WaitUntil(Ready ready) {
    for (int spin = 0; spin < 64; ++spin) {
      if (ready()) return;
      CpuRelax();
    }
    for (int yield = 0; yield < 64; ++yield) {
      if (ready()) return;
      std::this_thread::yield();
    }
#if defined(_WIN32)
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_.fetch_add(1);
    while (!ready()) changed_.wait(lock);
    waiters_.fetch_sub(1);
#else
    while (true) {
      const uint32_t seen = epoch_.load();
      waiters_.fetch_add(1);
      const bool done = ready();
      if (!done) epoch_.wait(seen);
      waiters_.fetch_sub(1);
      if (done) return;
    }
#endif
  }

  // Called after the state that waiters' `ready` reads has changed. A
  // waiter counts itself in before it looks at the state, so a waker that
  // finds no waiter knows every later look sees the change.
  void WakeAll() {
#if defined(_WIN32)
    if (waiters_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
#else
    epoch_.fetch_add(1);
    if (waiters_.load() != 0) epoch_.notify_all();
#endif
  }

 private:
  std::atomic<int> waiters_{0};
#if defined(_WIN32)
  // Windows waits on a condition variable: the atomic waits of its C++
  // runtime lose wake-ups where the system has no futex.
  std::mutex mutex_;
  std::condition_variable changed_;
#else
  // Bumped by every WakeAll; a waiter sleeps until it moves.
  std::atomic<uint32_t> epoch_{0};
#endif
};

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_WAITER_H_
