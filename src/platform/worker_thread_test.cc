#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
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
#endif

}  // namespace
}  // namespace quarlex
