#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quarlex {
namespace {

// Runs `work` on a worker and joins it.
void RunOnWorker(std::function<void()> work) {
  WorkerThread worker(std::move(work));
  worker.join();
}

TEST(WorkerThreadTest, RunsItsWorkAndJoinsOnceMovedOrDestroyed) {
  std::atomic<int> ran{0};
  {
    std::vector<WorkerThread> workers;
    for (int i = 0; i < 8; ++i) workers.emplace_back([&] { ran.fetch_add(1); });
    WorkerThread moved = std::move(workers.back());
    workers.pop_back();
    EXPECT_TRUE(moved.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
    moved.join();  // a second join does nothing
  }                // the others join here
  EXPECT_EQ(ran.load(), 8);
}

TEST(WorkerThreadTest, TheStackHoldsWhatAWorkerPutsOnIt) {
  // Half a MiB of locals, touched from end to end.
  uint64_t sum = 0;
  RunOnWorker([&] {
    volatile uint8_t block[512 * 1024];
    for (size_t i = 0; i < sizeof block; i += 4096)
      block[i] = static_cast<uint8_t>(i >> 12);
    for (size_t i = 0; i < sizeof block; i += 4096) sum += block[i];
  });
  EXPECT_EQ(sum, 8128u);  // 0 + 1 + ... + 127
}

// Threads on the stacks of one ThreadStacks each get a stack of their own,
// whole: all touch half a MiB of locals at once.
TEST(WorkerThreadTest, GroupedWorkersEachHaveAWholeStack) {
  constexpr size_t kWorkers = 4;
  ThreadStacks stacks(kWorkers);
  std::atomic<int> arrived{0};
  std::vector<uint64_t> sums(kWorkers, 0);
  std::vector<WorkerThread> workers;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back(
        [&, w] {
          volatile uint8_t block[512 * 1024];
          for (size_t i = 0; i < sizeof block; i += 4096)
            block[i] = static_cast<uint8_t>((i >> 12) + w);
          // No worker reads back until every one has written (or a while
          // has passed, should one never get here).
          arrived.fetch_add(1);
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (arrived.load() < static_cast<int>(kWorkers) &&
                 std::chrono::steady_clock::now() < deadline) {
          }
          for (size_t i = 0; i < sizeof block; i += 4096) sums[w] += block[i];
        },
        stacks, w);
  }
  for (WorkerThread& worker : workers) worker.join();
  for (size_t w = 0; w < kWorkers; ++w) EXPECT_EQ(sums[w], 8128u + 128 * w) << w;
  // A slot past the last starts nothing.
  EXPECT_THROW(WorkerThread([] {}, stacks, kWorkers), std::system_error);
}

#ifdef __linux__
// The size of the process's mappings, in KiB (VmSize).
long MappedKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// What a thread took is given back when it is joined, so that threads
// started and ended one after another leave nothing mapped, where the C
// library's own threads leave their stacks for reuse.
TEST(WorkerThreadTest, AJoinedWorkerLeavesNothingMapped) {
  RunOnWorker([] {});  // whatever the first thread sets up once
  const long before = MappedKiB();
  ASSERT_GT(before, 0);
  {
    std::vector<WorkerThread> workers;
    for (int i = 0; i < 16; ++i) workers.emplace_back([] {});
    for (WorkerThread& w : workers) w.join();
  }
  EXPECT_LE(MappedKiB(), before + 64);
}

// Stacks of a group stay mapped after their threads are joined, and all go
// when the group does.
TEST(WorkerThreadTest, GroupedStacksAreGivenBackTogether) {
  RunOnWorker([] {});
  const long before = MappedKiB();
  ASSERT_GT(before, 0);
  {
    ThreadStacks stacks(8);
    ASSERT_TRUE(stacks.grouped());
    std::vector<WorkerThread> workers;
    for (size_t w = 0; w < 8; ++w) workers.emplace_back([] {}, stacks, w);
    for (WorkerThread& w : workers) w.join();
    EXPECT_GE(MappedKiB(), before + 8 * 1024);
  }
  EXPECT_LE(MappedKiB(), before + 64);
}

// A group too large for the address space holds no mapping, and threads
// started on it still run, each on a whole stack of its own, given back when
// it is joined.
TEST(WorkerThreadTest, AGroupThatCannotBeMappedStillStartsItsThreads) {
  RunOnWorker([] {});
  const long before = MappedKiB();
  ASSERT_GT(before, 0);
  ThreadStacks stacks(size_t{1} << 28);  // 256 Ki stacks of 1 MiB: 256 TiB
  EXPECT_FALSE(stacks.grouped());
  uint64_t sums[2] = {0, 0};
  std::vector<WorkerThread> workers;
  for (size_t w = 0; w < 2; ++w) {
    workers.emplace_back(
        [&sums, w] {
          volatile uint8_t block[512 * 1024];
          for (size_t i = 0; i < sizeof block; i += 4096)
            block[i] = static_cast<uint8_t>((i >> 12) + w);
          for (size_t i = 0; i < sizeof block; i += 4096) sums[w] += block[i];
        },
        stacks, (size_t{1} << 28) - 1 - w);
  }
  for (WorkerThread& worker : workers) worker.join();
  for (size_t w = 0; w < 2; ++w) EXPECT_EQ(sums[w], 8128u + 128 * w) << w;
  EXPECT_LE(MappedKiB(), before + 64);
}
#endif

}  // namespace
}  // namespace quarlex
