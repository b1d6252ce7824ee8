/*
 * Counts the CPUs this process may run on, going by its affinity before the machine's total, and
 * sets glibc's heap growth. The count is at least 1 on every path, so callers can divide by it or
 * start that many threads.
 */
#include "platform/system_info.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>
#endif

#include <bit>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace quarlex {

#ifdef _WIN32

int UsableCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask is zero when the process has threads in several processor groups; the total is used
  // then.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<uint64_t>(process));
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

#else

int UsableCpuCount() {
  // The set grows until it holds every CPU the kernel knows (EINVAL means
  // the set is smaller than the kernel's).
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

#endif

// Does nothing outside glibc. Setting these values also turns off glibc's own adjustment of the
// mmap threshold.
void GrowHeapsInLargerSteps() {
#ifdef __GLIBC__
  ::mallopt(M_TOP_PAD, 1 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace quarlex
