#include "platform/system_info.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include <vector>

namespace quarlex {
namespace {

#ifdef _WIN32

TEST(UsableCpuCountTest, FollowsTheProcessAffinityMask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  std::vector<DWORD_PTR> cpus;
  for (int bit = 0; bit < 64; ++bit) {
    if ((process >> bit) & 1) cpus.push_back(DWORD_PTR{1} << bit);
  }
  EXPECT_EQ(UsableCpuCount(), static_cast<int>(cpus.size()));
  if (cpus.size() < 2) GTEST_SKIP() << "only one CPU to run on";
  struct Case {
    DWORD_PTR mask;
    int count;
  } cases[] = {{cpus[0], 1}, {cpus[0] | cpus[1], 2}};
  for (const auto& c : cases) {
    if (!SetProcessAffinityMask(GetCurrentProcess(), c.mask)) {
      GTEST_SKIP() << "the system does not let the process narrow its mask";
    }
    EXPECT_EQ(UsableCpuCount(), c.count);
  }
  SetProcessAffinityMask(GetCurrentProcess(), process);
}

#else

// The count follows the mask as it is narrowed, as it is under `taskset`:
// not the machine's number of CPUs.
TEST(UsableCpuCountTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(UsableCpuCount(), static_cast<int>(cpus.size()));
  if (cpus.size() < 2) GTEST_SKIP() << "only one CPU to run on";
  for (size_t n : {size_t{1}, size_t{2}}) {
    cpu_set_t some;
    CPU_ZERO(&some);
    // The last CPUs of the mask, so that the count cannot be that of the
    // lowest-numbered ones by chance.
    for (size_t i = cpus.size() - n; i < cpus.size(); ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(UsableCpuCount(), static_cast<int>(n));
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCpuCount(), static_cast<int>(cpus.size()));
}

#endif

}  // namespace
}  // namespace quarlex
