// A thread for the program's workers, whose stack is given back to the
// system when the thread is joined.
//
// The C library keeps the stack of a finished thread for the next one it
// starts (glibc keeps up to 40 MiB of them), so under an address-space limit
// (ulimit -v) threads that have ended still hold what they took, and work
// that goes on without them on the calling thread may find no memory where
// a run that never started them would. A WorkerThread's stack (1 MiB, as
// Windows threads reserve) is mapped when it starts and unmapped when it is
// joined.
#ifndef QUARLEX_PLATFORM_WORKER_THREAD_H_
#define QUARLEX_PLATFORM_WORKER_THREAD_H_

#include <cstddef>
#include <functional>
#include <memory>

namespace quarlex {

// Stacks for a group of WorkerThreads that end together, in one mapping
// given back at once. Unmapping memory that threads have touched makes the
// kernel interrupt every CPU the process runs on to flush its address
// translations, and the caller waits for all of them: on a virtual machine
// whose CPUs the host is running something else on, that is a wait of
// tenths of a millisecond a stack, which one unmapping for the group pays
// once. Where the mapping for the group cannot be had (an address-space
// limit), it holds nothing and each thread started on it maps and gives back
// a stack of its own, as a WorkerThread alone does. Every thread started on
// the stacks must be joined before they are destroyed. (On Windows, where
// threads give their stacks back themselves, this holds nothing.)
class ThreadStacks {
 public:
  explicit ThreadStacks(size_t count);
  ~ThreadStacks();
  ThreadStacks(const ThreadStacks&) = delete;
  ThreadStacks& operator=(const ThreadStacks&) = delete;

  size_t count() const { return count_; }
  // Whether the group's mapping is held (always false on Windows).
  bool grouped() const { return mapping_ != nullptr; }

 private:
  friend class WorkerThread;
  size_t count_;
  void* mapping_ = nullptr;  // per stack: a guard page, then the stack
  size_t mapped_ = 0;
};

class WorkerThread {
 public:
  // Starts `work` on a new thread. Throws std::system_error when the system
  // starts no thread (resource_unavailable_try_again, as std::thread does)
  // and std::bad_alloc when no stack can be mapped. `work` must not throw.
  explicit WorkerThread(std::function<void()> work);
  // The same on stack `slot` (below stacks.count()) of `stacks`, which no
  // other thread uses meanwhile; joining leaves the stack mapped, for
  // ~ThreadStacks to give back. Where `stacks` holds no mapping, as the
  // constructor above. Throws std::system_error for a slot past the last,
  // and as above.
  WorkerThread(std::function<void()> work, ThreadStacks& stacks, size_t slot);
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins the thread when it was not joined.
  ~WorkerThread();

  // Waits for the thread to end and gives its stack back. Once only.
  void join();
  bool joinable() const { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_WORKER_THREAD_H_
