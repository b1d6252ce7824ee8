/*
 * Unshares the process's mounts once and returns that first outcome, even a failure, to later
 * calls.
 */
#include "tests/hostile/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace quarlex::hostile {

std::string EnterPrivateMountNamespace() {
  static const std::string failure = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    // The copied mounts keep their shared propagation, so without this step new mounts could
    // spread outside the namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return "";
  }();
  return failure;
}

}  // namespace quarlex::hostile
