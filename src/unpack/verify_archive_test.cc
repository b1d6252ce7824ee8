#include "unpack/verify_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <chrono>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "archive/entry_stream.h"
#include "io/memory_file.h"
#include "testkit/test_tree.h"
#include "unpack/verify_tree.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

using testkit::DirEntry;
using testkit::FileEntry;

WriterEntry CutShort(std::string name) {
  WriterEntry e = FileEntry(std::move(name), "");
  const std::vector<uint8_t> data(64, 'z');
  e.data = StoreEntry(data);
  e.data.resize(10);
  e.compressed = true;
  e.size = 64;
  return e;
}

TEST(VerifyArchiveTest, ReportsEachBadEntryAndDecodesTheRest) {
  auto image = BuildArchive({DirEntry("d"), FileEntry("d\\good.txt", "good"),
                             CutShort("d\\short.bin"), FileEntry("empty", ""),
                             DirEntry("..\\up"), FileEntry("ok2", "second")});
  ASSERT_TRUE(image.ok());
  MemoryReadableFile file(*image, "data.grf");
  auto report = VerifyArchive(file, nullptr, NameRules::kPosix);
  ASSERT_TRUE(report.ok()) << report.error().ToString();
  EXPECT_EQ(report->entries, 6);
  EXPECT_EQ(report->files_decoded, 2);
  ASSERT_EQ(report->problems.size(), 2u);
  EXPECT_EQ(report->problems[0].index, 2);
  EXPECT_EQ(report->problems[0].name, "d\\short.bin");
  EXPECT_EQ(report->problems[1].index, 4);
  EXPECT_EQ(report->problems[1].name, "..\\up");
  EXPECT_FALSE(report->ok());
}

// Points record `index` of `image` at the data of record `source`.
void ShareData(std::vector<uint8_t>& image, int index, int source) {
  std::vector<size_t> records;
  auto at = static_cast<size_t>(testkit::TableOffsetOf(image));
  while (records.size() <= static_cast<size_t>(std::max(index, source))) {
    records.push_back(at);
    at += 15 + image[at];
  }
  // Offset, CompressedSize and Size follow NameLength and Kind.
  std::copy_n(image.begin() + records[source] + 2, 12,
              image.begin() + records[index] + 2);
}

TEST(VerifyArchiveTest, CountsWhatTheTableHolds) {
  auto image = BuildArchive({DirEntry("d"), FileEntry("d\a.txt", "alpha"),
                             FileEntry("empty", ""), FileEntry("b", "bb")});
  ASSERT_TRUE(image.ok());
  MemoryReadableFile file(*image, "data.grf");
  auto report = VerifyArchive(file, nullptr, NameRules::kPosix);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->files, 3);
  EXPECT_EQ(report->directories, 1);
  EXPECT_EQ(report->empty_files, 1);
  EXPECT_EQ(report->total_size, 7);
  EXPECT_EQ(report->decoded_bytes, 7);
  EXPECT_EQ(report->overlapping_entries, 0);
  EXPECT_TRUE(report->ok());
}

TEST(VerifyArchiveTest, SharedDataIsDecodedOnceAndCounted) {
  auto image = BuildArchive(
      {FileEntry("a", std::string(1000, 'a')), FileEntry("b", "b"), FileEntry("c", "c")});
  ASSERT_TRUE(image.ok());
  ShareData(*image, 1, 0);
  ShareData(*image, 2, 0);
  MemoryReadableFile file(*image, "data.grf");
  auto report = VerifyArchive(file, nullptr, NameRules::kPosix);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->ok());
  EXPECT_EQ(report->overlapping_entries, 3);
  EXPECT_EQ(report->total_size, 3000);
  EXPECT_EQ(report->decoded_bytes, 1000);
  EXPECT_EQ(report->files_decoded, 3);
}

TEST(VerifyArchiveTest, StopsAtTheBoundOnDecodedBytes) {
  auto image = BuildArchive(
      {FileEntry("a", std::string(600, 'a')), FileEntry("b", std::string(600, 'b'))});
  ASSERT_TRUE(image.ok());
  MemoryReadableFile file(*image, "data.grf");
  VerifyOptions options;
  options.max_decoded_bytes = 1000;
  std::vector<std::string> checked;
  options.on_checked = [&](int, const std::string& name, const ArchiveEntry&,
                           const Status&) { checked.push_back(name); };
  auto report = VerifyArchive(file, nullptr, options);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->reached_bound);
  EXPECT_FALSE(report->ok());
  EXPECT_EQ(report->decoded_bytes, 600);
  EXPECT_EQ(checked, std::vector<std::string>{"a"});
}

// Stored byte 0x80 as the POSIX converter leaves a byte it cannot convert.
class EscapingConverter : public NameConverter {
 public:
  std::string ToSystem(std::string_view text) override {
    std::string out;
    for (char c : text) {
      if (static_cast<unsigned char>(c) == 0x80) {
        out += "%80";
      } else {
        out += c;
      }
    }
    return out;
  }
  std::string ToLogText(std::string_view text) override { return ToSystem(text); }
  std::string SystemToLogText(std::string_view text) override {
    return std::string(text);
  }
  Result<std::string> ToArchive(std::string_view text) override {
    return std::string(text);
  }
};

// Test fails wherever unpacking into an empty directory fails, beyond a
// name's own rules.
TEST(VerifyArchiveTest, FailsWhereUnpackingIntoAnEmptyDirectoryFails) {
  struct Case {
    const char* what;
    std::vector<WriterEntry> entries;
    NameRules rules;
    std::vector<int> failing;  // the entries with a problem
    const char* reason_part;
  };
  const Case cases[] = {
      {"file in a directory no entry makes",
       {FileEntry("top.txt", "t"), FileEntry("sub\\a.txt", "a")},
       NameRules::kPosix,
       {1},
       "no directory entry makes its directory 'sub'"},
      {"its directory listed after it",
       {FileEntry("sub\\a.txt", "a"), DirEntry("sub")},
       NameRules::kPosix,
       {},
       ""},
      {"a deeper directory makes its parents",
       {DirEntry("sub\\deeper"), FileEntry("sub\\a.txt", "a")},
       NameRules::kPosix,
       {},
       ""},
      {"a sibling directory does not",
       {DirEntry("subway"), FileEntry("sub\\a.txt", "a")},
       NameRules::kPosix,
       {1},
       "'sub'"},
      {"an empty file writes nothing",
       {FileEntry("sub\\empty", "")},
       NameRules::kPosix,
       {},
       ""},
      {"a refused directory makes nothing",
       {DirEntry("..\\x"), DirEntry("x"), FileEntry("x\\a", "a")},
       NameRules::kPosix,
       {0},
       ".."},
      {"letter case folds on Windows",
       {DirEntry("SUB"), FileEntry("sub\\a.txt", "a")},
       NameRules::kWindows,
       {},
       ""},
      {"and not on POSIX",
       {DirEntry("SUB"), FileEntry("sub\\a.txt", "a")},
       NameRules::kPosix,
       {1},
       "'sub'"},
      {"two stored names that become one path",
       {DirEntry("d\\b"), FileEntry("d\\b\\\x80.txt", "x"),
        FileEntry("d\\b\\%80.txt", "y")},
       NameRules::kPosix,
       {1, 2},
       "unpack refuses the archive"},
      {"the same stored name twice is no merge",
       {DirEntry("d"), FileEntry("d\\%80.txt", "x"), FileEntry("d\\%80.txt", "y")},
       NameRules::kPosix,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReadableFile file(testkit::BuiltArchive(c.entries), "data.grf");
    EscapingConverter names;
    std::vector<std::pair<int, bool>> checked;
    VerifyOptions options;
    options.rules = c.rules;
    options.on_checked = [&](int index, const std::string&, const ArchiveEntry&,
                             const Status& outcome) {
      checked.emplace_back(index, outcome.ok());
    };
    auto report = VerifyArchive(file, &names, options);
    ASSERT_TRUE(report.ok()) << report.error().ToString();
    std::vector<int> found;
    for (const EntryProblem& p : report->problems) {
      found.push_back(p.index);
      EXPECT_NE(p.error.ToString().find(c.reason_part), std::string::npos)
          << p.error.ToString();
    }
    EXPECT_EQ(found, c.failing);
    EXPECT_EQ(report->ok(), c.failing.empty());
    // The callback sees the same outcome for each entry.
    for (const auto& [index, ok] : checked) {
      EXPECT_EQ(ok,
                std::find(c.failing.begin(), c.failing.end(), index) == c.failing.end())
          << index;
    }
  }
}

// Everything a check reports and calls back, for comparing runs.
struct CheckTrace {
  std::string report;
  std::vector<std::string> calls;
};

// A file that counts the bytes read from it, from any thread.
class CountingFile : public MemoryReadableFile {
 public:
  using MemoryReadableFile::MemoryReadableFile;
  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    read += out.size();
    return MemoryReadableFile::ReadAt(position, out);
  }
  mutable std::atomic<int64_t> read{0};
};

// `early_bound`: where not negative, the decodes are started before the
// check (EarlyDecodes) with that bound; `read`, if given, gets the bytes
// read from the archive.
CheckTrace TraceCheck(const std::vector<uint8_t>& image, int jobs, int64_t bound,
                      int stop_after, int64_t early_bound = -1, int64_t* read = nullptr) {
  CountingFile file(image, "data.grf");
  CheckTrace trace;
  VerifyOptions options;
  options.jobs = jobs;
  options.max_decoded_bytes = bound;
  int asked = 0;
  options.keep_going = [&] {
    trace.calls.push_back("keep_going");
    return stop_after < 0 || ++asked <= stop_after;
  };
  options.on_checked = [&](int index, const std::string& name, const ArchiveEntry& entry,
                           const Status& outcome) {
    trace.calls.push_back(std::to_string(index) + " " + name + " " +
                          std::to_string(entry.Size) + " " +
                          (outcome.ok() ? "ok" : outcome.error().ToString()));
  };
  Result<VerifyReport> report = Error{};
  if (early_bound < 0) {
    report = VerifyArchive(file, nullptr, options);
  } else {
    auto entries = ReadArchiveDirectory(
        file, [] { return Status::Ok(); },
        [](int, const ArchiveEntry&) { return Status::Ok(); });
    if (!entries.ok()) {
      report = entries.error();
    } else {
      std::vector<std::string> names;
      for (const ArchiveEntry& e : *entries) names.push_back(e.Name);
      EarlyDecodes early(file, *entries, early_bound, jobs);
      options.early_decodes = &early;
      report = VerifyArchive(file, *entries, names, options);
    }
  }
  if (read != nullptr) *read = file.read;
  if (!report.ok()) {
    trace.report = report.error().ToString();
    return trace;
  }
  const VerifyReport& r = *report;
  trace.report = std::to_string(r.entries) + " " + std::to_string(r.files) + " " +
                 std::to_string(r.files_decoded) + " " + std::to_string(r.files_checked) +
                 " " + std::to_string(r.decoded_bytes) + " " +
                 std::to_string(r.reached_bound) + " " + std::to_string(r.stopped);
  for (const EntryProblem& p : r.problems) {
    trace.report +=
        "|" + std::to_string(p.index) + " " + p.name + " " + p.error.ToString();
  }
  return trace;
}

// A generated client archive with bad entries among the good ones: data
// cut short, a file in a directory no entry makes, an entry that shares
// another's data.
std::vector<uint8_t> MixedArchive() {
  CorpusOptions corpus;
  corpus.seed = 11;
  corpus.file_count = 400;
  corpus.total_bytes = int64_t{6} << 20;
  corpus.large_files = 2;
  std::vector<WriterEntry> entries = GenerateClientCorpus(corpus);
  entries.insert(entries.begin() + 50, CutShort("broken\\one.bin"));
  entries.push_back(DirEntry("broken"));
  entries.insert(entries.begin() + 200, FileEntry("nowhere\\x.txt", "x"));
  entries.push_back(CutShort("broken\\two.bin"));
  std::vector<uint8_t> image = testkit::BuiltArchive(entries);
  ShareData(image, 120, 3);
  return image;
}

TEST(VerifyArchiveTest, ThreadsGiveWhatOneThreadGives) {
  const std::vector<uint8_t> image = MixedArchive();
  struct Case {
    const char* what;
    int64_t bound;
    int stop_after;  // keep_going says no after this many entries; -1 never
  };
  const Case cases[] = {
      {"whole archive", 0, -1},
      {"bound reached half way", 3 << 20, -1},
      {"stopped after 150 entries", 0, 150},
      {"stopped at the first entry", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckTrace one = TraceCheck(image, 1, c.bound, c.stop_after);
    ASSERT_FALSE(one.calls.empty());
    for (int jobs : {2, 3, 8}) {
      SCOPED_TRACE(jobs);
      const CheckTrace many = TraceCheck(image, jobs, c.bound, c.stop_after);
      EXPECT_EQ(many.report, one.report);
      EXPECT_EQ(many.calls, one.calls);
      // Decodes started before the check: with its bound (which they
      // cover, or with shared data may not), and with one far short of it.
      for (int64_t early_bound : {c.bound, int64_t{1} << 20}) {
        SCOPED_TRACE(early_bound);
        const CheckTrace early =
            TraceCheck(image, jobs, c.bound, c.stop_after, early_bound);
        EXPECT_EQ(early.report, one.report);
        EXPECT_EQ(early.calls, one.calls);
      }
    }
  }
  // The archive's faults are there to be found.
  const CheckTrace whole = TraceCheck(image, 1, 0, -1);
  EXPECT_NE(whole.report.find("broken\\one.bin"), std::string::npos);
  EXPECT_NE(whole.report.find("no directory entry makes its directory 'nowhere'"),
            std::string::npos);
  EXPECT_NE(TraceCheck(image, 1, 3 << 20, -1).report.find(" 1 0"), std::string::npos);
}

// Decodes started before the check are the check's: each entry's data is
// read once, where decodes that were not used would read it twice.
TEST(VerifyArchiveTest, DecodesStartedEarlyAreTakenNotRepeated) {
  CorpusOptions corpus;
  corpus.seed = 5;
  corpus.total_bytes = int64_t{4} << 20;
  const std::vector<uint8_t> image = testkit::BuiltArchive(GenerateClientCorpus(corpus));
  int64_t alone = 0, early = 0, short_early = 0;
  const CheckTrace one = TraceCheck(image, 4, 0, -1, -1, &alone);
  const CheckTrace with_early = TraceCheck(image, 4, 0, -1, 0, &early);
  EXPECT_EQ(with_early.report, one.report);
  EXPECT_EQ(with_early.calls, one.calls);
  // The data is read once (the table, by the caller, once more).
  EXPECT_LT(early, alone + alone / 4);
  // Decodes that stop short of the check's are not used, and it decodes
  // everything itself.
  const CheckTrace short_of_it = TraceCheck(image, 4, 0, -1, 1 << 20, &short_early);
  EXPECT_EQ(short_of_it.calls, one.calls);
  EXPECT_GT(short_early, alone);
}

// EarlyDecodes on its own: what it covers, and outcomes taken with pieces
// between them left out.
TEST(EarlyDecodesTest, CoversTheEntriesUpToItsBoundAndGivesTheirOutcomes) {
  std::vector<WriterEntry> written;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 4) {
      written.push_back(DirEntry("d" + std::to_string(i)));
    } else if (i == 18) {
      written.push_back(CutShort("cut.bin"));
    } else {
      written.push_back(
          FileEntry("f" + std::to_string(i), std::string(1000, 'a' + i % 26)));
    }
  }
  const std::vector<uint8_t> image = testkit::BuiltArchive(written);
  MemoryReadableFile file(image, "data.grf");
  auto entries = ReadArchiveDirectory(
      file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  ASSERT_TRUE(entries.ok());
  std::vector<EntryStream> stream(1);
  {
    EarlyDecodes early(file, *entries, 0, 3);
    EXPECT_TRUE(early.Covers(entries->size() - 1));
    int failed = 0;
    for (size_t i = 0; i < entries->size(); i += 2) {
      if (!HasData((*entries)[i])) continue;
      Status alone = CheckEntryBounds((*entries)[i], file.Length());
      if (alone.ok()) alone = stream[0].Check(file, (*entries)[i]);
      const Status taken = early.Take(i);
      EXPECT_EQ(taken.ok(), alone.ok()) << i;
      if (!alone.ok()) {
        ++failed;
        ASSERT_FALSE(taken.ok());
        EXPECT_EQ(taken.error(), alone.error()) << i;
      }
    }
    EXPECT_EQ(failed, 1);  // the entry cut short
  }
  {
    // 1000 bytes an entry: the bound holds the first ten with data, the
    // directory among them counting nothing.
    EarlyDecodes early(file, *entries, 10 * 1000 + 999, 3);
    EXPECT_TRUE(early.Covers(10));
    EXPECT_FALSE(early.Covers(11));
    EXPECT_TRUE(early.Take(10).ok());
  }
  // One thread decodes nothing early.
  EXPECT_FALSE(EarlyDecodes(file, *entries, 0, 1).Covers(0));
}

// Decodes that wait for their turn read nothing until it is given, give
// the next turn once all have started, and neither a Take nor their end
// waits for a turn that never comes.
TEST(EarlyDecodesTest, WaitForTheirTurnAndGiveTheNext) {
  CorpusOptions corpus;
  corpus.seed = 7;
  corpus.total_bytes = int64_t{1} << 20;
  const std::vector<uint8_t> image = testkit::BuiltArchive(GenerateClientCorpus(corpus));
  CountingFile file(image, "data.grf");
  auto entries = ReadArchiveDirectory(
      file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  ASSERT_TRUE(entries.ok());
  std::vector<size_t> with_data;
  for (size_t i = 0; i < entries->size(); ++i) {
    if (HasData((*entries)[i])) with_data.push_back(i);
  }
  ASSERT_GT(with_data.size(), 20u);
  {
    auto turn = std::make_shared<DecodeTurn>();
    auto next = std::make_shared<DecodeTurn>();
    EarlyDecodes early(file, *entries, 0, 4, turn, next);
    const int64_t listed = file.read;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(file.read, listed);  // no decode before the turn
    EXPECT_FALSE(next->given());
    turn->Give();
    for (size_t i : with_data) EXPECT_TRUE(early.Take(i).ok()) << i;
    EXPECT_GT(file.read, listed);
    EXPECT_TRUE(next->given());
  }
  {
    // A Take before the turn takes it.
    auto turn = std::make_shared<DecodeTurn>();
    EarlyDecodes early(file, *entries, 0, 4, turn, nullptr);
    EXPECT_TRUE(early.Take(with_data[3]).ok());
    EXPECT_TRUE(turn->given());
  }
  // Decodes whose turn never comes end, and give the next one its turn.
  auto never = std::make_shared<DecodeTurn>();
  auto next = std::make_shared<DecodeTurn>();
  {
    EarlyDecodes early(file, *entries, 0, 4, never, next);
    // Long enough for the threads to be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(next->given());
  // So do decodes that have nothing to decode, at once.
  auto after_none = std::make_shared<DecodeTurn>();
  EarlyDecodes none(file, std::span<const ArchiveEntry>(), 0, 4, nullptr, after_none);
  EXPECT_TRUE(after_none->given());
}

// Everything CheckEntryNames and TableFailures find, for comparing runs.
std::string DescribeNameChecks(const std::vector<ArchiveEntry>& entries,
                               const std::vector<std::string>& names, int threads) {
  const EntryNameChecks checks =
      CheckEntryNames(entries, names, NameRules::kPosix, threads);
  std::string out = checks.merged.ok() ? "no merge" : checks.merged.error().ToString();
  for (size_t i = 0; i < checks.size(); ++i) {
    out += "\n" + std::to_string(i) + " " + std::to_string(checks.acceptable[i]) + " " +
           checks.keys[i] + " " +
           (checks.refused[i] ? checks.refused[i]->ToString() : "");
  }
  std::unordered_set<std::string> made;
  const auto failures =
      TableFailures(entries, names, checks, NameRules::kPosix, made, threads);
  for (size_t i = 0; i < failures.size(); ++i) {
    if (failures[i])
      out += "\nfails " + std::to_string(i) + " " + failures[i]->ToString();
  }
  return out;
}

TEST(CheckEntryNamesTest, ThreadsFindWhatOneThreadFinds) {
  // Stored names n0, n1, ...; system names chosen here, so that distinct
  // stored names meet where a case wants them to.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> meet;  // entry b becomes entry a's path
    const char* first_merge;                // part of the merge's reason, or ""
  };
  const Case cases[] = {
      {"no two names meet", {}, ""},
      {"one merge near the end", {{3, 590}}, "entries 3 'n3' and 590 'n590'"},
      {"a name stored twice, then met by another",
       {{5, 300}},
       "entries 5 'n5' and 300 'n300'"},
      {"the merge completed first is the one told, whichever began first",
       {{10, 400}, {200, 250}, {300, 350}, {20, 500}},
       "entries 200 'n200' and 250 'n250'"},
      {"merges in every part of the table",
       {{1, 100},
        {2, 101},
        {3, 102},
        {4, 103},
        {5, 104},
        {6, 105},
        {7, 106},
        {8, 107},
        {9, 108},
        {11, 109}},
       "entries 1 'n1' and 100 'n100'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> names;
    entries.push_back(testkit::TableDir("d"));
    names.push_back("d");
    for (int i = 1; i < 600; ++i) {
      const std::string name = "n" + std::to_string(i);
      // Every 37th is a directory, every 41st an empty file (no path), every
      // 43rd a name unpack refuses, the rest files.
      if (i % 37 == 0) {
        entries.push_back(testkit::TableDir(name));
      } else {
        entries.push_back(testkit::TableFile(name, 100 + i, i % 41 == 0 ? 0 : 5, 5));
      }
      names.push_back(i % 43 == 0 ? "../" + name : i % 2 ? "d/" + name : "top" + name);
    }
    for (const auto& [a, b] : c.meet) names[b] = names[a];
    // An empty file under a merged name is no merge, and the same stored name
    // twice is none either.
    names[41] = names[1];
    entries[6].Name = entries[5].Name;
    names[6] = names[5];
    const std::string one = DescribeNameChecks(entries, names, 1);
    EXPECT_NE(one.find(*c.first_merge ? c.first_merge : "no merge"), std::string::npos)
        << one.substr(0, 200);
    for (int threads : {2, 3, 8, 16}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(DescribeNameChecks(entries, names, threads), one);
    }
  }
}

TEST(CountOverlappingEntriesTest, CountsEveryEntryInAnOverlap) {
  auto file = [](int32_t offset, int32_t compressed) {
    return testkit::TableFile("", offset, compressed, compressed);
  };
  const ArchiveEntry directory = testkit::TableDir("");
  const struct {
    const char* what;
    std::vector<ArchiveEntry> entries;
    int overlapping;
  } cases[] = {
      {"apart", {file(0, 10), file(10, 5), file(20, 1)}, 0},
      {"same region", {file(5, 10), file(5, 10)}, 2},
      {"inside a long one", {file(0, 100), file(10, 5), file(50, 5), file(200, 1)}, 3},
      {"chain", {file(0, 10), file(8, 10), file(16, 10)}, 3},
      {"empty and directories ignored", {file(0, 10), file(5, 0), directory}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CountOverlappingEntries(c.entries), c.overlapping);
  }
}

// Record `index`'s 32-bit field at `field` bytes into it (2: Offset, 6:
// CompressedSize, 10: Size) set to `value`.
void SetRecordField(std::vector<uint8_t>& image, int index, size_t field, int32_t value) {
  auto at = static_cast<size_t>(testkit::TableOffsetOf(image));
  for (int i = 0; i < index; ++i) at += 15 + image[at];
  for (size_t b = 0; b < 4; ++b) {
    image[at + field + b] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * b));
  }
}

// test and cat decode what the archive holds of an entry's data, whatever
// size it claims past the end, and fail only where the stream needs a byte
// that is not there.
TEST(VerifyArchiveTest, DataClaimedPastTheEndDecodesFromTheBytesHeld) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string failure;  // empty: decodes to "hello world"
  };
  const Case cases[] = {
      {"as stored", [](std::vector<uint8_t>&) {}, ""},
      {"compressed size 200 bytes too large",
       [](std::vector<uint8_t>& image) {
         SetRecordField(image, 0, 6, static_cast<int32_t>(image.size()) + 200);
       },
       ""},
      {"compressed size INT32_MAX",
       [](std::vector<uint8_t>& image) { SetRecordField(image, 0, 6, INT32_MAX); }, ""},
      {"a stream that needs bytes past the end",
       [](std::vector<uint8_t>& image) {
         SetRecordField(image, 0, 2, static_cast<int32_t>(image.size()) - 2);
         SetRecordField(image, 0, 6, 100);
         SetRecordField(image, 0, 10, 16);
       },
       "input ends"},
      {"data starting at the end",
       [](std::vector<uint8_t>& image) {
         SetRecordField(image, 0, 2, static_cast<int32_t>(image.size()));
       },
       "starts past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = BuildArchive({FileEntry("hello.txt", "hello world")});
    ASSERT_TRUE(image.ok());
    c.damage(*image);
    MemoryReadableFile file(*image, "data.grf");
    auto report = VerifyArchive(file, nullptr, NameRules::kPosix);
    ASSERT_TRUE(report.ok()) << report.error().ToString();
    auto table = ReadArchiveDirectory(file, {}, {});
    ASSERT_TRUE(table.ok());
    std::string streamed;
    const Status s =
        StreamEntry(file, table->front(), [&](std::span<const uint8_t> piece) {
          streamed.append(piece.begin(), piece.end());
          return Status::Ok();
        });
    if (c.failure.empty()) {
      EXPECT_TRUE(report->ok());
      EXPECT_EQ(report->files_decoded, 1);
      ASSERT_TRUE(s.ok()) << s.error().ToString();
      EXPECT_EQ(streamed, "hello world");
    } else {
      ASSERT_EQ(report->problems.size(), 1u);
      EXPECT_NE(report->problems[0].error.reason.find(c.failure), std::string::npos)
          << report->problems[0].error.ToString();
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().reason.find(c.failure), std::string::npos)
          << s.error().ToString();
    }
  }
}

TEST(VerifyArchiveTest, AnUnreadableTableIsTheResultsError) {
  MemoryReadableFile file(std::vector<uint8_t>(8, 0), "short.grf");
  EXPECT_FALSE(VerifyArchive(file, nullptr).ok());
}

}  // namespace
}  // namespace quarlex
