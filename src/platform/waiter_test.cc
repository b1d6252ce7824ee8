// The waiter loses no wake-up: two threads that hand a turn back and forth
// many times, and many waiters released at once, all get through.
#include "platform/waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarlex {
namespace {

TEST(WaiterTest, TurnsHandedBackAndForthAreAllSeen) {
  // Each side waits for its turn and hands it over; a lost wake-up would
  // leave both waiting for ever.
  Waiter waiter;
  std::atomic<int> turn{0};
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int r = 0; r < kRounds; ++r) {
      waiter.WaitUntil([&] { return turn.load() == 2 * r + 1; });
      turn.store(2 * r + 2);
      waiter.WakeAll();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    waiter.WaitUntil([&] { return turn.load() == 2 * r; });
    turn.store(2 * r + 1);
    waiter.WakeAll();
  }
  other.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(WaiterTest, OneWakeReleasesEveryWaiter) {
  for (int threads : {1, 4, 16}) {
    Waiter waiter;
    std::atomic<bool> open{false};
    std::atomic<int> through{0};
    std::vector<std::thread> waiting;
    for (int t = 0; t < threads; ++t) {
      waiting.emplace_back([&] {
        waiter.WaitUntil([&] { return open.load(); });
        through.fetch_add(1);
      });
    }
    // Long enough for the waiters to be asleep, not spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(through.load(), 0);
    open.store(true);
    waiter.WakeAll();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(through.load(), threads);
  }
}

}  // namespace
}  // namespace quarlex
