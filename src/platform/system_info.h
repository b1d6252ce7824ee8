// What the machine offers this process.
#ifndef QUARLEX_PLATFORM_SYSTEM_INFO_H_
#define QUARLEX_PLATFORM_SYSTEM_INFO_H_

namespace quarlex {

// The number of CPUs this process may run on: those of its affinity mask
// (as `nproc` reports them under `taskset` or a container's CPU set), not
// all the machine has. At least 1.
int UsableCpuCount();

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_SYSTEM_INFO_H_
