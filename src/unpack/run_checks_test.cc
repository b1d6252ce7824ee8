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
                  {"entries 0 'x\x80.txt' and 2 'x%80.txt'"},
                  "x%80.txt"},
        MergeCase{"DirectoriesMeetToo",
                  {Dir("d\x80"), Dir("d%80")},
                  {"d%80", "d%80"},
                  NameRules::kPosix,
                  {"entries 0 'd\x80' and 1 'd%80'"},
                  "d%80"},
        // The stored bytes as they are: the front end escapes them once.
        MergeCase{"StoredBytesAreKeptForTheFrontEndToEscape",
                  {File("a\x1b[2J"), File("b")},
                  {"same", "same"},
                  NameRules::kPosix,
                  {"'a\x1b[2J'"},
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

// ------------------------------------------------------ directory pass

#ifdef _WIN32
#define S "\\"
#else
#define S "/"
#endif

struct DirectoryCase {
  std::string label;
  std::vector<std::string> listed;
  std::vector<std::string> asked;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }

class DirectoryPathsTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryPathsTest, AsksForEachLeafOnceInTableOrder) {
  const DirectoryCase& c = GetParam();
  EXPECT_EQ(DirectoryPathsToMake(c.listed), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryPathsTest,
    ::testing::Values(
        DirectoryCase{"Nothing", {}, {}},
        DirectoryCase{"ParentBeforeChildren",
                      {"t" S "a" S, "t" S "a" S "b" S, "t" S "a" S "c" S},
                      {"t" S "a" S "b" S, "t" S "a" S "c" S}},
        DirectoryCase{"ParentAfterChild",
                      {"t" S "a" S "b" S, "t" S "a" S},
                      {"t" S "a" S "b" S}},
        DirectoryCase{"DeepChainAsksOnlyTheDeepest",
                      {"t" S "a" S, "t" S "a" S "b" S, "t" S "a" S "b" S "c" S},
                      {"t" S "a" S "b" S "c" S}},
        DirectoryCase{"RepeatsAskedOnce",
                      {"t" S "x" S, "t" S "y" S, "t" S "x" S},
                      {"t" S "x" S, "t" S "y" S}},
        // A longer name is not a child: "ab" is not below "a".
        DirectoryCase{"PrefixOfANameIsNoParent",
                      {"t" S "a" S, "t" S "ab" S},
                      {"t" S "a" S, "t" S "ab" S}},
        // Siblings around a name that sorts between them and the parent.
        DirectoryCase{"SortOrderDoesNotHideAChild",
                      {"t" S "a" S, "t" S "a-b" S, "t" S "a" S "z" S},
                      {"t" S "a-b" S, "t" S "a" S "z" S}}
#ifndef _WIN32
        ,
        // On POSIX a '\' belongs to the name: "a\" is a directory of its
        // own, not the parent of "a\b".
        DirectoryCase{"BackslashIsPartOfAName",
                      {"t/a\\", "t/a\\b/"},
                      {"t/a\\", "t/a\\b/"}}
#else
        ,
        DirectoryCase{"EitherSeparatorMakesAParent",
                      {"t\\a/", "t/a\\b\\"},
                      {"t/a\\b\\"}}
#endif
        ),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) {
      return info.param.label;
    });

// Many threads make the directories as one does: the same results, in the
// paths' order, and the same tree, parents shared between paths included.
TEST(MakeDirectoryPathsTest, ThreadsGiveTheResultsOfOneThread) {
  auto run = [](int threads) {
    testkit::TempDir dir;
    const std::string root = dir.text();
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
      paths.push_back(root + "p" + std::to_string(i % 7) + "/c" + std::to_string(i) + "/");
      // A name no file system takes fails the same way in any order.
      if (i % 50 == 0) {
        paths.push_back(root + "long/" + std::string(300, 'x') + std::to_string(i) + "/");
      }
    }
    auto files = NewDefaultFileServices();
    std::vector<std::string> shown;
    for (const Status& made : MakeDirectoryPaths(*files, root, paths, threads)) {
      shown.push_back(made.ok() ? "ok" : made.error().reason);
    }
    return std::make_pair(shown, testkit::ListTree(dir.path()));
  };
  const auto one = run(1);
  EXPECT_EQ(std::count(one.first.begin(), one.first.end(), "ok"), 200);
  for (int threads : {2, 8}) EXPECT_EQ(run(threads), one) << threads << " threads";
}

// A file system that folds case, whose directory creation is atomic as a
// real one's is, and which holds back the making of `first` until `second`
// is made (for 300 ms at most, as one thread never gets there).
class HeldBackFoldingFiles : public testkit::CaseFoldingFileServices {
 public:
  HeldBackFoldingFiles(FileServices& inner, std::string first, std::string second)
      : CaseFoldingFileServices(inner), first_(std::move(first)), second_(std::move(second)) {}

  Status MakeDirectoryPath(const std::string& path) override {
    if (path == first_) {
      std::unique_lock<std::mutex> lock(mutex_);
      made_second_.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_made_; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Status made = CaseFoldingFileServices::MakeDirectoryPath(path);
    if (path == second_) {
      second_made_ = true;
      made_second_.notify_all();
    }
    return made;
  }

 private:
  const std::string first_;
  const std::string second_;
  std::mutex mutex_;
  std::condition_variable made_second_;
  bool second_made_ = false;
};

// Where two paths spell one directory differently, a folding file system
// keeps the spelling of whichever call makes it: on threads that is still
// the first path's in the table.
TEST(MakeDirectoryPathsTest, ThreadsKeepTheFirstSpellingOfAFoldedDirectory) {
  auto run = [](int threads) {
    testkit::TempDir dir;
    const std::string root = dir.text();
    std::vector<std::string> paths = {root + "a/x/"};
    for (int i = 0; i < 100; ++i) paths.push_back(root + "f" + std::to_string(i) + "/");
    paths.push_back(root + "A/y/");
    auto disk = NewDefaultFileServices();
    HeldBackFoldingFiles files(*disk, paths.front(), paths.back());
    for (const Status& made : MakeDirectoryPaths(files, root, paths, threads)) {
      EXPECT_TRUE(made.ok()) << made.error().reason;
    }
    return testkit::ListTree(dir.path());
  };
  const auto one = run(1);
  EXPECT_EQ(one.count("a/y"), 1u);
  for (int threads : {2, 8}) EXPECT_EQ(run(threads), one) << threads << " threads";
}

// What was in the target before may make the order matter: a dangling link
// whose target a later path makes, or a file in the way. Those are made as
// one thread makes them.
TEST(MakeDirectoryPathsTest, ThreadsSeeWhatWasThereAsOneThreadDoes) {
#ifdef _WIN32
  // Making a link needs a privilege that Windows users and Wine lack.
  const bool kinds[] = {false};
#else
  const bool kinds[] = {true, false};
#endif
  for (const bool link : kinds) {
    auto run = [link](int threads) {
      testkit::TempDir dir;
      const std::string root = dir.text();
      if (link) {
        std::filesystem::create_directory_symlink(root + "n", root + "d");
      } else {
        testkit::WriteBytes(root + "d", std::string_view("x"));
      }
      std::vector<std::string> paths = {root + "d/x/"};
      for (int i = 0; i < 100; ++i) paths.push_back(root + "f" + std::to_string(i) + "/");
      paths.push_back(root + "n/y/");
      auto disk = NewDefaultFileServices();
      HeldBackFoldingFiles files(*disk, paths.front(), paths.back());
      std::vector<std::string> shown;
      for (const Status& made : MakeDirectoryPaths(files, root, paths, threads)) {
        shown.push_back(made.ok() ? "ok" : made.error().reason);
      }
      return std::make_pair(shown, testkit::ListTree(dir.path()));
    };
    const auto one = run(1);
    EXPECT_NE(one.first.front(), "ok") << (link ? "link" : "file");
    for (int threads : {2, 8}) {
      EXPECT_EQ(run(threads), one) << threads << " threads, " << (link ? "link" : "file");
    }
  }
}

TEST(DirectoryPathsTest, ManyDirectoriesOfOneParent) {
  // The shape of a table of 32766 directory entries: one parent, each
  // child listed after it. The parent is never asked for on its own.
  std::vector<std::string> listed = {"t" S "p" S};
  std::vector<std::string> expected;
  for (int i = 0; i < 32765; ++i) {
    listed.push_back("t" S "p" S + std::to_string(i) + S);
    expected.push_back(listed.back());
  }
  EXPECT_EQ(DirectoryPathsToMake(listed), expected);
}

// ------------------------------------------------ directory failures

struct ExplainCase {
  std::string label;
  std::string file;
  std::string expected_reason;
};

void PrintTo(const ExplainCase& c, std::ostream* os) { *os << c.label; }

class DirectoryFailuresTest : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(DirectoryFailuresTest, ExplainsAFileInADirectoryThatNeverAppeared) {
  const ExplainCase& c = GetParam();
  DirectoryFailures failures;
  failures.Record("t" S "ok" S, Status::Ok());
  failures.Record("t" S "d" S "e" S,
                  Error{"create directory", "t" S "d" S "e" S, "Permission denied"});
  failures.Record("t" S "f" S,
                  Error{"create directory", "t" S "f" S, "a file is in the way"});
  const Error original{"create file", c.file, "No such file or directory"};
  const Error explained = failures.Explain(c.file, original);
  EXPECT_EQ(explained.operation, original.operation);
  EXPECT_EQ(explained.path, original.path);
  EXPECT_EQ(explained.reason, c.expected_reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryFailuresTest,
    ::testing::Values(
        ExplainCase{"InTheFailedDirectory", "t" S "d" S "e" S "x.txt",
                    "could not create directory 't" S "d" S "e" S
                    "': Permission denied"},
        // The pass asked for t/d/e only; t/d was to appear on the way.
        ExplainCase{"InAParentThatWasToAppearOnTheWay", "t" S "d" S "x.txt",
                    "could not create directory 't" S "d" S "e" S
                    "': Permission denied"},
        ExplainCase{"ExactRequestWins", "t" S "f" S "x.txt",
                    "could not create directory 't" S "f" S
                    "': a file is in the way"},
        ExplainCase{"ADirectoryThatWasMade", "t" S "ok" S "x.txt",
                    "No such file or directory"},
        ExplainCase{"ADirectoryNeverAskedFor", "t" S "other" S "x.txt",
                    "No such file or directory"},
        ExplainCase{"ANameThatOnlyStartsLikeIt", "t" S "de" S "x.txt",
                    "No such file or directory"},
        ExplainCase{"NoDirectoryAtAll", "x.txt", "No such file or directory"}),
    [](const ::testing::TestParamInfo<ExplainCase>& info) {
      return info.param.label;
    });

TEST(DirectoryFailuresTest, EmptyUntilAFailureIsRecorded) {
  DirectoryFailures failures;
  failures.Record("t" S "a" S, Status::Ok());
  EXPECT_TRUE(failures.empty());
  failures.Record("t" S "b" S, Error{"create directory", "t" S "b" S, "Read-only file system"});
  EXPECT_FALSE(failures.empty());
}

#undef S

}  // namespace
}  // namespace quarlex
