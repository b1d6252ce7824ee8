/*
 * Exercises the path helpers on real files. The fixture gives each test its own directory, At
 * turns a leaf into the UTF-8 text the helpers take, and Write creates files there. Hangul names
 * run through the tests to show that the UTF-8 conversions hold in both directions. Links and
 * pipes are covered on POSIX only.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quarlex {
namespace {

namespace fs = std::filesystem;

const std::string kKorean = "\xED\x81\xB4\xEB\x9D\xBC";  // "클라"

// A fresh directory under the system's temporary one, removed at the end.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs each case in a process of its own, side by side.
    const std::string test =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test name keeps different cases apart, and the random number keeps repeated or parallel
    // runs of one case apart.
    root_ = fs::temp_directory_path() /
            ("quarlex-paths-" + test + "-" + std::to_string(std::random_device{}()));
    // create_directories returns false when the directory already exists, so a clash with a
    // leftover directory fails here instead of mixing files.
    ASSERT_TRUE(fs::create_directories(root_));
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown; what is left
    // behind does not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // `leaf` under the root, in the program's text.
  std::string At(const std::string& leaf) const {
    return PathText(root_ / FilesystemPath(leaf));
  }
  void Write(const std::string& leaf, const std::string& content) const {
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before a test asks for its size.
    std::ofstream(root_ / FilesystemPath(leaf), std::ios::binary) << content;
  }
  fs::path root_;
};

TEST(FilesystemPathTest, KeepsNamesOutsideAnyCodePage) {
  const fs::path path = FilesystemPath("dir/" + kKorean);
  const std::u8string back = path.filename().u8string();
  EXPECT_EQ(std::string(back.begin(), back.end()), kKorean);
  EXPECT_EQ(PathText(path), "dir/" + kKorean);
}

// No leaf here is a link, so both values of `follow` must give the same answer.
TEST_F(PathsTest, StatusTellsTheKindAndTheSizeOfAFile) {
  Write("a.txt", "12345");
  Write(kKorean + ".bin", "");
  fs::create_directories(root_ / FilesystemPath(kKorean));
  struct Case {
    std::string leaf;
    bool found;
    PathKind kind;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {"a.txt", true, PathKind::kRegular, 5},
      {kKorean + ".bin", true, PathKind::kRegular, 0},
      {kKorean, true, PathKind::kDirectory, 0},
      {"missing", false, PathKind::kOther, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    for (bool follow : {false, true}) {
      auto status = StatusOf(At(c.leaf), follow);
      ASSERT_EQ(status.ok(), c.found);
      if (!status.ok()) {
        EXPECT_EQ(status.error().operation, "inspect");
        EXPECT_EQ(status.error().path, At(c.leaf));
        continue;
      }
      EXPECT_EQ(status->kind, c.kind);
      EXPECT_EQ(status->size, c.size);
    }
    EXPECT_EQ(PathExists(At(c.leaf)), c.found);
    EXPECT_EQ(IsDirectoryPath(At(c.leaf)), c.kind == PathKind::kDirectory);
    // The missing row carries kOther only as a filler, since a failed status has no kind to
    // compare; both predicates must be false for it.
    EXPECT_EQ(IsRegularFilePath(At(c.leaf)), c.found && c.kind == PathKind::kRegular);
  }
}

#ifndef _WIN32
// Each link is asked about both ways. "dangling" exists as a link when not followed, but following
// it leads to a missing target and fails, which is also why PathExists, which follows, says false.
TEST_F(PathsTest, LinksAndPipesAreToldApartUnlessFollowed) {
  Write("target", "abc");
  fs::create_symlink(root_ / "target", root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* leaf;
    bool follow;
    bool found;
    PathKind kind;
  };
  const Case cases[] = {
      {"link", false, true, PathKind::kSymlink},
      {"link", true, true, PathKind::kRegular},
      {"dangling", false, true, PathKind::kSymlink},
      {"dangling", true, false, PathKind::kOther},
      {"pipe", false, true, PathKind::kPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + (c.follow ? " followed" : ""));
    auto status = StatusOf(At(c.leaf), c.follow);
    ASSERT_EQ(status.ok(), c.found);
    if (status.ok()) {
      EXPECT_EQ(status->kind, c.kind);
    }
  }
  EXPECT_FALSE(PathExists(At("dangling")));
  EXPECT_TRUE(IsSameFile(At("link"), At("target")));
}
#endif

TEST_F(PathsTest, ListsWhatADirectoryHoldsByName) {
  Write("a.txt", "a");
  Write(kKorean, "k");
  fs::create_directories(root_ / "sub");
  auto listing = ListDirectory(PathText(root_));
  ASSERT_TRUE(listing.ok()) << listing.error().ToString();
  std::vector<std::string> names;
  for (const DirectoryChild& child : *listing) {
    names.push_back(child.name);
    EXPECT_EQ(child.path, At(child.name));
  }
  // The system's listing order is unspecified, so names are sorted first. std::string compares
  // bytes as unsigned, which puts the Hangul name, starting with 0xED, after "sub".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", kKorean}));

  auto missing = ListDirectory(At("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().operation, "list directory");
  EXPECT_EQ(missing.error().path, At("missing"));
}

TEST_F(PathsTest, SameFileWhateverTheSpelling) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  // "sub" has to exist, because POSIX resolves "sub/.." through the real directory.
  fs::create_directories(root_ / "sub");
  EXPECT_TRUE(IsSameFile(At("a.txt"), At("sub/../a.txt")));
  EXPECT_FALSE(IsSameFile(At("a.txt"), At("b.txt")));
  // A path that cannot be resolved counts as different, not as an error.
  EXPECT_FALSE(IsSameFile(At("a.txt"), At("missing")));
}

}  // namespace
}  // namespace quarlex
