#include "unpack/directory_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "testkit/case_folding_file_services.h"
#include "unpack/entry_names.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

// ------------------------------------------------------ directory pass

// MakeDirectoryPaths's results, for a run that is not stopped.
std::vector<Status> Made(FileServices& files, std::string_view target,
                         std::span<const std::string> paths, int threads) {
  auto made = MakeDirectoryPaths(files, target, paths, threads);
  EXPECT_TRUE(made.ok()) << made.error().ToString();
  return made.ok() ? *made : std::vector<Status>{};
}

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
        DirectoryCase{
            "ParentAfterChild", {"t" S "a" S "b" S, "t" S "a" S}, {"t" S "a" S "b" S}},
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
        DirectoryCase{
            "BackslashIsPartOfAName", {"t/a\\", "t/a\\b/"}, {"t/a\\", "t/a\\b/"}}
#else
        ,
        DirectoryCase{"EitherSeparatorMakesAParent", {"t\\a/", "t/a\\b\\"}, {"t/a\\b\\"}}
#endif
        ),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.label; });

// Many threads make the directories as one does: the same results, in the
// paths' order, and the same tree, parents shared between paths included.
TEST(MakeDirectoryPathsTest, ThreadsGiveTheResultsOfOneThread) {
  auto run = [](int threads) {
    testkit::TempDir dir;
    const std::string root = dir.text();
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
      paths.push_back(root + "p" + std::to_string(i % 7) + "/c" + std::to_string(i) +
                      "/");
      // A name no file system takes fails the same way in any order.
      if (i % 50 == 0) {
        paths.push_back(root + "long/" + std::string(300, 'x') + std::to_string(i) + "/");
      }
    }
    auto files = NewDefaultFileServices();
    std::vector<std::string> shown;
    for (const Status& made : Made(*files, root, paths, threads)) {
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
      : CaseFoldingFileServices(inner),
        first_(std::move(first)),
        second_(std::move(second)) {}

  Status MakeDirectoryPath(const std::string& path) override {
    if (path == first_) {
      std::unique_lock<std::mutex> lock(mutex_);
      made_second_.wait_for(lock, std::chrono::milliseconds(300),
                            [&] { return second_made_; });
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
    for (const Status& made : Made(files, root, paths, threads)) {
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
      for (const Status& made : Made(files, root, paths, threads)) {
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

// Services that count the directories asked for, for a stop that comes
// after some of them.
class CountingFiles : public testkit::CaseFoldingFileServices {
 public:
  using CaseFoldingFileServices::CaseFoldingFileServices;
  Status MakeDirectoryPath(const std::string& path) override {
    calls.fetch_add(1);
    return CaseFoldingFileServices::MakeDirectoryPath(path);
  }
  std::atomic<int> calls{0};
};

// A stop asked for midway ends the pass there, on one thread and on many:
// the calls after it are not made, and the result says it stopped.
TEST(MakeDirectoryPathsTest, AStopEndsThePassWithinAFewCalls) {
  struct StopCase {
    int threads;
    int stop_after;  // calls made before the stop is asked for
  };
  for (const StopCase c :
       {StopCase{1, 0}, StopCase{1, 10}, StopCase{8, 0}, StopCase{8, 10}}) {
    testkit::TempDir dir;
    const std::string root = dir.text();
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; ++i) paths.push_back(root + "p" + std::to_string(i) + S);
    auto disk = NewDefaultFileServices();
    CountingFiles files(*disk);
    auto made = MakeDirectoryPaths(files, root, paths, c.threads,
                                   [&] { return files.calls.load() >= c.stop_after; });
    ASSERT_FALSE(made.ok()) << c.threads << " threads";
    EXPECT_EQ(made.error(), StoppedError());
    // Each thread may have asked once before it saw the others' calls.
    EXPECT_LE(files.calls.load(), c.stop_after + c.threads) << c.threads << " threads";
    EXPECT_GE(files.calls.load(), c.stop_after);
  }
}

struct SpellingCase {
  std::string label;
  std::vector<std::string> paths;
  bool twice;
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.label; }

class SpellOneDirectoryTwiceTest : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(SpellOneDirectoryTwiceTest, FindsTwoSpellingsOfOneFoldedDirectory) {
  const SpellingCase& c = GetParam();
  auto fold = [](std::string_view component) { return FoldedPathKey(component); };
  EXPECT_EQ(SpellOneDirectoryTwice(c.paths, 2, fold), c.twice);
  std::vector<std::string> reversed(c.paths.rbegin(), c.paths.rend());
  EXPECT_EQ(SpellOneDirectoryTwice(reversed, 2, fold), c.twice) << "reversed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpellOneDirectoryTwiceTest,
    ::testing::Values(
        SpellingCase{"Nothing", {}, false},
        SpellingCase{"OneSpellingEach",
                     {"t" S "a" S "x" S, "t" S "a" S "y" S, "t" S "b" S},
                     false},
        SpellingCase{"TopLevel", {"t" S "a" S "x" S, "t" S "A" S "y" S}, true},
        SpellingCase{"ALeafAgainstAParent", {"t" S "a" S, "t" S "A" S "b" S}, true},
        SpellingCase{"DeepInside",
                     {"t" S "q" S "r" S "s" S "x" S, "t" S "q" S "r" S "S" S "y" S},
                     true},
        // The target's own spelling is not the table's: it is skipped.
        SpellingCase{"TheTargetIsLeftOut", {"t" S "a" S, "T" S "b" S}, false},
        SpellingCase{"DotsAndEmptyComponentsNameNoDirectory",
                     {"t" S "a" S "." S "b" S, "t" S "a" S S "b" S "c" S},
                     false},
        // Another path lies between the two in table order and in sorted
        // order.
        SpellingCase{"WithOthersBetweenInSortedOrder",
                     {"t" S "k" S "a" S, "t" S "K" S "m" S, "t" S "k" S "z" S},
                     true},
        SpellingCase{"DifferentLengthsAreDifferentDirectories",
                     {"t" S "ab" S "x" S, "t" S "A" S "y" S},
                     false}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return info.param.label; });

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
                    "could not create directory 't" S "d" S "e" S "': Permission denied"},
        // The pass asked for t/d/e only; t/d was to appear on the way.
        ExplainCase{"InAParentThatWasToAppearOnTheWay", "t" S "d" S "x.txt",
                    "could not create directory 't" S "d" S "e" S "': Permission denied"},
        ExplainCase{"ExactRequestWins", "t" S "f" S "x.txt",
                    "could not create directory 't" S "f" S "': a file is in the way"},
        ExplainCase{"ADirectoryThatWasMade", "t" S "ok" S "x.txt",
                    "No such file or directory"},
        ExplainCase{"ADirectoryNeverAskedFor", "t" S "other" S "x.txt",
                    "No such file or directory"},
        ExplainCase{"ANameThatOnlyStartsLikeIt", "t" S "de" S "x.txt",
                    "No such file or directory"},
        ExplainCase{"NoDirectoryAtAll", "x.txt", "No such file or directory"}),
    [](const ::testing::TestParamInfo<ExplainCase>& info) { return info.param.label; });

TEST(DirectoryFailuresTest, EmptyUntilAFailureIsRecorded) {
  DirectoryFailures failures;
  failures.Record("t" S "a" S, Status::Ok());
  EXPECT_TRUE(failures.empty());
  failures.Record("t" S "b" S,
                  Error{"create directory", "t" S "b" S, "Read-only file system"});
  EXPECT_FALSE(failures.empty());
}

#undef S

}  // namespace
}  // namespace quarlex
