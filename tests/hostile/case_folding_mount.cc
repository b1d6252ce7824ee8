/*
 * Builds a small file system inside an image file, attaches it to a loop device and mounts it, so
 * that tests get a place where two spellings name one file. Both mount methods return an empty
 * string on success and otherwise the reason as text, after checking for what they need. Each then
 * probes the result with a real file, since a mount that succeeds may still not fold. They record
 * progress in the device name and the mounted flag, which Release reads to undo just the steps
 * that were done.
 */
#include "tests/hostile/case_folding_mount.h"

#include "tests/hostile/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quarlex::hostile {

namespace fs = std::filesystem;

namespace {

// Runs a shell command. True when it exits 0, with its output (trailing
// line ends cut) in `output` when given; otherwise the command and what it
// said in `failure`.
bool Run(const std::string& command, std::string* output, std::string* failure) {
  // Error output joins the pipe, so a failing command's own message ends up in `failure`.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *failure = command + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  const int status = ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (status != 0) {
    *failure = command + " failed: " +
               (text.empty() ? "exit status " + std::to_string(status) : text);
    return false;
  }
  if (output) *output = text;
  return true;
}

// `command -v` exits nonzero for an unknown name. The name reaches the shell unquoted, so it must
// be a plain word.
bool HaveProgram(const std::string& name) {
  std::string ignored, failure;
  return Run("command -v " + name, &ignored, &failure);
}

}  // namespace

std::string CaseFoldingMount::Mount(size_t bytes) {
  if (::geteuid() != 0) return "mounting a file system needs root";
  for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
    if (!HaveProgram(program)) {
      return std::string(program) + " is not installed (exfatprogs, exfat-fuse)";
    }
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("/dev/fuse: ") + std::strerror(errno);
  }
  if (std::string why = EnterPrivateMountNamespace(); !why.empty()) return why;

  const fs::path image = scratch_.path() / "exfat.img";
  { std::ofstream(image, std::ios::binary); }
  std::error_code error;
  // resize_file needs an existing file, hence the empty one created just before.
  fs::resize_file(image, bytes, error);
  if (error) return "sizing the image: " + error.message();
  std::string failure;
  if (!Run("mkfs.exfat '" + image.string() + "'", nullptr, &failure)) return failure;
  // losetup picks a free device and prints its name. Run cuts the line end, so the name can be
  // quoted into later commands.
  if (!Run("losetup -f --show '" + image.string() + "'", &device_, &failure)) {
    device_.clear();
    return failure + " (no loop device?)";
  }
  mount_point_ = scratch_.path() / "mnt";
  fs::create_directory(mount_point_);
  if (!Run("mount.exfat-fuse '" + device_ + "' '" + mount_point_.string() + "'", nullptr,
           &failure)) {
    // The mounted flag is still false here, so this only detaches the loop device.
    Release();
    return failure;
  }
  // Set before the probe, so that Release also unmounts if the probe fails.
  mounted_ = true;
  // The point of the mount: one file under two spellings.
  { std::ofstream(mount_point_ / "Probe.Case"); }
  const bool folds = fs::exists(mount_point_ / "probe.case");
  fs::remove(mount_point_ / "Probe.Case", error);
  if (!folds) {
    Release();
    return "the mounted file system does not fold case";
  }
  return "";
}

std::string CaseFoldingMount::MountExt4Casefold(size_t bytes) {
  if (::access("/sys/fs/ext4/features/casefold", F_OK) != 0) {
    return "the kernel has no ext4 casefold (no /sys/fs/ext4/features/casefold)";
  }
  if (::geteuid() != 0) return "mounting a file system needs root";
  for (const char* program : {"mkfs.ext4", "chattr", "losetup"}) {
    if (!HaveProgram(program))
      return std::string(program) + " is not installed (e2fsprogs)";
  }
  if (std::string why = EnterPrivateMountNamespace(); !why.empty()) return why;
  const fs::path image = scratch_.path() / "ext4.img";
  { std::ofstream(image, std::ios::binary); }
  std::error_code error;
  fs::resize_file(image, bytes, error);
  if (error) return "sizing the image: " + error.message();
  std::string failure;
  // The option only makes folding available; a directory folds once it carries the +F attribute,
  // which ext4 accepts only while it is empty.
  if (!Run("mkfs.ext4 -q -O casefold '" + image.string() + "'", nullptr, &failure)) {
    return failure;
  }
  if (!Run("losetup -f --show '" + image.string() + "'", &device_, &failure)) {
    device_.clear();
    return failure + " (no loop device?)";
  }
  const fs::path mount_point = scratch_.path() / "mnt";
  fs::create_directory(mount_point);
  if (::mount(device_.c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) {
    // The text is taken before Release, whose own calls may change errno.
    const std::string why = std::string("mounting ext4: ") + std::strerror(errno);
    Release();
    return why;
  }
  mounted_ = true;
  // Release unmounts through this member, so it must be set before the next failure exit.
  mount_point_ = mount_point;
  const fs::path folding = mount_point / "t";
  fs::create_directory(folding);
  if (!Run("chattr +F '" + folding.string() + "'", nullptr, &failure)) {
    Release();
    return failure;
  }
  // The point of the mount: one file under two spellings, "ß" and "ss".
  {
    std::ofstream(folding /
                  "Stra\xC3\x9F"
                  "e");
  }
  // Full Unicode folding turns ß into ss, so both spellings become "strasse"; folding letter by
  // letter would not match them.
  const bool folds = fs::exists(folding / "STRASSE");
  fs::remove(folding /
                 "Stra\xC3\x9F"
                 "e",
             error);
  if (!folds) {
    Release();
    return "the casefold directory does not fold by Unicode rules";
  }
  // What the tests write into: the folding directory (the mount point
  // itself stays the one Release unmounts).
  folding_ = folding;
  return "";
}

// Unmounts before detaching the device that backs the mount. Each step clears its own mark, so a
// second call, such as the destructor's after a failed mount, does nothing.
void CaseFoldingMount::Release() {
  if (mounted_) {
    // Detached, so that a daemon that died leaves no busy mount point.
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  if (!device_.empty()) {
    std::string ignored;
    Run("losetup -d '" + device_ + "'", nullptr, &ignored);
    device_.clear();
  }
}

CaseFoldingMount::~CaseFoldingMount() { Release(); }

}  // namespace quarlex::hostile
