// Independent pieces of work done ahead on threads, their results taken in
// order on the calling thread: what test and verify need so that their
// output, order of messages and counts are those of one thread.
#ifndef QUARLEX_UNPACK_ORDERED_WORK_H_
#define QUARLEX_UNPACK_ORDERED_WORK_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarlex {

// Runs work(i, worker) for each i in [0, count), on `threads` threads
// (worker from 0 to threads - 1; each worker runs one piece at a time, so
// per-worker state indexed by it needs no lock), in rising order of i
// among the pieces started. Take(i) waits for piece i and returns its
// result; it must be called for i = 0, 1, 2, ... in turn. With `threads`
// at most 1 no thread is started and Take runs the piece itself, on worker
// 0. Destruction (or Stop) lets running pieces end, starts no more and
// joins the threads. `work` must not throw.
template <typename R>
class OrderedWork {
 public:
  using Work = std::function<R(size_t index, int worker)>;

  OrderedWork(size_t count, int threads, Work work)
      : count_(count), work_(std::move(work)), results_(count) {
    const int n = threads <= 1 || count <= 1 ? 0 : static_cast<int>(std::min<size_t>(threads, count));
    workers_.reserve(n);
    for (int w = 0; w < n; ++w) workers_.emplace_back([this, w] { Run(w); });
  }

  ~OrderedWork() { Stop(); }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  R Take(size_t i) {
    if (workers_.empty()) return work_(i, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!results_[i].has_value()) {
      waiting_for_ = i;
      done_.wait(lock);
    }
    waiting_for_ = kNobody;
    R result = std::move(*results_[i]);
    results_[i].reset();
    return result;
  }

  // The number of threads started (0 when Take does the work).
  size_t threads() const { return workers_.size(); }

  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run(int worker) {
    while (!stop_.load(std::memory_order_relaxed)) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      R result = work_(i, worker);
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[i].emplace(std::move(result));
        wake = waiting_for_ == i;
      }
      // Only the piece the taker waits for wakes it: a wake per piece
      // would cost a system call per entry.
      if (wake) done_.notify_one();
    }
  }

  const size_t count_;
  Work work_;
  static constexpr size_t kNobody = SIZE_MAX;
  std::vector<std::optional<R>> results_;
  std::mutex mutex_;
  size_t waiting_for_ = kNobody;  // the piece Take sleeps on; under mutex_
  std::condition_variable done_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_ORDERED_WORK_H_
