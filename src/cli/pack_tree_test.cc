/*
 * Builds small directory trees in temporary directories, runs the pack planner on them and
 * compares the plan with tables written out by hand. The trees pass through PlanTree, and one goes
 * through the whole pack command, whose archive is then read back and decompressed. The limit
 * checks need no disk: they get plans put together in memory, since they look at names and sizes
 * alone. Exclusion patterns are checked last, as pairs of pattern and name. Parts that need
 * symbolic links, FIFOs or backslashes in file names are compiled only where the host is not
 * Windows.
 */
#include "cli/pack_tree.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "cli/pack_command.h"
#include "cli/patterns.h"
#include "io/memory_file.h"
#include "platform/paths.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::ReadBytes;
using testkit::TempDir;
using testkit::WriteBytes;

// Only the code page is set, so there are no exclusions, no archive to leave out and an empty
// keep_going. The tests that expect a full walk with these options also show that an empty
// keep_going does not stop it.
PackTreeOptions Cp949() {
  PackTreeOptions options;
  options.code_page = "CP949";
  return options;
}

// Keeps the order and drops the reasons, so a comparison does not depend on their wording.
std::vector<std::string> ShownOf(const std::vector<PackOmission>& list) {
  std::vector<std::string> shown;
  for (const PackOmission& o : list) shown.push_back(o.shown);
  return shown;
}

// Directories and files made in no order, one of them named outside ASCII.
void MakeUnorderedTree(const fs::path& root) {
  // Parents are made before the files, because creating a file does not create its directory.
  fs::create_directories(root / "b" / "inner");
  fs::create_directories(root / "a");
  WriteBytes(root / "b" / "inner" / "z.txt", "z");
  WriteBytes(root / "b" / "file.bin", "bin");
  WriteBytes(root / "top.txt", "top");
  // U+D55C is ED 95 9C in UTF-8 and C7 D1 in CP949, so a plan that mixes up `shown` and `name`
  // cannot pass. Both forms start above ASCII, which puts this directory last.
  fs::create_directories(root / fs::path(u8"\uD55C"));
}

TEST(PlanTreeTest, DirectoriesComeBeforeWhatTheyHoldInNameOrder) {
  TempDir dir;
  MakeUnorderedTree(dir.path());
  // Only the extraction log at the top is left out.
  WriteBytes(dir.path() / "b" / "FS.log", "kept");

  // The log in "b" must stay an entry: only one at the top of the tree is left out.
  auto plan = PlanTree(PathText(dir.path()), Cp949());
  ASSERT_TRUE(plan.ok()) << plan.error().ToString();
  struct Expected {
    std::string name;
    std::string shown;
    bool directory;
    int64_t size;
  };
  // Byte order puts "FS.log" before "file.bin", as 'F' is 0x46 and 'f' is 0x66. An order that
  // ignored case would swap them.
  const std::vector<Expected> expected = {{"a", "a", true, 0},
                                          {"b", "b", true, 0},
                                          {"b\\FS.log", "b/FS.log", false, 4},
                                          {"b\\file.bin", "b/file.bin", false, 3},
                                          {"b\\inner", "b/inner", true, 0},
                                          {"b\\inner\\z.txt", "b/inner/z.txt", false, 1},
                                          {"top.txt", "top.txt", false, 3},
                                          {"\xC7\xD1", "\xED\x95\x9C", true, 0}};
  // Has to stop the test on a difference, because the loop indexes both lists by the same i.
  ASSERT_EQ(plan->items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan->items[i].name, expected[i].name) << i;
    EXPECT_EQ(plan->items[i].shown, expected[i].shown) << i;
    EXPECT_EQ(plan->items[i].directory, expected[i].directory) << i;
    EXPECT_EQ(plan->items[i].size, expected[i].size) << i;
  }
  // 4 for the log, 3 for file.bin, 1 for z.txt and 3 for top.txt; directories add nothing.
  EXPECT_EQ(plan->file_bytes, 11);
  EXPECT_TRUE(plan->skipped.empty());
  EXPECT_TRUE(plan->refused.empty());
}

TEST(PlanTreeTest, LeavesOutTheLogTheArchiveAndSpecialFilesAndSaysWhy) {
  TempDir dir;
  // The odd mix of case shows that the log is recognized whatever the case of its letters.
  WriteBytes(dir.path() / "fs.LOG", "an extraction log");
  WriteBytes(dir.path() / "out.grf", "the archive being written");
  WriteBytes(dir.path() / "kept.txt", "kept");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"fs.LOG", "extraction log"}, {"out.grf", "archive being written"}};
#ifndef _WIN32
  fs::create_symlink(dir.path() / "kept.txt", dir.path() / "link.txt");
  // Points back at the root, so a walk that followed it would enter the same tree again and again.
  fs::create_directory_symlink(dir.path(), dir.path() / "loop");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  expected.push_back({"link.txt", "symbolic link"});
  expected.push_back({"loop", "symbolic link"});
  expected.push_back({"pipe", "FIFO"});
#endif
  PackTreeOptions options = Cp949();
  // The path is given in full, while the plan reports the file relative to the root, as "out.grf".
  options.archive = PathText(dir.path() / "out.grf");
  auto plan = PlanTree(PathText(dir.path()), options);
  ASSERT_TRUE(plan.ok()) << plan.error().ToString();
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items[0].name, "kept.txt");
  EXPECT_TRUE(plan->refused.empty());
  ASSERT_EQ(plan->skipped.size(), expected.size());
  // Looks each name up instead of comparing by position, so the order of `skipped` is left open.
  // As the counts are equal and the expected names differ, finding them all also rules out extra
  // omissions.
  for (const auto& [shown, reason] : expected) {
    bool found = false;
    for (const PackOmission& o : plan->skipped) {
      if (o.shown != shown) continue;
      found = true;
      EXPECT_NE(o.reason.find(reason), std::string::npos) << o.reason;
    }
    EXPECT_TRUE(found) << shown;
  }
}

#ifndef _WIN32
// Names that cannot become entries are all reported, with the reason, and
// nothing under a refused directory is walked.
TEST(PlanTreeTest, RefusesNamesUnpackingWouldSplitOrCannotConvert) {
  TempDir dir;
  // One file name on this host, not a path: the backslashes are ordinary characters here, but
  // separate components in an archive.
  WriteBytes(dir.path() / "a\\..\\b", "climbs out when unpacked");
  WriteBytes(dir.path() / fs::path(u8"\U0001F600.txt"), "no CP949 form");
  fs::create_directories(dir.path() / "deep");
  // The limit applies to the whole stored name: "deep\" is 5 bytes, and 5 + 252 = 257 is over 255.
  // The last component alone would fit.
  WriteBytes(dir.path() / "deep" / std::string(252, 'n'), "name too long");
  // "inner" has a harmless name of its own, so it would turn up among the items if the refused
  // directory were walked.
  fs::create_directories(dir.path() / "dir\\x" / "inner");
  WriteBytes(dir.path() / "fine.txt", "fine");

  auto plan = PlanTree(PathText(dir.path()), Cp949());
  ASSERT_TRUE(plan.ok()) << plan.error().ToString();
  struct Expected {
    std::string shown;
    std::string reason_part;
  };
  // Listed in walk order, which the loop below relies on: "deep" sorts before "dir\x" because 'e'
  // is less than 'i', and the name that begins with F0 comes last.
  const std::vector<Expected> expected = {
      {"a\\..\\b", "holds '\\'"},
      {"deep/" + std::string(252, 'n'), "longer than the 255"},
      {"dir\\x", "holds '\\'"},
      {"\xF0\x9F\x98\x80.txt", "--codepage"},
  };
  ASSERT_EQ(plan->refused.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan->refused[i].shown, expected[i].shown) << i;
    EXPECT_NE(plan->refused[i].reason.find(expected[i].reason_part), std::string::npos)
        << plan->refused[i].reason;
  }
  std::vector<std::string> names;
  for (const PackItem& item : plan->items) names.push_back(item.name);
  // "deep" stays an item although the file in it was refused; a refusal does not reach up to the
  // parent.
  EXPECT_EQ(names, (std::vector<std::string>{"deep", "fine.txt"}));
}
#endif

TEST(PlanTreeTest, ExcludedDirectoriesAreNotWalked) {
  TempDir dir;
  fs::create_directories(dir.path() / "src" / "tmp");
  fs::create_directories(dir.path() / "tmp");
  WriteBytes(dir.path() / "src" / "tmp" / "x.txt", "x");
  WriteBytes(dir.path() / "src" / "main.bak", "old");
  WriteBytes(dir.path() / "src" / "main.c", "c");
  WriteBytes(dir.path() / "tmp" / "y.txt", "y");
  PackTreeOptions options = Cp949();
  // The first pattern matches at any depth. The second is anchored by its separator, so it takes
  // the top "tmp" and leaves "src/tmp" in.
  options.excludes = {"*.bak", "/tmp"};
  auto plan = PlanTree(PathText(dir.path()), options);
  ASSERT_TRUE(plan.ok()) << plan.error().ToString();
  std::vector<std::string> shown;
  for (const PackItem& item : plan->items) shown.push_back(item.shown);
  EXPECT_EQ(shown,
            (std::vector<std::string>{"src", "src/main.c", "src/tmp", "src/tmp/x.txt"}));
  // "tmp" stands for all it holds: "tmp/y.txt" is not listed separately.
  EXPECT_EQ(plan->excluded, (std::vector<std::string>{"src/main.bak", "tmp"}));
}

TEST(PlanTreeTest, FailsForAnUnknownCodePageOrAMissingRoot) {
  TempDir dir;
  // Used with a root that exists, so that only the code page can be the cause of the failure.
  PackTreeOptions unknown;
  unknown.code_page = "NO-SUCH-CODE-PAGE";
  EXPECT_FALSE(PlanTree(PathText(dir.path()), unknown).ok());
  EXPECT_FALSE(PlanTree(PathText(dir.path() / "missing"), Cp949()).ok());
}

TEST(PlanTreeTest, AStopRequestEndsTheWalk) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  for (const char* name : {"a/1", "a/b/2", "a/b/3", "c"})
    WriteBytes(dir.path() / name, "x");
  // The tree has six entries and the walk asks before each, so even 5 permissions run out before
  // it ends. The values stop it at the very first question and at several later points.
  for (int allowed : {0, 1, 3, 5}) {
    SCOPED_TRACE(allowed);
    PackTreeOptions options = Cp949();
    int asked = 0;
    // Says yes `allowed` times and no from then on. With 3, the calls that find `asked` at 0, 1
    // and 2 pass, and the fourth is refused, leaving `asked` at 4.
    options.keep_going = [&] { return asked++ < allowed; };
    auto plan = PlanTree(PathText(dir.path()), options);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().reason, "interrupted");
    EXPECT_EQ(asked, allowed + 1);  // not asked again once told to stop
  }
  PackTreeOptions options = Cp949();
  options.keep_going = [] { return true; };
  auto plan = PlanTree(PathText(dir.path()), options);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->items.size(), 6u);
}

// The archive's entries in table order: every directory before what it
// holds, siblings in name order, names in the code page; links and the
// archive itself left out.
TEST(PackCommandTest, StoresTheTreeInTableOrderWithoutLinksOrTheArchive) {
  TempDir dir;
  MakeUnorderedTree(dir.path());
  // Present before the command runs, so the walk comes across the very file that the command is to
  // replace.
  WriteBytes(dir.path() / "out.grf", "the archive being written");
  std::error_code no_links;  // left out where the system has none
  fs::create_symlink(dir.path() / "top.txt", dir.path() / "link.txt", no_links);

  PackCommandOptions options;
  options.tree = PathText(dir.path());
  options.archive = PathText(dir.path() / "out.grf");
  options.code_page = "CP949";
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status;
  {
    // The inner block ends the console's life before the streams it writes to are closed.
    Console console(
        {.out = fileno(out), .err = err, .out_is_terminal = false, .live = false});
    status = RunPackCommand(options, *NewDefaultFileServices(), console);
  }
  std::fclose(out);
  std::fclose(err);
  ASSERT_EQ(status, 0);
  const std::string bytes = ReadBytes(dir.path() / "out.grf");
  MemoryReadableFile file(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto entries = ReadArchiveDirectory(file, nullptr, nullptr);
  ASSERT_TRUE(entries.ok()) << entries.error().ToString();
  struct Expected {
    std::string name;
    uint8_t kind;
    std::string data;
  };
  // Kind is 2 for the directories and 1 for the files. Neither "out.grf" nor "link.txt" appears.
  const std::vector<Expected> expected = {{"a", 2, ""},
                                          {"b", 2, ""},
                                          {"b\\file.bin", 1, "bin"},
                                          {"b\\inner", 2, ""},
                                          {"b\\inner\\z.txt", 1, "z"},
                                          {"top.txt", 1, "top"},
                                          {"\xC7\xD1", 2, ""}};
  ASSERT_EQ(entries->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ArchiveEntry& e = (*entries)[i];
    EXPECT_EQ(e.Name, expected[i].name) << i;
    EXPECT_EQ(e.Kind, expected[i].kind) << i;
    // The buffers take their sizes from the entry, so the read below fetches exactly its stored
    // bytes.
    std::vector<uint8_t> in(e.CompressedSize), data(e.Size);
    ASSERT_TRUE(file.ReadAt(e.Offset, in).ok()) << i;
    // Directories have no content, so there is nothing to decode and `data` stays empty, as the
    // table expects.
    if (e.Size > 0) {
      ASSERT_TRUE(DecompressEntry(in, data).ok()) << i;
    }
    EXPECT_EQ(std::string(data.begin(), data.end()), expected[i].data) << i;
  }
}

// `shown` is assigned first and `name` is copied from it, so the two are equal. `path` stays
// empty, as nothing is opened.
PackItem File(std::string name, int64_t size) {
  PackItem item;
  item.name = item.shown = std::move(name);
  item.size = size;
  return item;
}

PackItem Directory(std::string name) {
  PackItem item;
  item.name = item.shown = std::move(name);
  item.directory = true;
  return item;
}

// `file_bytes` stays 0, so a refusal can only come from the sizes of the items themselves.
PackPlan PlanOf(std::vector<PackItem> items) {
  PackPlan plan;
  plan.items = std::move(items);
  return plan;
}

// Eight files of `size` bytes, the first named "fffffff", the others "f".
PackPlan EightFiles(int64_t size) {
  // Seven entries share the name "f", which does no harm here: the limit check is not expected to
  // look for duplicates.
  std::vector<PackItem> items(8, File("f", size));
  items[0].name = items[0].shown = "fffffff";
  return PlanOf(std::move(items));
}

TEST(CheckPlanLimitsTest, RefusesFromNamesAndSizesAlone) {
  // Shifted as a 64-bit value, since 2 GiB is one more than a 32-bit int can hold.
  const int64_t two_gib = int64_t{1} << 31;
  struct Case {
    const char* what;
    PackPlan plan;
    std::vector<std::string> refused;  // shown names, "." for the whole
  };
  // With EightFiles: 1 leading byte + 9 footer + 8 records of 15 + the
  // names' 14 bytes = 144, so files of 2 GiB - 144 bytes, at best 1/8 of
  // that each, make exactly 2 GiB.
  const std::vector<Case> cases = {
      {"a file of 2 GiB", PlanOf({File("f", two_gib)}), {"f"}},
      {"the largest file an entry holds", PlanOf({File("f", INT32_MAX)}), {}},
      {"32768 entries", PlanOf(std::vector<PackItem>(32768, Directory("d"))), {"."}},
      {"32767 entries", PlanOf(std::vector<PackItem>(32767, Directory("d"))), {}},
      {"files whose smallest encoding reaches 2 GiB", EightFiles(two_gib - 144), {"."}},
      {"each file one encoded byte smaller", EightFiles(two_gib - 144 - 8), {}},
  };
  // The cases come in pairs on either side of a limit. In the last one each file is 8 bytes
  // smaller, which saves one encoded byte per file, so the total is 2 GiB - 8 and the plan may
  // fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShownOf(CheckPlanLimits(c.plan)), c.refused);
  }
}

// An eighth of the size, rounded up: 136 bytes fill one full group of 17 encoded bytes, and the
// 137th needs another byte.
TEST(SmallestEncodingTest, EightBytesPerByteAtBest) {
  EXPECT_EQ(SmallestEncoding(0), 0);
  EXPECT_EQ(SmallestEncoding(1), 1);
  EXPECT_EQ(SmallestEncoding(136), 17);
  EXPECT_EQ(SmallestEncoding(137), 18);
}

TEST(MatchesExclusionTest, AnyEndingAtAComponentUnlessAnchored) {
  struct Case {
    const char* pattern;
    const char* shown;
    bool matches;
  };
  const Case cases[] = {
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "a/b/x.tmp", true},
      {"b/*.tmp", "a/b/x.tmp", true},
      {"b/*.tmp", "a/cb/x.tmp", false},
      {"/b/*.tmp", "a/b/x.tmp", false},
      {"/a/b/*.tmp", "a/b/x.tmp", true},
      {"tmp/", "a/tmp", true},
      {"tmp", "a/tmpx", false},
      {"a", "a/b", true},  // and so are the files of a directory
      {"lua/*.bin", "lua/x.bin", true},
      {"lua/*.bin", "data/lua/x.bin", true},
      {"lua/*.bin", "data/lua/sub/x.bin", true},  // '*' takes separators
      {"lua/*.bin", "data/xlua/x.bin", false},
      {"/lua/*.bin", "data/lua/x.bin", false},
      {"\\lua\\*.bin", "lua/x.bin", true},  // a '\' separates as '/' does
      {"[*].tmp", "*.tmp", true},
      {"[*].tmp", "a.tmp", false},
      {"[\xEB\xB0\xB0]\xEA\xB2\xBD", "data/\xEB\xB0\xB0\xEA\xB2\xBD/a.bmp", true},
  };
  // Case folding is off throughout. The last pattern holds a three-byte character in its set, so
  // it matches only if sets work on characters, not on bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesExclusion(c.pattern, c.shown, false), c.matches)
        << c.pattern << " ~ " << c.shown;
  }
}

}  // namespace
}  // namespace quarlex
