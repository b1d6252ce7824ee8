// A fresh case-folding file system for one test: an exFAT image, attached
// to a loop device and mounted through FUSE in a private mount namespace of
// the test process, so that a crashed test leaves no mount visible to
// anyone else. One object is one mount; give each case its own, since the
// FUSE daemon has been seen to die when a file was renamed over an open one.
//
// Linux only, and only for root with loop devices, /dev/fuse, exfatprogs and
// exfat-fuse; Mount() says why when the machine refuses.
#ifndef QUARLEX_TESTS_HOSTILE_CASE_FOLDING_MOUNT_H_
#define QUARLEX_TESTS_HOSTILE_CASE_FOLDING_MOUNT_H_

#include <filesystem>
#include <string>

#include "testkit/test_tree.h"

namespace quarlex::hostile {

class CaseFoldingMount {
 public:
  CaseFoldingMount() = default;
  ~CaseFoldingMount();
  CaseFoldingMount(const CaseFoldingMount&) = delete;
  CaseFoldingMount& operator=(const CaseFoldingMount&) = delete;

  // Makes and mounts a file system of `bytes`. Empty on success, else why
  // the machine refused; then nothing is left behind.
  std::string Mount(size_t bytes = 32 << 20);

  // Makes and mounts an ext4 file system of `bytes` with casefold, and in
  // it a directory that folds by Unicode rules (chattr +F), which root()
  // then names. Empty on success, else why the machine refused (the
  // kernel without ext4 casefold, among others).
  std::string MountExt4Casefold(size_t bytes = 32 << 20);

  // The mounted file system's root (valid after a successful Mount), or
  // the folding directory in it (after MountExt4Casefold).
  const std::filesystem::path& root() const {
    return folding_.empty() ? mount_point_ : folding_;
  }

 private:
  void Release();

  testkit::TempDir scratch_;
  std::string device_;
  std::filesystem::path mount_point_;
  std::filesystem::path folding_;  // the casefold directory, on ext4
  bool mounted_ = false;
};

}  // namespace quarlex::hostile

#endif  // QUARLEX_TESTS_HOSTILE_CASE_FOLDING_MOUNT_H_
