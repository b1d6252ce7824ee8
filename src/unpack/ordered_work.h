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
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/worker_thread.h"

namespace quarlex {

// Runs work(i, worker) for each i in [0, count), on `threads` threads
// (worker from 0 to threads - 1; each worker runs one piece at a time, so
// per-worker state indexed by it needs no lock), in rising order of i
// among the pieces started. Take(i) waits for piece i and returns its
// result; it (or Skip) must be called for i = 0, 1, 2, ... in turn. With `threads`
// at most 1 no thread is started and Take runs the piece itself, on worker
// 0. Destruction (or Stop) lets running pieces end, starts no more and
// joins the threads. What `work` throws on a thread is thrown by the Take
// of its piece, as it would be on one thread; where the threads, or the
// memory they need, cannot be had, Take does every piece itself.
//
// The threads run at most `window` pieces ahead of the last one taken, so
// the results held at once are at most `window` whatever the count. Taking
// a piece that is done costs the calling thread no lock and no system
// call: only a Take that has to wait sleeps, and only the piece it waits
// for wakes it; a thread that has run a window ahead sleeps until the
// taker has taken half a window more.
template <typename R>
class OrderedWork {
 public:
  using Work = std::function<R(size_t index, int worker)>;
  // Wide, because one long piece (an entry of megabytes among thousands of
  // small ones) holds the taker while the other threads run ahead: with
  // 1024 pieces they ran out of room within a few milliseconds and slept
  // until it ended, which cost test of a 44,000-file client about a fifth
  // of its time on 8 threads. The slots are allocated up front, one R each
  // (about 100 bytes for a Status), and never more than `count`.
  static constexpr size_t kDefaultWindow = 16384;

  OrderedWork(size_t count, int threads, Work work, size_t window = kDefaultWindow)
      : count_(count), work_(std::move(work)) {
    const int n = threads <= 1 || count <= 1
                      ? 0
                      : static_cast<int>(std::min<size_t>(threads, count));
    if (n == 0) return;
    window_ = std::min(count, std::max<size_t>(window, 1));
    wake_every_ = std::max<size_t>(window_ / 2, 1);
    try {
      results_.resize(window_);
      errors_.resize(window_);
      ready_ = std::make_unique<std::atomic<size_t>[]>(window_);
      for (size_t s = 0; s < window_; ++s) ready_[s].store(0, std::memory_order_relaxed);
      workers_.reserve(n);
    } catch (const std::bad_alloc&) {
      return;  // no thread: Take does the work
    }
    stacks_.emplace(static_cast<size_t>(n));
    try {
      for (int w = 0; w < n; ++w) {
        workers_.emplace_back([this, w] { Run(w); }, *stacks_, static_cast<size_t>(w));
      }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // Fewer threads than asked for share the pieces; none leaves them to
    // Take, which then finds no piece started.
  }

  ~OrderedWork() { Stop(); }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  R Take(size_t i) {
    if (workers_.empty()) return work_(i, 0);
    const size_t slot = i % window_;
    // A slot holds piece i once its mark is i + 1.
    if (ready_[slot].load(std::memory_order_acquire) != i + 1) {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_for_.store(i, std::memory_order_seq_cst);
      while (ready_[slot].load(std::memory_order_seq_cst) != i + 1) done_.wait(lock);
      waiting_for_.store(kNobody, std::memory_order_relaxed);
    }
    if (std::exception_ptr error = std::exchange(errors_[slot], nullptr)) {
      results_[slot].reset();
      Taken(i);
      std::rethrow_exception(error);
    }
    R result = std::move(*results_[slot]);
    results_[slot].reset();
    Taken(i);
    return result;
  }

  // Take(i) for a piece whose result is not wanted: waits for it as Take
  // does and drops what it gives or throws. With no thread, nothing is done.
  void Skip(size_t i) {
    if (workers_.empty()) return;
    try {
      (void)Take(i);
    } catch (...) {
    }
  }

  // The number of threads started (0 when Take does the work).
  size_t threads() const { return workers_.size(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true, std::memory_order_seq_cst);
    }
    room_.notify_all();
    for (WorkerThread& t : workers_) t.join();
  }

 private:
  void Run(int worker) {
    while (!stop_.load(std::memory_order_relaxed)) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      if (i >= taken_.load(std::memory_order_acquire) + window_ && !WaitForRoom(i))
        return;
      const size_t slot = i % window_;
      try {
        results_[slot].emplace(work_(i, worker));
      } catch (...) {
        errors_[slot] = std::current_exception();
      }
      // Either the taker sees the piece ready before it sleeps, or it has
      // announced the wait, which this sees; the lock makes sure it sleeps
      // by the time the wake comes.
      ready_[slot].store(i + 1, std::memory_order_seq_cst);
      if (waiting_for_.load(std::memory_order_seq_cst) == i) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  // Frees piece i's slot for the threads.
  void Taken(size_t i) {
    taken_.store(i + 1, std::memory_order_seq_cst);
    // Threads that wait for room are woken each half window, not at each
    // piece: any window of pieces holds such a point, so none sleeps past
    // the room it waits for, and each wake finds half a window to do.
    if ((i + 1) % wake_every_ == 0 && blocked_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      room_.notify_all();
    }
  }

  // Sleeps until piece i's slot is free (the piece a window before it has
  // been taken); false when stopped first.
  bool WaitForRoom(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_.fetch_add(1, std::memory_order_seq_cst);
    while (i >= taken_.load(std::memory_order_seq_cst) + window_ &&
           !stop_.load(std::memory_order_seq_cst)) {
      room_.wait(lock);
    }
    blocked_.fetch_sub(1, std::memory_order_relaxed);
    return !stop_.load(std::memory_order_relaxed);
  }

  const size_t count_;
  Work work_;
  static constexpr size_t kNobody = SIZE_MAX;
  size_t window_ = 0;
  size_t wake_every_ = 1;
  // Piece i's result is in results_[i % window_]: the worker's until the
  // slot's mark is i + 1, then Take's.
  std::vector<std::optional<R>> results_;
  std::vector<std::exception_ptr> errors_;  // what a piece threw, by slot
  std::unique_ptr<std::atomic<size_t>[]> ready_;
  std::mutex mutex_;
  std::atomic<size_t> waiting_for_{kNobody};  // the piece Take sleeps on
  std::condition_variable done_;
  std::atomic<size_t> taken_{0};  // pieces taken
  std::atomic<int> blocked_{0};   // threads waiting for room
  std::condition_variable room_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  // The workers' stacks, one mapping for all (declared before them: the
  // workers are joined first); empty on one thread.
  std::optional<ThreadStacks> stacks_;
  std::vector<WorkerThread> workers_;
};

// Runs work(begin, end, worker) over [0, count) cut into runs of `grain`
// items, on up to `threads` threads (the calling thread among them, as
// worker 0), and returns when every run is done. For a pass over a table
// whose items are independent and each write only their own results.
// A run that fails on a helper (an allocation) is done again on the calling
// thread, where what it throws is thrown as on one thread; helpers that
// cannot be had leave their runs to the others.
inline void ForEachRun(
    size_t count, size_t grain, int threads,
    const std::function<void(size_t begin, size_t end, int worker)>& work) {
  grain = std::max<size_t>(grain, 1);
  const size_t runs = (count + grain - 1) / grain;
  const int n = static_cast<int>(std::min<size_t>(std::max(threads, 1), runs));
  std::atomic<size_t> next{0};
  auto one = [&](size_t r, int worker) {
    work(r * grain, std::min(count, (r + 1) * grain), worker);
  };
  std::mutex left_mutex;
  std::vector<size_t> left;  // runs a helper failed
  left.reserve(n > 1 ? n - 1 : 0);
  // The helpers' stacks in one mapping (declared before them: the helpers
  // are joined first).
  ThreadStacks stacks(n > 1 ? static_cast<size_t>(n - 1) : 0);
  std::vector<WorkerThread> helpers;
  try {
    helpers.reserve(n > 1 ? n - 1 : 0);
    for (int w = 1; w < n; ++w) {
      auto helper = [&, w] {
        for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
          try {
            one(r, w);
          } catch (...) {
            std::lock_guard<std::mutex> lock(left_mutex);
            left.push_back(r);  // room reserved: one a helper
            return;
          }
        }
      };
      helpers.emplace_back(helper, stacks, static_cast<size_t>(w - 1));
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) one(r, 0);
  for (WorkerThread& t : helpers) t.join();
  for (size_t r : left) one(r, 0);
}

// Empties `items` with their elements' memory given back on up to
// `threads` threads: a table's texts are tens of thousands of small blocks,
// which would cost the calling thread milliseconds to free one by one.
template <typename T>
void ReleaseOnThreads(std::vector<T>& items, int threads) {
  ForEachRun(items.size(), 2048, threads, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) items[i] = T();
  });
  items.clear();
}

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_ORDERED_WORK_H_
