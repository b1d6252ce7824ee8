#include "unpack/ordered_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace quarlex {
namespace {

TEST(OrderedWorkTest, TakesEveryResultInOrderWithinTheWindow) {
  struct Case {
    const char* what;
    size_t count;
    int threads;
    size_t window;
    int slow_every;  // every this many pieces is slow (0: none)
    bool slow_taker;
  };
  const Case cases[] = {
      {"one thread runs the pieces in Take", 50, 1, 4, 0, false},
      {"more threads than pieces", 3, 8, 16, 0, false},
      {"a window of one", 200, 4, 1, 0, false},
      {"a small window and slow pieces", 500, 8, 5, 7, false},
      {"a slow taker holds the threads back", 300, 8, 10, 0, true},
      {"a window wider than the count", 100, 3, 1000, 5, false},
      {"many pieces", 20000, 8, 64, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<size_t> taken{0};
    std::atomic<size_t> most_ahead{0};
    std::vector<std::atomic<int>> runs(c.count);
    std::vector<std::atomic<int>> busy(static_cast<size_t>(std::max(c.threads, 1)));
    std::atomic<bool> shared_worker{false};
    OrderedWork<std::string> work(
        c.count, c.threads,
        [&](size_t i, int worker) {
          // One piece at a time on each worker.
          if (busy[static_cast<size_t>(worker)].fetch_add(1) != 0) shared_worker = true;
          const size_t ahead = i - std::min(i, taken.load());
          size_t seen = most_ahead.load();
          while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
          }
          if (c.slow_every > 0 && i % static_cast<size_t>(c.slow_every) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          runs[i].fetch_add(1);
          busy[static_cast<size_t>(worker)].fetch_sub(1);
          return "piece " + std::to_string(i);
        },
        c.window);
    for (size_t i = 0; i < c.count; ++i) {
      if (c.slow_taker && i % 10 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      ASSERT_EQ(work.Take(i), "piece " + std::to_string(i));
      taken.store(i + 1);
    }
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(shared_worker.load());
    // A piece starts only once the one a window before it is taken (this
    // count of taken pieces lags Take's own by at most one).
    EXPECT_LE(most_ahead.load(), std::max<size_t>(c.window, 1));
  }
}

TEST(OrderedWorkTest, StoppingEndsThreadsThatWaitForRoom) {
  std::atomic<int> started{0};
  {
    OrderedWork<int> work(
        1000, 4,
        [&](size_t i, int) {
          started.fetch_add(1);
          return static_cast<int>(i);
        },
        8);
    EXPECT_EQ(work.Take(0), 0);
    // The threads fill the window and wait; destruction must not hang.
    while (started.load() < 8) std::this_thread::yield();
  }
  EXPECT_LE(started.load(), 9 + 4);
}

}  // namespace
}  // namespace quarlex
