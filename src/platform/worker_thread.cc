#include "platform/worker_thread.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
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

WorkerThread::WorkerThread(std::function<void()> work)
    : state_(std::make_unique<State>()) {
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
  void* mapping = nullptr;  // the guard page, then the stack
  size_t mapped = 0;
  pthread_t thread{};
};

namespace {

constexpr size_t kStackSize = size_t{1} << 20;

void* RunWork(void* state) {
  static_cast<WorkerThread::State*>(state)->work();
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> work)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.work = std::move(work);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  s.mapped = kStackSize + page;
  s.mapping = ::mmap(nullptr, s.mapped, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (s.mapping == MAP_FAILED) {
    state_.reset();
    throw std::bad_alloc();
  }
  // Stacks grow down: an overflow meets the page below and faults.
  ::mprotect(s.mapping, page, PROT_NONE);
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setstack(&attr, static_cast<char*>(s.mapping) + page, kStackSize);
    if (rc == 0) rc = ::pthread_create(&s.thread, &attr, RunWork, &s);
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    ::munmap(s.mapping, s.mapped);
    state_.reset();
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again),
        "start a thread");
  }
}

void WorkerThread::join() {
  if (!state_) return;
  ::pthread_join(state_->thread, nullptr);
  ::munmap(state_->mapping, state_->mapped);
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
