#include "platform/worker_thread.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace quarlex {

#ifdef _WIN32

// Windows gives a thread's stack back when the thread ends.
struct WorkerThread::State {
  std::thread thread;
};

ThreadStacks::ThreadStacks(size_t count) : count_(count) {}
ThreadStacks::~ThreadStacks() = default;

WorkerThread::WorkerThread(std::function<void()> work)
    : state_(std::make_unique<State>()) {
  state_->thread = std::thread(std::move(work));
}

WorkerThread::WorkerThread(std::function<void()> work, ThreadStacks& stacks, size_t slot)
    : state_(std::make_unique<State>()) {
  // No stack is held here, but a slot past the last starts nothing, as on
  // other systems.
  if (slot >= stacks.count()) {
    state_.reset();
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again),
        "start a thread");
  }
  state_->thread = std::thread(std::move(work));
}

void WorkerThread::join() {
  if (!state_) return;
  state_->thread.join();
  state_.reset();
}

#else

struct WorkerThread::State {
  std::function<void()> work;
  void* mapping = nullptr;  // the thread's own: the guard page, then the stack
  size_t mapped = 0;
  pthread_t thread{};
};

namespace {

constexpr size_t kStackSize = size_t{1} << 20;

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

void* RunWork(void* state) {
  static_cast<WorkerThread::State*>(state)->work();
  return nullptr;
}

// Maps `count` stacks, each above a guard page: stacks grow down, so an
// overflow meets the page below and faults. Null when nothing is mapped.
void* MapStacks(size_t count, size_t& mapped) {
  const size_t page = PageSize();
  if (count > SIZE_MAX / (page + kStackSize)) return nullptr;
  mapped = count * (page + kStackSize);
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // The guard pages were never touched, so this flushes nothing.
  for (size_t i = 0; i < count; ++i) {
    ::mprotect(static_cast<char*>(mapping) + i * (page + kStackSize), page, PROT_NONE);
  }
  return mapping;
}

// Starts s.work on the stack of kStackSize bytes at `stack`; the pthread
// error when no thread starts.
int Start(WorkerThread::State& s, void* stack) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setstack(&attr, stack, kStackSize);
    if (rc == 0) rc = ::pthread_create(&s.thread, &attr, RunWork, &s);
    ::pthread_attr_destroy(&attr);
  }
  return rc;
}

std::system_error NoThread() {
  return std::system_error(
      std::make_error_code(std::errc::resource_unavailable_try_again), "start a thread");
}

// Maps a stack of the thread's own and starts s.work on it; resets `state`
// and throws when either fails.
void StartAlone(std::unique_ptr<WorkerThread::State>& state) {
  WorkerThread::State& s = *state;
  s.mapping = MapStacks(1, s.mapped);
  if (s.mapping == nullptr) {
    state.reset();
    throw std::bad_alloc();
  }
  if (Start(s, static_cast<char*>(s.mapping) + PageSize()) != 0) {
    ::munmap(s.mapping, s.mapped);
    state.reset();
    throw NoThread();
  }
}

}  // namespace

ThreadStacks::ThreadStacks(size_t count) : count_(count) {
  if (count != 0) mapping_ = MapStacks(count, mapped_);
}

ThreadStacks::~ThreadStacks() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

WorkerThread::WorkerThread(std::function<void()> work)
    : state_(std::make_unique<State>()) {
  state_->work = std::move(work);
  StartAlone(state_);
}

WorkerThread::WorkerThread(std::function<void()> work, ThreadStacks& stacks, size_t slot)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.work = std::move(work);
  if (slot >= stacks.count_) {
    state_.reset();
    throw NoThread();
  }
  if (stacks.mapping_ == nullptr) {
    StartAlone(state_);
    return;
  }
  const size_t page = PageSize();
  if (Start(s, static_cast<char*>(stacks.mapping_) + slot * (page + kStackSize) + page) !=
      0) {
    state_.reset();
    throw NoThread();
  }
}

void WorkerThread::join() {
  if (!state_) return;
  ::pthread_join(state_->thread, nullptr);
  if (state_->mapping != nullptr) ::munmap(state_->mapping, state_->mapped);
  state_.reset();
}

#endif

WorkerThread::WorkerThread(WorkerThread&& other) noexcept = default;

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

}  // namespace quarlex
