#include "platform/in_flight_files.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace quarlex {
namespace {

// A slot's word: the state in its low two bits, a generation above them
// that every Add advances. RemoveAll copies a live slot's path and unlinks
// the copy only when the word is unchanged after the copy, so a path being
// replaced by another thread is never unlinked torn.
constexpr uint64_t kFree = 0, kFilling = 1, kLive = 2, kStateMask = 3;

struct Slot {
  std::atomic<uint64_t> word{0};
  char path[InFlightFiles::kMaxPath + 1];
};

Slot g_slots[InFlightFiles::kSlots];
// Slots below this have been used; RemoveAll and Remove look no further.
std::atomic<size_t> g_used{0};
std::mutex g_mutex;  // Add and Remove(path)
// Set by RemoveAll: the program is ending.
std::atomic<bool> g_draining{false};
// Threads inside HoldSignals: each may be creating a file not yet kept.
std::atomic<int> g_creating{0};
thread_local bool t_holding = false;

void Unlink(const char* path) {
#ifdef _WIN32
  (void)::_unlink(path);
#else
  (void)::unlink(path);
#endif
}

// Waits for the end of the program, which RemoveAll's caller brings.
[[noreturn]] void Park() {
  for (;;) {
#ifdef _WIN32
    ::Sleep(1000);
#else
    ::pause();
#endif
  }
}

}  // namespace

int InFlightFiles::Add(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    {
      // Against Remove(path), which reads the paths; RemoveAll takes no
      // lock, and checks the slot's word instead.
      const std::lock_guard<std::mutex> lock(g_mutex);
      uint64_t word = slot.word.load(std::memory_order_relaxed);
      if ((word & kStateMask) != kFree) continue;
      const uint64_t filling = ((word >> 2) + 1) << 2 | kFilling;
      if (!slot.word.compare_exchange_strong(word, filling, std::memory_order_acquire)) {
        continue;
      }
      std::memcpy(slot.path, path.data(), path.size());
      slot.path[path.size()] = '\0';
      if (g_used.load() < i + 1) g_used.store(i + 1);
      slot.word.store((filling & ~kStateMask) | kLive);
    }
    // RemoveAll either saw this slot live or set the flag before this
    // load (both sequentially consistent): a file begun while the program
    // ends is removed by its own thread, which then waits for the end.
    if (g_draining.load()) {
      Unlink(slot.path);
      if (t_holding) g_creating.fetch_sub(1);
      Park();
    }
    return static_cast<int>(i);
  }
  return -1;
}

void InFlightFiles::Remove(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= kSlots) return;
  Slot& slot = g_slots[handle];
  slot.word.store(slot.word.load() & ~kStateMask, std::memory_order_release);
}

void InFlightFiles::Remove(std::string_view path) {
  // Never interrupted while holding the lock: a handler on this thread
  // would wait on threads that wait for it.
#ifndef _WIN32
  sigset_t all, previous;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, s);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  struct Restore {
    sigset_t* mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&previous};
#endif
  const std::lock_guard<std::mutex> lock(g_mutex);
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    const uint64_t word = slot.word.load(std::memory_order_acquire);
    if ((word & kStateMask) != kLive) continue;
    if (std::string_view(slot.path) != path) continue;
    uint64_t expected = word;
    if (slot.word.compare_exchange_strong(expected, word & ~kStateMask)) return;
  }
}

void InFlightFiles::RemoveAll() {
  static char copy[kMaxPath + 1];  // the handler runs once; no stack this size
  g_draining.store(true);
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    const uint64_t word = slot.word.load();
    if ((word & kStateMask) != kLive) continue;
    size_t n = 0;
    while (n < kMaxPath && slot.path[n] != '\0') {
      copy[n] = slot.path[n];
      ++n;
    }
    copy[n] = '\0';
#ifndef __SANITIZE_THREAD__  // which has no fences; it never runs this
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    if (slot.word.load(std::memory_order_relaxed) != word) continue;
    Unlink(copy);
    uint64_t expected = word;
    slot.word.compare_exchange_strong(expected, word & ~kStateMask);
  }
  // A thread creating a file now either fails, or keeps it, finds the
  // program ending and removes it itself: wait for those (a little while
  // at most), as ending the program would cut them short.
  for (int waited = 0; g_creating.load() > 0 && waited < 2000; ++waited) {
#ifdef _WIN32
    ::Sleep(1);
#else
    const struct timespec millisecond = {0, 1000000};
    ::nanosleep(&millisecond, nullptr);
#endif
  }
}

#ifndef _WIN32
static_assert(sizeof(sigset_t) <= 256);  // HoldSignals::previous_
#endif

InFlightFiles::HoldSignals::HoldSignals() : previous_{} {
#ifndef _WIN32
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, s);
  ::pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(previous_));
#endif
  nested_ = t_holding;
  if (!nested_) {
    t_holding = true;
    g_creating.fetch_add(1);
    // RemoveAll sets the flag, then waits for the threads counted: this
    // one either is counted in time, or sees the flag and creates nothing.
    if (g_draining.load()) {
      g_creating.fetch_sub(1);
      Park();
    }
  }
}

InFlightFiles::HoldSignals::~HoldSignals() {
  if (!nested_) {
    g_creating.fetch_sub(1);
    t_holding = false;
  }
#ifndef _WIN32
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(previous_), nullptr);
#endif
}

size_t InFlightFiles::Count() {
  size_t n = 0;
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    if ((g_slots[i].word.load() & kStateMask) == kLive) ++n;
  }
  return n;
}

}  // namespace quarlex
