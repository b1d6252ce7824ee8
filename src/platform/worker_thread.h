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

#include <functional>
#include <memory>

namespace quarlex {

class WorkerThread {
 public:
  // Starts `work` on a new thread. Throws std::system_error when the system
  // starts no thread (resource_unavailable_try_again, as std::thread does)
  // and std::bad_alloc when no stack can be mapped. `work` must not throw.
  explicit WorkerThread(std::function<void()> work);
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
