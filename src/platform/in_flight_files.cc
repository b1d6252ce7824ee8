#include "platform/in_flight_files.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#ifdef _WIN32
#include <io.h>
#else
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

void Unlink(const char* path) {
#ifdef _WIN32
  (void)::_unlink(path);
#else
  (void)::unlink(path);
#endif
}

}  // namespace

int InFlightFiles::Add(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    uint64_t word = slot.word.load(std::memory_order_relaxed);
    if ((word & kStateMask) != kFree) continue;
    const uint64_t filling = ((word >> 2) + 1) << 2 | kFilling;
    if (!slot.word.compare_exchange_strong(word, filling, std::memory_order_acquire)) {
      continue;
    }
    std::memcpy(slot.path, path.data(), path.size());
    slot.path[path.size()] = '\0';
    size_t used = g_used.load();
    while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1)) {
    }
    slot.word.store((filling & ~kStateMask) | kLive, std::memory_order_release);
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
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    const uint64_t word = slot.word.load(std::memory_order_acquire);
    if ((word & kStateMask) != kLive) continue;
    size_t n = 0;
    while (n < kMaxPath && slot.path[n] != '\0') {
      copy[n] = slot.path[n];
      ++n;
    }
    copy[n] = '\0';
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.word.load(std::memory_order_relaxed) != word) continue;
    Unlink(copy);
    uint64_t expected = word;
    slot.word.compare_exchange_strong(expected, word & ~kStateMask);
  }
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
