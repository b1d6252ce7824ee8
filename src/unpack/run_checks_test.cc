/*
 * Runs the merge check, the free-space check and the byte formatting on entry tables built in
 * memory, with a fake in place of the system's file services. The first two are table-driven: each
 * row holds the inputs and the expected outcome, and one parameterized body calls the check and
 * compares the result. For free space, a row fills the fake's fields before the call, and the fake
 * records which directory and paths it was asked about, so a test can also tell whether the cheap
 * first estimate was enough. Single tests after the tables cover failing queries, the target's
 * separator and a run with nothing to write.
 */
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
#include "testkit/strict_file_services.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

// The default size is above 0, so an entry made here counts as one with data unless a test changes
// it. The size is an int32_t, so a total beyond 2 GiB has to come from many entries, as in
// kShared.
ArchiveEntry File(std::string name, int32_t size = 10) {
  return testkit::TableFile(std::move(name), 0, 4, size);
}

// A directory entry takes part in the merge check although it holds no data. In the free-space
// check it counts only when its name is also passed among the directory names.
ArchiveEntry Dir(std::string name) { return testkit::TableDir(std::move(name)); }

// Clears only the compressed size and leaves the other at 10: one size of 0 is enough for the
// entry to count as having no data.
ArchiveEntry Empty(std::string name) {
  ArchiveEntry e = File(std::move(name));
  e.CompressedSize = 0;
  return e;
}

// ---------------------------------------------------------------- merges

struct MergeCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string label;
  std::vector<ArchiveEntry> entries;
  // Parallel to `entries`. The rows write these names out by hand, so no name conversion runs here
  // and a row can make any two entries meet.
  std::vector<std::string> system_names;
  NameRules rules;
  // Empty when the table passes; else texts the reason must hold.
  std::vector<std::string> reason_holds;
  // The system name both entries reach, expected as the error's path. It is not looked at when the
  // table passes.
  std::string path;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the parameter as raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class MergedNamesTest : public ::testing::TestWithParam<MergeCase> {};

// An empty `reason_holds` is what marks a row as passing, so a row that expects a failure must
// list at least one text, or the test would demand success.
TEST_P(MergedNamesTest, FailsOnlyWhenDistinctStoredNamesMeet) {
  const MergeCase& c = GetParam();
  const Status s = CheckMergedNames(c.entries, c.system_names, c.rules);
  if (c.reason_holds.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a status that is Ok.
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return;
  }
  // Has to be an ASSERT, which leaves the test here: the lines below read the error, and an Ok
  // status has none.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().path, c.path);
  for (const std::string& text : c.reason_holds) {
    // Looks for parts of the reason only, so the wording around them may change while the indexes
    // and stored names must stay.
    EXPECT_NE(s.error().reason.find(text), std::string::npos)
        << "'" << text << "' missing from: " << s.error().ToString();
  }
}

// In the first row an unrelated entry sits between the two that meet, so the reason must give
// table indexes (0 and 2), not a count of clashes. A hex escape in a literal takes in every hex
// digit that follows it. That is why each one here is followed by a character such as '.' or '[',
// or by another escape; a letter from a to f there would change the byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergedNamesTest,
    ::testing::Values(MergeCase{"EscapedByteMeetsLiteralEscape",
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
                                {Empty("x\x80.txt"), File("x%80.txt"),
                                 [] {
                                   // Its stored name differs from the others and its system name
                                   // is the same, so it would be reported as a merge if it were
                                   // counted.
                                   ArchiveEntry e = File("x\x81.txt");
                                   // Both sizes are still above 0, so the kind alone must keep
                                   // this entry out of the check.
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
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.label; });

// ----------------------------------------------------------- free space

// File services that know only free space and what Inspect finds; any
// other call fails the test.
class SpaceFileServices : public testkit::StrictFileServices {
 public:
  // Notes the directory before it fails, so a test can see what was asked even when the answer is
  // an error.
  Result<int64_t> FreeSpace(const std::string& directory) override {
    asked_directory = directory;
    if (free_space_error) return *free_space_error;
    return free;
  }
  // With `space` set, what the system's services report; otherwise the
  // default, built on FreeSpace.
  Result<DiskSpace> SpaceOn(const std::string& directory) override {
    // The inherited version reaches FreeSpace above, which notes the directory itself. This path
    // lets a test work with `free` and `free_space_error` alone.
    if (!space) return FileServices::SpaceOn(directory);
    asked_directory = directory;
    return *space;
  }
  // Ignores whether links are to be followed, although the check asks with false for files and
  // true for directories. A row therefore can't tell the two apart. The path is noted first, so a
  // failing call counts as an inspection too.
  Result<std::optional<FileInfo>> Inspect(const std::string& path, bool) override {
    inspected.push_back(path);
    if (inspect_error) return *inspect_error;
    // The match is on the exact text, with no folding and no change of separators. Keys must be
    // spelled as the check asks for them: files as in `paths`, directories as JoinEntryPath builds
    // them.
    auto it = existing.find(path);
    // Nothing at the path is a successful answer holding an empty optional. An Error would end the
    // whole check instead.
    if (it == existing.end()) return std::optional<FileInfo>();
    return std::optional<FileInfo>(it->second);
  }

  // Takes effect only while `space` is not set, and likewise `free_space_error`.
  int64_t free = 0;
  std::optional<DiskSpace> space;
  std::optional<Error> free_space_error;
  std::optional<Error> inspect_error;
  std::map<std::string, FileInfo> existing;
  std::string asked_directory;
  // In the order of the calls; empty means that the check settled the matter without looking at
  // what is already there.
  std::vector<std::string> inspected;
};

// The inode is what makes two paths one file. With 12000 bytes to write, 8000 free and one
// 3000-byte file under both paths, the blocks come back once: 12000 - 3000 = 9000, which is
// refused. Counted twice it would be 6000 and would fit.
FileInfo Regular(uint64_t inode, int64_t size) {
  return FileInfo{FileInfo::Kind::kRegular, {1, inode}, size};
}

// The size can stay 0 because the check reads sizes of regular files only. A directory that exists
// just lowers the number of new ones.
FileInfo Directory(uint64_t inode) {
  return FileInfo{FileInfo::Kind::kDirectory, {1, inode}, 0};
}

// What a file system reports: every user's bytes, all free bytes, block
// size, files it can still make, whether it may hold more.
DiskSpace Space(int64_t available, int64_t free, int64_t block = 0,
                std::optional<int64_t> files = std::nullopt, bool more = false) {
  // The default block size of 0 switches rounding off and makes new directories cost no bytes, so
  // rows without a block size compare plain byte sums. With 4096, a file of 5000 bytes counts as
  // 8192 in the estimate for every user.
  DiskSpace space;
  space.available = available;
  space.free = free;
  space.block_size = block;
  space.free_files = files;
  space.may_hold_more = more;
  return space;
}

// The three outcomes as the caller sees them: a result with an empty text, a result with a
// warning, and an error.
enum class Verdict { kFits, kWarns, kRefused };

struct SpaceCase {
  std::string label;
  // A refusal over bytes needs files above 4096 bytes, since smaller ones count as nothing there.
  // 6000 + 5001 = 11001 against 11000 free is refused, while 300 files of 100 bytes with 20000
  // free only bring a warning.
  std::vector<ArchiveEntry> entries;
  // Parallel to `entries`. An empty path marks an entry that is not written, and a repeated path
  // keeps the size of its last entry.
  std::vector<std::string> paths;
  DiskSpace space;
  // Handed to the fake as it is, so the keys follow the spelling its Inspect matches.
  std::map<std::string, FileInfo> existing;
  Verdict verdict;
  // Found in the refusal's reason, or in the warning.
  std::vector<std::string> reason_holds;
  bool inspects;  // whether what is already there had to be looked at
  // Relative names, unlike `paths`, which include the target. It comes last and has a default, so
  // rows about files alone can leave it out.
  std::vector<std::string> directories = {};
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.label; }

class FreeSpaceTest : public ::testing::TestWithParam<SpaceCase> {};

// One run goes through the check's stages in order: an estimate that ignores existing files, then
// the lookup of what is there, then the refusals by bytes and by file count, and last the choice
// between silence and a warning.
TEST_P(FreeSpaceTest, RefusesOnlyWhatCannotFitAndWarnsWhereItCannotTell) {
  const SpaceCase& c = GetParam();
  SpaceFileServices files;
  files.space = c.space;
  files.existing = c.existing;
  const Result<std::string> r =
      CheckFreeSpace(files, "t/", c.entries, c.paths, c.directories);
  // The check returns early only when the first estimate fits. A row expects no inspection in just
  // that case; a run that fits only thanks to replaced files or existing directories must have
  // looked.
  EXPECT_EQ(!files.inspected.empty(), c.inspects);
  // Asked in the host's separator; the error names the target as given.
#ifdef _WIN32
  EXPECT_EQ(files.asked_directory, "t\\");
#else
  EXPECT_EQ(files.asked_directory, "t/");
#endif
  std::string text;
  switch (c.verdict) {
    case Verdict::kFits:
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(*r, "");
      // Leaves before the texts are compared, so `reason_holds` has no effect in a row that fits.
      return;
    case Verdict::kWarns:
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      ASSERT_NE(*r, "");
      // These words are part of the warning's closing clause, which tells the user that the run
      // continues.
      EXPECT_NE(r->find("going on"), std::string::npos) << *r;
      text = *r;
      break;
    case Verdict::kRefused:
      // The message reads the warning out of the result, which is valid because it is built only
      // when the result is ok.
      ASSERT_FALSE(r.ok()) << "not refused; warning: " << *r;
      EXPECT_EQ(r.error().operation, "check free space");
      EXPECT_EQ(r.error().path, "t/");
      text = r.error().reason;
      break;
  }
  for (const std::string& part : c.reason_holds) {
    EXPECT_NE(text.find(part), std::string::npos)
        << "'" << part << "' missing from: " << text;
  }
}

// The shared name does no harm, because the free-space check tells files apart by target path. The
// sum is 32767 * 16777216 = 549739036672 bytes, just under 512 GiB, which one decimal shows as
// 512.0 GiB.
const std::vector<ArchiveEntry> kShared = [] {
  // 32767 entries of 16 MiB each, as one shared stream can claim.
  std::vector<ArchiveEntry> entries(32767, File("x", 16 << 20));
  return entries;
}();
// The paths must all differ: entries with equal paths count once, and the whole table would shrink
// to a single 16 MiB file.
const std::vector<std::string> kSharedPaths = [] {
  std::vector<std::string> paths;
  for (int i = 0; i < 32767; ++i) paths.push_back("t/" + std::to_string(i));
  return paths;
}();

// Names run from f0 upward and are distinct, so PathsOf gives each entry its own path and a row
// can name one of them, such as t/f0, as already there.
std::vector<ArchiveEntry> Files(int count, int32_t size) {
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(File("f" + std::to_string(i), size));
  return entries;
}
std::vector<std::string> PathsOf(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> paths;
  for (const ArchiveEntry& e : entries) paths.push_back("t/" + e.Name);
  return paths;
}
// Siblings without a common parent, so the number of directories to make equals `count`. 1000 of
// them at one 4096-byte block each come to 4096000 bytes, shown as 3.9 MiB.
std::vector<std::string> Directories(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("d" + std::to_string(i));
  return names;
}

// 64 bits wide for the DiskSpace figures. The same products also go to File, which takes an
// int32_t, so a file size written with it must stay below 2048 * kMiB.
constexpr int64_t kMiB = 1 << 20;

// Where the file system may hold more than it reports, the limit is 32 times the free bytes. With
// 1 GiB free that is 32 GiB, so half a tebibyte is refused; with 10 MiB free it is 320 MiB, so a
// 16 MiB file only brings a warning. Several rows come in pairs on either side of a limit, such as
// four directories with room for 3 and then for 4. Change both rows of a pair together.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceTest,
    ::testing::Values(
        SpaceCase{"FitsExactly",
                  {File("a", 6000), File("b", 4000)},
                  {"t/a", "t/b"},
                  Space(10000, 10000),
                  {},
                  Verdict::kFits,
                  {},
                  false},
        SpaceCase{"OneByteTooMuch",
                  {File("a", 6000), File("b", 5001)},
                  {"t/a", "t/b"},
                  Space(11000, 11000),
                  {},
                  Verdict::kRefused,
                  {"11001 bytes (10.7 KiB)", "11000 bytes (10.7 KiB)"},
                  true},
        SpaceCase{"SharedStreamClaimingHalfATebibyte",
                  kShared,
                  kSharedPaths,
                  Space(int64_t{1} << 30, int64_t{1} << 30),
                  {},
                  Verdict::kRefused,
                  {"549739036672 bytes (512.0 GiB)", "1073741824 bytes (1.0 GiB)"},
                  true},
        // No compression holds half a tebibyte in a gibibyte.
        SpaceCase{"SharedStreamOnAFileSystemThatMayHoldMore",
                  kShared,
                  kSharedPaths,
                  Space(int64_t{1} << 30, int64_t{1} << 30, 4096, std::nullopt, true),
                  {},
                  Verdict::kRefused,
                  {"512.0 GiB", "which no compression makes room for"},
                  true},
        // A path written twice takes the space of its last entry only.
        SpaceCase{"APathCountsOnceWithItsLastSize",
                  {File("a", 90000), File("b", 5000), File("a", 10000)},
                  {"t/a", "t/b", "t/a"},
                  Space(15000, 15000),
                  {},
                  Verdict::kFits,
                  {},
                  false},
        SpaceCase{"EntriesWithoutDataOrPathTakeNoSpace",
                  {Empty("a"), Dir("d"), File("n", 50000), File("b", 10000)},
                  {"t/a", "t/d", "", "t/b"},
                  Space(10000, 10000),
                  {},
                  Verdict::kFits,
                  {},
                  false},
        SpaceCase{"ReplacedFilesGiveTheirSpaceBack",
                  {File("a", 6000), File("b", 6000)},
                  {"t/a", "t/b"},
                  Space(10000, 10000),
                  {{"t/a", Regular(7, 3000)}},
                  Verdict::kFits,
                  {},
                  true},
        SpaceCase{"AndTheReasonSaysSo",
                  {File("a", 6000), File("b", 6000)},
                  {"t/a", "t/b"},
                  Space(8000, 8000),
                  {{"t/a", Regular(7, 3000)}},
                  Verdict::kRefused,
                  {"12000 bytes", "9000 bytes (8.8 KiB) beyond the 3000 bytes",
                   "8000 bytes (7.8 KiB)"},
                  true},
        // One file reached by two paths (a hard link) is freed once.
        SpaceCase{"OneFileUnderTwoPathsIsFreedOnce",
                  {File("a", 6000), File("b", 6000)},
                  {"t/a", "t/b"},
                  Space(8000, 8000),
                  {{"t/a", Regular(7, 3000)}, {"t/b", Regular(7, 3000)}},
                  Verdict::kRefused,
                  {},
                  true},
        // Only a regular file is replaced in a way that frees its blocks
        // for sure; a directory or a link at the path frees nothing.
        SpaceCase{"OnlyRegularFilesCount",
                  {File("a", 6000), File("b", 6000)},
                  {"t/a", "t/b"},
                  Space(10000, 10000),
                  {{"t/a", FileInfo{FileInfo::Kind::kDirectory, {1, 8}, 0}},
                   {"t/b", FileInfo{FileInfo::Kind::kOther, {1, 9}, 0}}},
                  Verdict::kRefused,
                  {},
                  true},
        // Blocks reserved for the administrator may be this process's: a
        // 16 MiB file where every user has 9.9 MiB and root has 30 MiB.
        SpaceCase{"ReservedBlocksMayBeThisProcesss",
                  {File("big", 16 * kMiB)},
                  {"t/big"},
                  Space(9 * kMiB + 900 * 1024, 30 * kMiB, 4096),
                  {},
                  Verdict::kWarns,
                  {"16.0 MiB", "9.9 MiB are free to every user",
                   "30.0 MiB with the blocks reserved for the administrator"},
                  true},
        SpaceCase{"BeyondTheReservedBlocksNothingFits",
                  {File("big", 31 * kMiB)},
                  {"t/big"},
                  Space(9 * kMiB, 30 * kMiB, 4096),
                  {},
                  Verdict::kRefused,
                  {"31.0 MiB", "31457280 bytes (30.0 MiB) are free"},
                  true},
        // A compressing file system may hold more than it has free.
        SpaceCase{"AFileSystemThatMayHoldMore",
                  {File("big", 16 * kMiB)},
                  {"t/big"},
                  Space(10 * kMiB, 10 * kMiB, 4096, std::nullopt, true),
                  {},
                  Verdict::kWarns,
                  {"may hold more than it reports"},
                  true},
        // Small files may take no block of their own (kept in the inode).
        SpaceCase{"SmallFilesMayTakeNoBlocks",
                  Files(300, 100),
                  PathsOf(Files(300, 100)),
                  Space(20000, 20000, 4096, 100000),
                  {},
                  Verdict::kWarns,
                  {"1.2 MiB"},
                  true},
        // Files take whole blocks: 10 files of 5000 bytes take 80 KiB.
        SpaceCase{"WholeBlocksAreCountedForTheWarning",
                  Files(10, 5000),
                  PathsOf(Files(10, 5000)),
                  Space(60000, 60000, 4096),
                  {},
                  Verdict::kWarns,
                  {"80.0 KiB"},
                  true},
        SpaceCase{"AndFitSilentlyWhenThereIsRoom",
                  Files(10, 5000),
                  PathsOf(Files(10, 5000)),
                  Space(81920, 81920, 4096),
                  {},
                  Verdict::kFits,
                  {},
                  false},
        // Every new file and directory takes one of the files the file
        // system can still make.
        SpaceCase{"NewFilesNeedFilesTheFileSystemCanMake",
                  Files(10, 5000),
                  PathsOf(Files(10, 5000)),
                  Space(kMiB, kMiB, 4096, 9),
                  {},
                  Verdict::kRefused,
                  {"makes 10 files and 0 directories", "can make only 9 more"},
                  true},
        SpaceCase{"ReplacedFilesNeedNone",
                  Files(10, 5000),
                  PathsOf(Files(10, 5000)),
                  Space(kMiB, kMiB, 4096, 9),
                  {{"t/f0", Regular(3, 5000)}},
                  Verdict::kFits,
                  {},
                  true},
        SpaceCase{"DirectoriesNeedFilesTheFileSystemCanMake",
                  {},
                  {},
                  Space(kMiB, kMiB, 4096, 50),
                  {},
                  Verdict::kRefused,
                  {"makes 0 files and 100 directories", "can make only 50 more"},
                  true,
                  Directories(100)},
        // Each directory once, parents included, spellings a folding file
        // system takes as one once: a, a\b, a\b\c, a\x.
        SpaceCase{"DirectoriesAndTheirParentsCountOnce",
                  {},
                  {},
                  Space(kMiB, kMiB, 4096, 3),
                  {},
                  Verdict::kRefused,
                  {"makes 0 files and 4 directories"},
                  true,
                  {"a\\b\\c", "a\\b", "A/x", ".\\a\\\\x\\"}},
        SpaceCase{"AndFitWhenTheyDo",
                  {},
                  {},
                  Space(kMiB, kMiB, 4096, 4),
                  {},
                  Verdict::kFits,
                  {},
                  false,
                  {"a\\b\\c", "a\\b", "A/x", ".\\a\\\\x\\"}},
        SpaceCase{"DirectoriesAlreadyThereCostNothing",
                  {},
                  {},
                  Space(kMiB, kMiB, 4096, 2),
                  {{JoinEntryPath("t/", "a"), Directory(1)},
                   {JoinEntryPath("t/", "a\\b"), Directory(2)}},
                  Verdict::kFits,
                  {},
                  true,
                  {"a\\b\\c", "a\\b", "a\\x"}},
        // A directory may take no block either, but one each is likely.
        SpaceCase{"DirectoriesTakeBlocksForTheWarning",
                  {},
                  {},
                  Space(kMiB, kMiB, 4096, 100000),
                  {},
                  Verdict::kWarns,
                  {"3.9 MiB with 1000 new directories"},
                  true,
                  Directories(1000)}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return info.param.label; });

// Both kinds of failure must come back unchanged, so whole Error values are compared, not just
// parts of the text.
TEST(FreeSpaceErrorsTest, AQueryTheSystemCannotAnswerIsTheFailure) {
  SpaceFileServices files;
  files.free_space_error = Error{"query free space", "t/", "Input/output error"};
  const std::vector<ArchiveEntry> entries = {File("a", 10)};
  const std::vector<std::string> paths = {"t/a"};
  const Result<std::string> s = CheckFreeSpace(files, "t/", entries, paths);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), *files.free_space_error);

  // With this error still set, the second call would fail at the space query and not get as far as
  // Inspect.
  files.free_space_error.reset();
  // Fewer than the 10 bytes to write, so the first estimate does not fit and the check has to
  // inspect t/a.
  files.free = 5;
  files.inspect_error = Error{"inspect", "t/a", "Permission denied"};
  const Result<std::string> t = CheckFreeSpace(files, "t/", entries, paths);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), *files.inspect_error);
}

// On POSIX a typed target may end in the directory marker '\'.
TEST(FreeSpaceErrorsTest, TheTargetIsAskedForInTheHostsSeparator) {
  SpaceFileServices files;
  files.free = 100;
  const std::vector<ArchiveEntry> entries = {File("a", 10)};
  const std::vector<std::string> paths = {"t/a"};
  // Only success is asked for here, and a warning would count as success too. The point is the
  // directory that the fake noted.
  ASSERT_TRUE(CheckFreeSpace(files, "t\\", entries, paths).ok());
#ifdef _WIN32
  EXPECT_EQ(files.asked_directory, "t\\");
#else
  EXPECT_EQ(files.asked_directory, "t/");
#endif
}

// The error is a tripwire: any query for free space would turn the result into a failure. Both
// entries have paths, so it is the lack of data that leaves nothing to count, and no directory
// names are passed.
TEST(FreeSpaceErrorsTest, NothingToWriteAsksNothing) {
  SpaceFileServices files;
  files.free_space_error = Error{"query free space", "t/", "not supported"};
  const std::vector<ArchiveEntry> entries = {Dir("d"), Empty("e")};
  const std::vector<std::string> paths = {"t/d/", "t/e"};
  EXPECT_TRUE(CheckFreeSpace(files, "t/", entries, paths).ok());
}

TEST(HumanBytesTest, PicksTheLargestUnitBelow1024) {
  EXPECT_EQ(HumanBytes(0), "0 bytes");
  // The last value printed as a plain count; from 1024 on, the text has one decimal and a binary
  // unit.
  EXPECT_EQ(HumanBytes(1023), "1023 bytes");
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1536 * 1024), "1.5 MiB");
  // The braces make the operand 64 bits wide before the shift; a plain int would overflow.
  EXPECT_EQ(HumanBytes(int64_t{512} << 30), "512.0 GiB");
  EXPECT_EQ(HumanBytes(int64_t{3} << 40), "3.0 TiB");
  // TiB is the last unit, so the division stops there and the number may pass 1024.
  EXPECT_EQ(HumanBytes(int64_t{4096} << 40), "4096.0 TiB");
}

}  // namespace
}  // namespace quarlex
