/*
 * Checks the planner on small made-up tables: entries go in, and the jobs, their waits and the
 * batches that come out are compared with values written by hand. Directory identities are
 * supplied as a map instead of being read from a disk, so links and directories numbered anew
 * under each spelling can be acted out on any host. DirectoriesToInspect is checked as the step
 * that names the directories, whose spelling is the key of that map. The longer tests run through
 * rows whose text names the failing one.
 */
#include "unpack/file_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host_paths.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

// Joined paths use the host's separator although the tables use backslashes and the target ends in
// a slash, so expected paths must be spelled with it.
const std::string kSep(1, kHostSeparator);

// The defaults give an entry with data, so it becomes a job, and offset 0 lets all such files
// share one read.
ArchiveEntry File(std::string name, int32_t offset = 0, int32_t compressed = 10,
                  int32_t size = 20) {
  return testkit::TableFile(std::move(name), offset, compressed, size);
}

ArchiveEntry Dir(std::string name) { return testkit::TableDir(std::move(name)); }

std::vector<std::string> NamesOf(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  return names;
}

FilePlan Plan(const std::vector<ArchiveEntry>& entries,
              const DirectoryIdentities& directories = {},
              const EntrySelector& select = nullptr, BatchLimits limits = {}) {
  // PlanFileJobs takes the names as a span, so they need a variable that lives through the call.
  // The plan owns its strings and may outlive them.
  const auto names = NamesOf(entries);
  return PlanFileJobs(entries, names, "t/", select, directories, limits);
}

TEST(PlanFileJobsTest, OneJobPerSelectedFileEntryWithData) {
  const std::vector<ArchiveEntry> entries = {Dir("data"),
                                             File("data\\a"),
                                             File("data\\empty", 0, 0, 0),
                                             File("data\\nosize", 0, 5, 0),
                                             File("data\\b"),
                                             File("skip\\c")};
  // Entries 2 and 3 have size 0 and so no data, although entry 3 has 5 compressed bytes; entry 5
  // falls to the selector. Entries 1 and 4 are left and become jobs 0 and 1.
  const FilePlan plan = Plan(
      entries, {}, [](std::string_view name) { return name.substr(0, 4) != "skip"; });
  ASSERT_EQ(plan.jobs.size(), 2u);
  EXPECT_EQ(plan.jobs[0].entry, 1u);
  EXPECT_EQ(plan.jobs[0].path, "t" + kSep + "data" + kSep + "a");
  EXPECT_EQ(plan.jobs[1].entry, 4u);
  EXPECT_EQ(plan.job_of_entry,
            (std::vector<size_t>{kNoJob, 0, kNoJob, kNoJob, 1, kNoJob}));
}

// Which pairs of jobs the plan orders. `directories` maps directory
// spellings to identities; missing ones do not exist.
TEST(PlanFileJobsTest, OrdersExactlyTheJobsThatMayReachOneFile) {
  // Map keys have to be spelled as the planner cuts them from the joined path, trailing separator
  // included; without it the lookup would fail and the directory would count as missing.
  const std::string dir = "t" + kSep + "data" + kSep;
  const std::string upper = "t" + kSep + "DATA" + kSep;
  const std::string link = "t" + kSep + "Data" + kSep;
  const std::string other = "t" + kSep + "other" + kSep;
  struct Case {
    const char* what;
    // ASCII names over 256 bytes do not fit the buffer in HashFoldedBase, so the rows with 300
    // letters cover its route through FoldedPathKey.
    std::string first, second;
    DirectoryIdentities directories;
    bool ordered;
  };
  // Two rows traced. With identities {1, 10} and {1, 11} the identity keys of the two directories
  // differ, but their folded spellings give one key, so the jobs are ordered. The jamo U+1100 and
  // U+1161 compose to 0xAC00 + (0 * 21 + 0) * 28 = U+AC00, the precomposed syllable of the other
  // name; a final U+11A8 adds 1 and gives U+AC01, while U+B098 stays apart.
  const Case cases[] = {
      {"one spelling twice", "data\\f", "data\\f", {{dir, {1, 10}}}, true},
      {"separators and dots",
       "data\\f",
       "data/./f",
       {{dir, {1, 10}}, {dir + "." + kSep, {1, 10}}},
       true},
      {"base names differing in case", "data\\f", "data\\F", {{dir, {1, 10}}}, true},
      {"two spellings, one directory",
       "data\\f",
       "DATA\\f",
       {{dir, {1, 10}}, {upper, {1, 10}}},
       true},
      {"a link to the directory",
       "data\\f",
       "Data\\f",
       {{dir, {1, 10}}, {link, {1, 10}}},
       true},
      // A file system may number one directory anew under each spelling.
      {"spellings alike, identities apart",
       "data\\f",
       "DATA\\f",
       {{dir, {1, 10}}, {upper, {1, 11}}},
       true},
      {"same inode, other device",
       "data\\f",
       "other\\f",
       {{dir, {1, 10}}, {other, {2, 10}}},
       false},
      {"missing directories spelled alike", "data\\f", "DATA\\f", {}, true},
      {"missing directories spelled apart", "data\\f", "other\\f", {}, false},
      {"other names", "data\\f", "data\\g", {{dir, {1, 10}}}, false},
      {"name and a longer one", "data\\f", "data\\f.txt", {{dir, {1, 10}}}, false},
      // Case-folding file systems fold far beyond ASCII; letters outside it
      // are ordered as if any two might be one, but scripts without case
      // (Hangul, CJK) stay apart.
      {"Cyrillic letters differing in case",
       "data\\\xD0\xB6",
       "data\\\xD0\x96",
       {{dir, {1, 10}}},
       true},
      {"full-width letters differing in case",
       "data\\\xEF\xBD\x81.txt",
       "data\\\xEF\xBC\xA1.txt",
       {{dir, {1, 10}}},
       true},
      {"Greek directories differing in case", "\xCE\xB1\\f", "\xCE\x91\\f", {}, true},
      {"long s, folded to S",
       "data\\\xC5\xBF.txt",
       "data\\s.txt",
       {{dir, {1, 10}}},
       true},
      {"Hangul names",
       "data\\\xEA\xB0\x80.bmp",
       "data\\\xEB\x82\x98.bmp",
       {{dir, {1, 10}}},
       false},
      {"dotless i, folded to I",
       "data\\\xC4\xB1.txt",
       "data\\i.txt",
       {{dir, {1, 10}}},
       true},
      {"long s in a long name",
       "data\\" + std::string(300, 'x') + "\xC5\xBF",
       "data\\" + std::string(300, 'X') + "s",
       {{dir, {1, 10}}},
       true},
      {"long names differing in case",
       "data\\" + std::string(300, 'x'),
       "data\\" + std::string(300, 'X'),
       {{dir, {1, 10}}},
       true},
      {"names ending in dots", "data\\f..", "data\\F..", {{dir, {1, 10}}}, true},
      // A name ending in "." or a separator is its directory's own path.
      {"a name and it with '.' after", "data\\f", "data\\f\\.", {{dir, {1, 10}}}, true},
      {"a name and it with a separator after",
       "data\\f",
       "data\\F\\",
       {{dir, {1, 10}}},
       true},
      {"a link to the directory, '.' after",
       "data\\f",
       "Data\\f\\.",
       {{dir, {1, 10}}, {link, {1, 10}}},
       true},
      // File systems that fold by Unicode rules (ext4 and tmpfs with
      // casefold, APFS, NTFS) join more: letters that fold or decompose
      // into ASCII ones, and the two forms of one character.
      {"sharp s and ss",
       "data\\stra\xC3\x9F"
       "e.txt",
       "data\\STRASSE.txt",
       {{dir, {1, 10}}},
       true},
      {"capital sharp s and ss",
       "data\\\xE1\xBA\x9E.txt",
       "data\\ss.txt",
       {{dir, {1, 10}}},
       true},
      {"Kelvin sign and K",
       "data\\\xE2\x84\xAA.txt",
       "data\\k.txt",
       {{dir, {1, 10}}},
       true},
      {"ligature fi and fi",
       "data\\\xEF\xAC\x81le",
       "data\\file",
       {{dir, {1, 10}}},
       true},
      {"precomposed and decomposed e acute",
       "data\\caf\xC3\xA9",
       "data\\cafe\xCC\x81",
       {{dir, {1, 10}}},
       true},
      {"Angstrom sign and A with ring",
       "data\\\xE2\x84\xAB",
       "data\\\xC3\x85",
       {{dir, {1, 10}}},
       true},
      {"precomposed and decomposed Hangul",
       "data\\\xEA\xB0\x80.bmp",
       "data\\\xE1\x84\x80\xE1\x85\xA1.bmp",
       {{dir, {1, 10}}},
       true},
      {"directories sharp s and ss, missing",
       "stra\xC3\x9F"
       "e\\f",
       "STRASSE\\f",
       {},
       true},
      {"directories sharp s and ss, one directory",
       "stra\xC3\x9F"
       "e\\f",
       "strasse\\f",
       {{"t" + kSep +
             "stra\xC3\x9F"
             "e" +
             kSep,
         {1, 12}},
        {"t" + kSep + "strasse" + kSep, {1, 12}}},
       true},
      {"decomposed Hangul with a final",
       "data\\\xEA\xB0\x81",
       "data\\\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",
       {{dir, {1, 10}}},
       true},
      {"Hangul syllables apart, one decomposed",
       "data\\\xEB\x82\x98.bmp",
       "data\\\xE1\x84\x80\xE1\x85\xA1.bmp",
       {{dir, {1, 10}}},
       false},
      {"e acute and x", "data\\\xC3\xA9.txt", "data\\x.txt", {{dir, {1, 10}}}, false},
  };
  for (const Case& c : cases) {
    const FilePlan plan = Plan({File(c.first), File(c.second)}, c.directories);
    ASSERT_EQ(plan.jobs.size(), 2u) << c.what;
    EXPECT_EQ(plan.jobs[0].previous, kNoJob) << c.what;
    // Rows that expect no order matter as well: a needless wait costs only speed and leaves the
    // files right, so it has to be looked for here.
    EXPECT_EQ(plan.jobs[1].previous, c.ordered ? 0u : kNoJob) << c.what;
  }
}

TEST(PlanFileJobsTest, ChainsEachJobToTheLatestEarlierOneOfItsFile) {
  // Sorted by key and then index, the jobs of one file stand side by side: 0, 2, 4 for "a" and 1,
  // 3 for "b". Each takes the neighbour before it, so job 4 waits for job 2 and through it for job
  // 0.
  const FilePlan plan = Plan({File("a"), File("b"), File("A"), File("b"), File("a")});
  ASSERT_EQ(plan.jobs.size(), 5u);
  EXPECT_EQ(plan.jobs[0].previous, kNoJob);
  EXPECT_EQ(plan.jobs[1].previous, kNoJob);
  EXPECT_EQ(plan.jobs[2].previous, 0u);
  EXPECT_EQ(plan.jobs[3].previous, 1u);
  EXPECT_EQ(plan.jobs[4].previous, 2u);

  // One thread runs the jobs in table order: nothing waits.
  const std::vector<ArchiveEntry> entries = {File("a"), File("A"),
                                             File(".quarlex-1-2.tmp"), File("a")};
  const auto names = NamesOf(entries);
  const FilePlan unordered =
      PlanFileJobs(entries, names, "t/", nullptr, {}, {}, /*ordered=*/false);
  ASSERT_EQ(unordered.jobs.size(), 4u);
  // The third name would be a barrier in an ordered plan; without ordering, jobs are added before
  // that check is reached.
  for (const FileJob& job : unordered.jobs) EXPECT_EQ(job.previous, kNoJob);
  // Nor is a path built ahead for it: the pass builds each one in turn.
  for (const FileJob& job : unordered.jobs) EXPECT_EQ(job.path, "");
  // Batches are formed all the same: four jobs at offset 0 span 10 bytes, within the default
  // limits of 64 jobs and 1 << 20 bytes.
  EXPECT_EQ(unordered.batches.size(), 1u);
}

// A name that may be one of the file services' temporary names (any
// process, any letter case) may be the rename target of a replacement in
// flight: its job starts only once every earlier job is committed, and every
// later job waits for it.
TEST(PlanFileJobsTest, NamesLikeTemporaryFilesWaitForEveryJobAround) {
  struct Case {
    const char* what;
    std::string name;
    bool barrier;
  };
  // Only the start and end of the base name count: ".quarlex-.tmp" has 9 + 4 = 13 characters, the
  // shortest that passes, and what stands between the two parts is not looked at.
  const Case cases[] = {
      {"this run's form", ".quarlex-1-0.tmp", true},
      {"in a directory", "data\\.quarlex-77-12.tmp", true},
      {"folded case", ".QUARLEX-1-0.TMP", true},
      {"no process number", ".quarlex-.tmp", true},
      {"without the dot", "quarlex-1-0.tmp", false},
      {"another extension", ".quarlex-1-0.txt", false},
  };
  for (const Case& c : cases) {
    const FilePlan plan =
        Plan({File("a"), File("b"), File(c.name), File("c"), File("d")});
    ASSERT_EQ(plan.jobs.size(), 5u) << c.what;
    // One wait on job 1 covers job 0 as well, because commits go in table order.
    EXPECT_EQ(plan.jobs[2].previous, c.barrier ? 1u : kNoJob) << c.what;
    EXPECT_EQ(plan.jobs[3].previous, c.barrier ? 2u : kNoJob) << c.what;
    // Job 4 waits for the barrier and not for job 3, so the two jobs after it can still run side
    // by side.
    EXPECT_EQ(plan.jobs[4].previous, c.barrier ? 2u : kNoJob) << c.what;
  }
  // Ordering by file still holds after the barrier.
  const FilePlan plan = Plan({File(".quarlex-1-0.tmp"), File("a"), File("a")});
  EXPECT_EQ(plan.jobs[0].previous, kNoJob);
  EXPECT_EQ(plan.jobs[1].previous, 0u);
  // Job 2 first gets the barrier, job 0, as its previous one; the key it shares with job 1 then
  // raises that to 1, the later of the two.
  EXPECT_EQ(plan.jobs[2].previous, 1u);
}

TEST(DirectoriesToInspectTest, EachDistinctDirectoryOnceSkippingRefusedNames) {
  const std::vector<ArchiveEntry> entries = {
      File("a\\x"),          File("b\\x"), File("a\\y"), File("a\\..\\..\\z"),
      File("c\\e", 0, 0, 0), File("top"),  File("A\\x"),
  };
  const auto names = NamesOf(entries);
  // The name that climbs with ".." is refused, and the entry in "c" has no data. Both "a" and "A"
  // stay: directories are told apart by exact text, since only inspecting them can show whether
  // the two are one.
  const auto dirs =
      DirectoriesToInspect(entries, names, "t/", NameRules::kPosix, nullptr);
  EXPECT_EQ(dirs,
            (std::vector<std::string>{"t" + kSep + "a" + kSep, "t" + kSep + "b" + kSep,
                                      "t" + kSep, "t" + kSep + "A" + kSep}));
}

// A name ending in "." or a separator is its directory's own path: the
// directory inspected for it is that one's parent.
TEST(DirectoriesToInspectTest, NamesEndingInADotOrSeparatorAreInTheirParent) {
  const std::vector<ArchiveEntry> entries = {File("a\\f\\."), File("b\\g\\"),
                                             File("c\\h\\.\\")};
  const auto names = NamesOf(entries);
  // The third name shows why stripping repeats: t/c/h/./ loses its separator, then "/.", and t/c/h
  // remains, a name in t/c/.
  const auto dirs =
      DirectoriesToInspect(entries, names, "t/", NameRules::kPosix, nullptr);
  EXPECT_EQ(dirs,
            (std::vector<std::string>{"t" + kSep + "a" + kSep, "t" + kSep + "b" + kSep,
                                      "t" + kSep + "c" + kSep}));
}

TEST(PlanFileJobsTest, BatchesHoldNeighboursThatOneReadServes) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    BatchLimits limits;
    std::vector<size_t> batch_ends;
  };
  // Limits are inclusive and gaps count: bytes 0 to 30 fit a span of 30 but not 25, and 10-byte
  // entries at 0 and 5000 span 5010. Offsets may run backwards: 100 and then 0 give low 0 and high
  // 110. An entry of 5000 bytes under a limit of 1000 still gets a batch, because a batch's first
  // job is taken without a check.
  const Case cases[] = {
      {"adjacent, within the span",
       {File("a", 0, 10), File("b", 10, 10), File("c", 20, 10)},
       {64, 30},
       {3}},
      {"span exceeded",
       {File("a", 0, 10), File("b", 10, 10), File("c", 20, 10)},
       {64, 25},
       {2, 3}},
      {"job count reached",
       {File("a", 0, 10), File("b", 10, 10), File("c", 20, 10)},
       {2, 1000},
       {2, 3}},
      {"far apart", {File("a", 0, 10), File("b", 5000, 10)}, {64, 1000}, {1, 2}},
      {"backwards, still close", {File("a", 100, 10), File("b", 0, 10)}, {64, 110}, {2}},
      {"one large entry alone",
       {File("a", 0, 10), File("b", 10, 5000), File("c", 5010, 10)},
       {64, 1000},
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    const FilePlan plan = Plan(c.entries, {}, nullptr, c.limits);
    std::vector<size_t> ends;
    size_t expected_first = 0;
    // Each batch has to begin where the one before ended; with the list of ends this shows that
    // the batches cover the jobs without gap or overlap.
    for (const JobBatch& b : plan.batches) {
      EXPECT_EQ(b.first_job, expected_first) << c.what;
      expected_first = b.end_job;
      ends.push_back(b.end_job);
    }
    EXPECT_EQ(ends, c.batch_ends) << c.what;
  }
}

}  // namespace
}  // namespace quarlex
