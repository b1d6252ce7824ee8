// What file_services.cc builds over the virtual calls, checked over
// services that answer from a table and keep every call: MakeDirectoryPath
// over MakeDirectory, FileExists over Inspect.
#include "platform/file_services.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testkit/strict_file_services.h"

namespace quarlex {
namespace {

using Kind = DirectoryOutcome::Kind;

// MakeDirectory answers from `answers` by path ('/' between components, as
// both systems take it); a path answered with kParentMissing once is made
// the next time, unless it is listed in `missing_again`.
class ScriptedDirectories : public testkit::StrictFileServices {
 public:
  std::map<std::string, Kind> answers;
  // Looked up before `answers`, so a path listed in both fails with this error and its scripted
  // kind is never reached.
  std::map<std::string, Error> failures;
  // A path listed here keeps answering kParentMissing on every call, so a caller that retried
  // without a limit would not end.
  std::set<std::string> missing_again;
  std::vector<std::string> calls;

  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override {
    // Recorded before any answer is chosen, so calls that fail are kept too, in order and with
    // repeats.
    calls.push_back(path);
    if (auto it = failures.find(path); it != failures.end()) return it->second;
    auto it = answers.find(path);
    // Unlisted paths are made at once; a case lists only the paths that answer otherwise.
    if (it == answers.end()) return DirectoryOutcome{Kind::kMade, {}};
    const Kind kind = it->second;
    // The flip does not look at whether the parent was made in between; only the expected `calls`
    // prove that order. With "a/b/c/" and "a/b/" both missing, each is asked twice, and "a/"
    // between them once.
    if (kind == Kind::kParentMissing && missing_again.count(path) == 0) {
      it->second = Kind::kMade;
    }
    // Only kParentMissing carries a reason. For kInTheWay it is empty, so the expected "a file is
    // in the way" has to come from MakeDirectoryPath itself.
    return DirectoryOutcome{kind, kind == Kind::kParentMissing ? "no parent here" : ""};
  }
};

struct PathCase {
  const char* what;
  std::string path;
  std::map<std::string, Kind> answers;
  std::map<std::string, Error> failures;
  std::set<std::string> missing_again;
  // The exact sequence expected, so an extra, absent or reordered call fails the case.
  std::vector<std::string> calls;
  std::optional<Error> error;  // nullopt: made
};

TEST(MakeDirectoryPathTest, MakesTheDirectoryAndWhereItsParentIsMissingTheParentFirst) {
  const PathCase cases[] = {
      {"there or made at once", "a/b/", {}, {}, {}, {"a/b/"}, std::nullopt},
      {"already there",
       "a/b/",
       {{"a/b/", Kind::kAlreadyThere}},
       {},
       {},
       {"a/b/"},
       std::nullopt},
      {"two levels missing",
       "a/b/c/",
       {{"a/b/c/", Kind::kParentMissing}, {"a/b/", Kind::kParentMissing}},
       {},
       {},
       {"a/b/c/", "a/b/", "a/", "a/b/", "a/b/c/"},
       std::nullopt},
      {"no separator before the missing parent",
       "a/b/",
       {{"a/b/", Kind::kParentMissing}, {"a/", Kind::kParentMissing}},
       {},
       {"a/"},
       {"a/b/", "a/"},
       Error{"create directory", "a/b/", "no parent here"}},
      {"the parent gone again once made",
       "a/b/",
       {{"a/b/", Kind::kParentMissing}},
       {},
       {"a/b/"},
       {"a/b/", "a/", "a/b/"},
       Error{"create directory", "a/b/", "no parent here"}},
      {"a file in the way of a parent",
       "a/f/g/",
       {{"a/f/g/", Kind::kParentMissing}, {"a/f/", Kind::kInTheWay}},
       {},
       {},
       {"a/f/g/", "a/f/"},
       Error{"create directory", "a/f/g/", "a file is in the way"}},
      {"a file in the way of the directory itself",
       "a/f/",
       {{"a/f/", Kind::kInTheWay}},
       {},
       {},
       {"a/f/"},
       Error{"create directory", "a/f/", "a file is in the way"}},
      // A failure names the path asked for and keeps the operation and the
      // reason the system gave.
      {"the system fails a parent",
       "a/b/c/",
       {{"a/b/c/", Kind::kParentMissing}},
       {{"a/b/", Error{"convert path", "a/b/", "not valid UTF-8"}}},
       {},
       {"a/b/c/", "a/b/"},
       Error{"convert path", "a/b/c/", "not valid UTF-8"}},
      {"an empty path asks nothing", "", {}, {}, {}, {}, std::nullopt},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, because MakeDirectory rewrites `answers` and adds to `calls`.
    ScriptedDirectories files;
    files.answers = c.answers;
    files.failures = c.failures;
    files.missing_again = c.missing_again;
    Status made = files.MakeDirectoryPath(c.path);
    // Compared before the outcome, so a wrong sequence is reported even when the result is wrong
    // as well.
    EXPECT_EQ(files.calls, c.calls);
    if (!c.error) {
      EXPECT_TRUE(made.ok()) << made.error().ToString();
      continue;
    }
    // Fatal, since the lines below read an error that a successful result does not have; it ends
    // the whole test, later cases included.
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().operation, c.error->operation);
    // The path is the one asked for even when a parent failed: "a/b/" fails in the table, "a/b/c/"
    // is expected here.
    EXPECT_EQ(made.error().path, c.error->path);
    EXPECT_EQ(made.error().reason, c.error->reason);
  }
}

// Inspect answers one finding, and keeps whether it was asked to follow.
class OneFinding : public testkit::StrictFileServices {
 public:
  // Starts as a successful answer that found nothing, which is distinct from an error.
  Result<std::optional<FileInfo>> found = std::optional<FileInfo>();
  std::vector<bool> followed;

  Result<std::optional<FileInfo>> Inspect(const std::string&,
                                          bool follow_links) override {
    followed.push_back(follow_links);
    return found;
  }
};

TEST(FileExistsTest, TrueOnlyForARegularFileFoundFollowingLinks) {
  using K = FileInfo::Kind;
  struct Case {
    const char* what;
    Result<std::optional<FileInfo>> found;
    // A Result rather than a bool, so that "cannot tell" is expected as an error and not as false.
    Result<bool> exists;
  } cases[] = {
      {"a regular file", std::optional(FileInfo{K::kRegular, {}, 3}), true},
      {"a directory", std::optional(FileInfo{K::kDirectory, {}, 0}), false},
      {"a FIFO or a device", std::optional(FileInfo{K::kOther, {}, 0}), false},
      {"nothing", std::optional<FileInfo>(), false},
      {"the system cannot tell", Error{"inspect", "p", "Permission denied"},
       Error{"inspect", "p", "Permission denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneFinding files;
    files.found = c.found;
    auto exists = FileExists(files, "p");
    // One element, true: exactly one Inspect, and it followed links.
    EXPECT_EQ(files.followed, std::vector<bool>{true});
    // Fatal, so that neither branch reads a value or an error that one of the two results lacks.
    ASSERT_EQ(exists.ok(), c.exists.ok());
    if (exists.ok()) {
      EXPECT_EQ(*exists, *c.exists);
    } else {
      EXPECT_EQ(exists.error().ToString(), c.exists.error().ToString());
    }
  }
}

}  // namespace
}  // namespace quarlex
