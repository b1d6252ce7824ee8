#include "unpack/run_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/case_folding_file_services.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

ArchiveEntry File(std::string name, int32_t size = 10) {
  return testkit::TableFile(std::move(name), 0, 4, size);
}

ArchiveEntry Dir(std::string name) { return testkit::TableDir(std::move(name)); }

ArchiveEntry Empty(std::string name) {
  ArchiveEntry e = File(std::move(name));
  e.CompressedSize = 0;
  return e;
}

// ---------------------------------------------------------------- merges

struct MergeCase {
  std::string label;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> system_names;
  NameRules rules;
  // Empty when the table passes; else texts the reason must hold.
  std::vector<std::string> reason_holds;
  std::string path;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class MergedNamesTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedNamesTest, FailsOnlyWhenDistinctStoredNamesMeet) {
  const MergeCase& c = GetParam();
  const Status s = CheckMergedNames(c.entries, c.system_names, c.rules);
  if (c.reason_holds.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return;
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().path, c.path);
  for (const std::string& text : c.reason_holds) {
    EXPECT_NE(s.error().reason.find(text), std::string::npos)
        << "'" << text << "' missing from: " << s.error().ToString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergedNamesTest,
    ::testing::Values(
        MergeCase{"EscapedByteMeetsLiteralEscape",
                  {File("x\x80.txt"), File("a.txt"), File("x%80.txt")},
                  {"x%80.txt", "a.txt", "x%80.txt"},
                  NameRules::kPosix,
                  {"entries 0 'x\\x80.txt' and 2 'x%80.txt'"},
                  "x%80.txt"},
        MergeCase{"DirectoriesMeetToo",
                  {Dir("d\x80"), Dir("d%80")},
                  {"d%80", "d%80"},
                  NameRules::kPosix,
                  {"entries 0 'd\\x80' and 1 'd%80'"},
                  "d%80"},
        MergeCase{"ControlBytesAreShownEscaped",
                  {File("a\x1b[2J"), File("b")},
                  {"same", "same"},
                  NameRules::kPosix,
                  {"'a\\x1B[2J'"},
                  "same"},
        MergeCase{"SameStoredNameTwiceIsNoMerge",
                  {File("a\\b.txt"), File("a\\b.txt")},
                  {"a/b.txt", "a/b.txt"},
                  NameRules::kPosix,
                  {},
                  ""},
        MergeCase{"OrdinaryNamesPass",
                  {Dir("data"), File("data\\a.txt"), File("data\\A.txt")},
                  {"data", "data/a.txt", "data/A.txt"},
                  NameRules::kPosix,
                  {},
                  ""},
        // Neither an entry without data nor a kind that is never written
        // becomes a path, so neither can replace anything.
        MergeCase{"EntriesThatAreNeverWrittenDoNotCount",
                  {Empty("x\x80.txt"), File("x%80.txt"), [] {
                     ArchiveEntry e = File("x\x81.txt");
                     e.Kind = 3;
                     return e;
                   }()},
                  {"x%80.txt", "x%80.txt", "x%80.txt"},
                  NameRules::kPosix,
                  {},
                  ""},
        MergeCase{"WindowsRulesLeaveItToTheFrontEnd",
                  {File("m\x81\x45.txt"), File("m\x82\x40.txt")},
                  {"m?.txt", "m?.txt"},
                  NameRules::kWindows,
                  {},
                  ""}),
    [](const ::testing::TestParamInfo<MergeCase>& info) {
      return info.param.label;
    });

// ----------------------------------------------------------- free space

// File services that know only free space and what Inspect finds.
class SpaceFileServices : public FileServices {
 public:
  Result<bool> FileExists(const std::string& path) override { return Unused(path); }
  Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) override {
    return Unused(path);
  }
  Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) override {
    return Unused(path);
  }
  Status MakeDirectoryPath(const std::string& path) override { return Unused(path); }
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    return Unused(path);
  }
  Status CommitStagedFile(const StagedFile& staged) override {
    return Unused(staged.path);
  }
  Status RemoveStagedFile(const StagedFile& staged) override {
    return Unused(staged.path);
  }
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    return Unused(path);
  }

  Result<int64_t> FreeSpace(const std::string& directory) override {
    asked_directory = directory;
    if (free_space_error) return *free_space_error;
    return free;
  }
  Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                          bool follow_links) override {
    EXPECT_FALSE(follow_links);
    inspected.push_back(path);
    if (inspect_error) return *inspect_error;
    auto it = existing.find(path);
    if (it == existing.end()) return std::optional<FileInfo>();
    return std::optional<FileInfo>(it->second);
  }

  int64_t free = 0;
  std::optional<Error> free_space_error;
  std::optional<Error> inspect_error;
  std::map<std::string, FileInfo> existing;
  std::string asked_directory;
  std::vector<std::string> inspected;

 private:
  static Error Unused(const std::string& path) {
    ADD_FAILURE() << "unexpected call for " << path;
    return Error{"unexpected", path, "not used by the check"};
  }
};

FileInfo Regular(uint64_t inode, int64_t size) {
  return FileInfo{FileInfo::Kind::kRegular, {1, inode}, size};
}

struct SpaceCase {
  std::string label;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> paths;
  int64_t free;
  std::map<std::string, FileInfo> existing;
  bool fits;
  std::vector<std::string> reason_holds;
  bool inspects;  // whether the existing files had to be looked at
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.label; }

class FreeSpaceTest : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(FreeSpaceTest, ComparesWhatTheRunWritesWithTheFreeSpace) {
  const SpaceCase& c = GetParam();
  SpaceFileServices files;
  files.free = c.free;
  files.existing = c.existing;
  const Status s = CheckFreeSpace(files, "t/", c.entries, c.paths);
  EXPECT_EQ(s.ok(), c.fits) << (s.ok() ? "" : s.error().ToString());
  EXPECT_EQ(!files.inspected.empty(), c.inspects);
  if (s.ok()) return;
  EXPECT_EQ(s.error().operation, "check free space");
  EXPECT_EQ(s.error().path, "t/");
  // Asked in the host's separator; the error names the target as given.
#ifdef _WIN32
  EXPECT_EQ(files.asked_directory, "t\\");
#else
  EXPECT_EQ(files.asked_directory, "t/");
#endif
  for (const std::string& text : c.reason_holds) {
    EXPECT_NE(s.error().reason.find(text), std::string::npos)
        << "'" << text << "' missing from: " << s.error().ToString();
  }
}

const std::vector<ArchiveEntry> kShared = [] {
  // 32767 entries of 16 MiB each, as one shared stream can claim.
  std::vector<ArchiveEntry> entries(32767, File("x", 16 << 20));
  return entries;
}();
const std::vector<std::string> kSharedPaths = [] {
  std::vector<std::string> paths;
  for (int i = 0; i < 32767; ++i) paths.push_back("t/" + std::to_string(i));
  return paths;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceTest,
    ::testing::Values(
        SpaceCase{"FitsExactly",
                  {File("a", 600), File("b", 400)},
                  {"t/a", "t/b"},
                  1000, {}, true, {}, false},
        SpaceCase{"OneByteTooMuch",
                  {File("a", 600), File("b", 401)},
                  {"t/a", "t/b"},
                  1000, {}, false,
                  {"1001 bytes (1001 bytes)", "1000 bytes (1000 bytes)"},
                  true},
        SpaceCase{"SharedStreamClaimingHalfATebibyte",
                  kShared, kSharedPaths, int64_t{1} << 30, {}, false,
                  {"549739036672 bytes (512.0 GiB)",
                   "1073741824 bytes (1.0 GiB)"},
                  true},
        // A path written twice takes the space of its last entry only.
        SpaceCase{"APathCountsOnceWithItsLastSize",
                  {File("a", 900), File("b", 50), File("a", 100)},
                  {"t/a", "t/b", "t/a"},
                  150, {}, true, {}, false},
        SpaceCase{"EntriesWithoutDataOrPathTakeNoSpace",
                  {Empty("a"), Dir("d"), File("n", 500), File("b", 100)},
                  {"t/a", "t/d", "", "t/b"},
                  100, {}, true, {}, false},
        SpaceCase{"ReplacedFilesGiveTheirSpaceBack",
                  {File("a", 600), File("b", 600)},
                  {"t/a", "t/b"},
                  1000, {{"t/a", Regular(7, 300)}}, true, {}, true},
        SpaceCase{"AndTheReasonSaysSo",
                  {File("a", 600), File("b", 600)},
                  {"t/a", "t/b"},
                  800, {{"t/a", Regular(7, 300)}}, false,
                  {"1200 bytes", "900 bytes (900 bytes) beyond the 300 bytes",
                   "800 bytes (800 bytes)"},
                  true},
        // One file reached by two spellings is freed once.
        SpaceCase{"OneFileUnderTwoPathsIsFreedOnce",
                  {File("a", 600), File("A", 600)},
                  {"t/a", "t/A"},
                  800, {{"t/a", Regular(7, 300)}, {"t/A", Regular(7, 300)}},
                  false, {}, true},
        // Only a regular file is replaced in a way that frees its blocks
        // for sure; a directory or a link at the path frees nothing.
        SpaceCase{"OnlyRegularFilesCount",
                  {File("a", 600), File("b", 600)},
                  {"t/a", "t/b"},
                  1000,
                  {{"t/a", FileInfo{FileInfo::Kind::kDirectory, {1, 8}, 0}},
                   {"t/b", FileInfo{FileInfo::Kind::kOther, {1, 9}, 0}}},
                  false, {}, true}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) {
      return info.param.label;
    });

TEST(FreeSpaceErrorsTest, AQueryTheSystemCannotAnswerIsTheFailure) {
  SpaceFileServices files;
  files.free_space_error = Error{"query free space", "t/", "Input/output error"};
  const std::vector<ArchiveEntry> entries = {File("a", 10)};
  const std::vector<std::string> paths = {"t/a"};
  const Status s = CheckFreeSpace(files, "t/", entries, paths);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), *files.free_space_error);

  files.free_space_error.reset();
  files.free = 5;
  files.inspect_error = Error{"inspect", "t/a", "Permission denied"};
  const Status t = CheckFreeSpace(files, "t/", entries, paths);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), *files.inspect_error);
}

// On POSIX a typed target may end in the directory marker '\'.
TEST(FreeSpaceErrorsTest, TheTargetIsAskedForInTheHostsSeparator) {
  SpaceFileServices files;
  files.free = 100;
  const std::vector<ArchiveEntry> entries = {File("a", 10)};
  const std::vector<std::string> paths = {"t/a"};
  ASSERT_TRUE(CheckFreeSpace(files, "t\\", entries, paths).ok());
#ifdef _WIN32
  EXPECT_EQ(files.asked_directory, "t\\");
#else
  EXPECT_EQ(files.asked_directory, "t/");
#endif
}

TEST(FreeSpaceErrorsTest, NothingToWriteAsksNothing) {
  SpaceFileServices files;
  files.free_space_error = Error{"query free space", "t/", "not supported"};
  const std::vector<ArchiveEntry> entries = {Dir("d"), Empty("e")};
  const std::vector<std::string> paths = {"t/d/", "t/e"};
  EXPECT_TRUE(CheckFreeSpace(files, "t/", entries, paths).ok());
}

TEST(HumanBytesTest, PicksTheLargestUnitBelow1024) {
  EXPECT_EQ(HumanBytes(0), "0 bytes");
  EXPECT_EQ(HumanBytes(1023), "1023 bytes");
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(HumanBytes(int64_t{512} << 30), "512.0 GiB");
  EXPECT_EQ(HumanBytes(int64_t{3} << 40), "3.0 TiB");
  EXPECT_EQ(HumanBytes(int64_t{4096} << 40), "4096.0 TiB");
}

}  // namespace
}  // namespace quarlex
