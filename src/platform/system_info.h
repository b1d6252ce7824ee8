// What the machine offers this process.
#ifndef QUARLEX_PLATFORM_SYSTEM_INFO_H_
#define QUARLEX_PLATFORM_SYSTEM_INFO_H_

namespace quarlex {

// The number of CPUs this process may run on: those of its affinity mask
// (as `nproc` reports them under `taskset` or a container's CPU set), not
// all the machine has. At least 1.
int UsableCpuCount();

// Has the C library's allocator (glibc's) grow its heaps a MiB at a time
// rather than 128 KiB, and keep blocks of up to 4 MiB in them. Each growth
// of a thread's heap, and each block mapped and unmapped on its own,
// changes the process's mappings, and meanwhile every other thread's page
// fault waits: with eight threads touching fresh buffers and a ninth
// reading a table of 30,000 names, test of a client spent a sixth of its
// time so. Setting one of these ends the allocator's own adjustment of the
// other two, so all three are set, to about where it would take them (up
// to 8 MiB free at a heap's top before it is given back). Called once,
// before any thread starts; does nothing elsewhere.
void GrowHeapsInLargerSteps();

}  // namespace quarlex

#endif  // QUARLEX_PLATFORM_SYSTEM_INFO_H_
