// What the file-services tests need beside the code under test: a scratch
// directory per test, and ways to make and look at files there. Each system's
// test file defines these with the system's own calls, independently of the
// file services, so the contract tests that both systems run check the code
// against the system itself.
#ifndef QUARLEX_PLATFORM_FILE_SERVICES_TEST_SUPPORT_H_
#define QUARLEX_PLATFORM_FILE_SERVICES_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_services.h"

namespace quarlex::testsupport {

// The system's own separator, which the helpers below take.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// `rel` with each '/' as the system's separator.
inline std::string Native(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', kSeparator);
  return rel;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A new empty directory of its own for one test, absolute; "" when none
// could be made.
std::string NewScratchDirectory();
// Removes `dir` and everything below it, at any depth and length.
void RemoveTree(const std::string& dir);

// The whole content of the file at `path`; "<unreadable>" when it cannot be
// read.
std::string ReadWhole(const std::string& path);
void WriteWhole(const std::string& path, std::string_view content);
void MakeDirectory(const std::string& path);
bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);
// Names in `dir`, sorted, to prove that no temporary file is left.
std::vector<std::string> Listing(const std::string& dir);
// A path below the scratch directory, holding a file "file" and a
// directory "dir", and whether FileExists finds a file there.
struct ExistenceCase {
  std::string path;
  bool exists;
};
// How this system reads names (separators, letter case, wildcards), beside
// what every system reads alike.
std::vector<ExistenceCase> SystemExistenceCases();

// The spellings of `name` that reach the same file here: `name` first, and
// on a system that folds case another with every letter's case turned.
std::vector<std::string> SpellingsOf(const std::string& name);
// Bytes the calling user may still write where `dir` is, as the system
// reports it.
int64_t AvailableBytes(const std::string& dir);

// The fixture of the file-services tests: `files_` over a scratch
// directory `root_`.
class FileServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = NewScratchDirectory();
    ASSERT_FALSE(root_.empty());
    files_ = NewDefaultFileServices();
  }
  void TearDown() override {
    if (!root_.empty()) RemoveTree(root_);
  }
  // `rel` below the root, as given: a '/' in it reaches the code under test
  // unchanged.
  std::string P(const std::string& rel) const { return root_ + kSeparator + rel; }

  std::string root_;
  std::unique_ptr<FileServices> files_;
};

}  // namespace quarlex::testsupport

#endif  // QUARLEX_PLATFORM_FILE_SERVICES_TEST_SUPPORT_H_
