// The private mount namespace the hostile tests mount in, and the skip they
// take when the machine refuses a setup step. Linux only.
#ifndef QUARLEX_TESTS_HOSTILE_PRIVATE_MOUNTS_H_
#define QUARLEX_TESTS_HOSTILE_PRIVATE_MOUNTS_H_

#include <string>

namespace quarlex::hostile {

// Enters a private mount namespace for the rest of the process (once), so
// that mounts made here are seen by this process only and vanish with it.
// Empty on success, else why not.
std::string EnterPrivateMountNamespace();

}  // namespace quarlex::hostile

// Skips the test, with the system's reason, when the machine refuses a
// setup step (`step` returns why, or "" when it worked).
#define SKIP_IF_REFUSED(step)                       \
  if (const std::string why = (step); !why.empty()) \
  GTEST_SKIP() << "the machine refuses: " << why

#endif  // QUARLEX_TESTS_HOSTILE_PRIVATE_MOUNTS_H_
