/*
 * Tests the archive update at two levels. PlanUpdate is run on hand-made tables that have no file
 * behind them, and the plan is reduced to short strings that can be compared row by row. The write
 * tests then put a real archive in a temporary directory, take it through open, plan and write
 * with one helper, and read the result back through a separate path that does not use the file
 * services under test. What a refused or broken-off update must keep is checked the same way
 * throughout: the old archive's bytes, and no other file beside it.
 */
#include "archive/archive_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/compress.h"
#include "archive/decompress.h"
#include "io/memory_file.h"
#include "testkit/fault_injecting_file_services.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::ReadBytes;
using testkit::TableDir;
using testkit::TableFile;
using testkit::TempDir;
using testkit::WriteBytes;

// For the plan tests only, where nothing is read from the path. The name doubles as the shown
// text, so a problem list can be compared with entry names directly. A path is given only where it
// matters whether two additions come from the same file.
UpdateAddition AddFile(std::string name, int64_t size = 10, std::string path = "") {
  return {name, name, path.empty() ? name : path, false, size};
}
// A directory has no content, so its path stays empty and its size 0. The write tests use this
// too, since there is nothing on disk to prepare.
UpdateAddition AddDir(std::string name) { return {name, name, "", true, 0}; }

// The new table as "c:NAME" (copied), "r:NAME" (replaced by the addition
// of that name) and "a:NAME" (added).
std::vector<std::string> Described(const UpdatePlan& plan,
                                   const std::vector<ArchiveEntry>& old,
                                   const std::vector<UpdateAddition>& additions) {
  std::vector<std::string> out;
  for (const PlannedEntry& p : plan.entries) {
    if (p.source == PlannedEntry::Source::kCopy) {
      // A copied entry is named from the old table, the only place that has its name, as its
      // addition_index stays -1.
      out.push_back("c:" + old[p.old_index].Name);
    } else {
      // A replaced entry is shown under the addition's name, not under the one the archive keeps.
      // That is why the row with Data\A.TXT expects "r:data/a.txt".
      out.push_back((p.old_index >= 0 ? "r:" : "a:") + additions[p.addition_index].name);
    }
  }
  return out;
}

// Only the shown names are compared, in the order the plan lists them; the wording of the reasons
// is left free to change.
std::vector<std::string> ProblemNames(const UpdatePlan& plan) {
  std::vector<std::string> out;
  for (const UpdateProblem& p : plan.problems) out.push_back(p.shown);
  return out;
}

// One row of the table test. The removal count comes last with a default of 0, so rows that take
// nothing out can leave it off.
struct PlanCase {
  std::string about;
  std::vector<ArchiveEntry> old;
  // Parallel to the old table when filled; an empty vector stands for no removals.
  std::vector<bool> removed;
  std::vector<UpdateAddition> additions;
  std::vector<std::string> table;     // Described() of the plan
  std::vector<std::string> problems;  // their `shown`, in order
  // Counts flagged entries and also those dropped as later duplicates of a replaced name: the row
  // with a, b and A expects 1 although it flags nothing. The replaced entry itself is not counted.
  int removed_count = 0;
};

// The table the plan lays out, and what it refuses: one row per rule.
TEST(PlanUpdate, LaysOutTheNewTableAndListsEveryProblem) {
  // Archive length for all rows. The entry "out" starts at 990 with 20 bytes and so would end at
  // 1010, past it. The entry "deep" ends far below 1000 and is refused for its pair of sizes, 2
  // and 100, not for its place.
  const int64_t kLength = 1000;
  // In the row of two additions with one name, the second a.txt has the same name and path as the
  // first and is dropped silently, while A.txt comes from another path and is a problem. The size
  // 1 << 31 is 2,147,483,648, one more than INT32_MAX.
  const std::vector<PlanCase> cases = {
      {"a replaced entry keeps its place, a new one follows",
       {TableDir("data"), TableFile("data\\a.txt", 1, 5, 5),
        TableFile("data\\b.txt", 6, 5, 5)},
       {},
       {AddFile("data\\a.txt"), AddFile("data\\c.txt")},
       {"c:data", "r:data\\a.txt", "c:data\\b.txt", "a:data\\c.txt"},
       {}},
      {"names match with letter case and separators aside",
       {TableFile("Data\\A.TXT", 1, 5, 5)},
       {},
       {AddFile("data/a.txt")},
       {"r:data/a.txt"},
       {}},
      {"later entries of a replaced name are dropped, they would shadow it",
       {TableFile("a", 1, 5, 5), TableFile("b", 6, 5, 5), TableFile("A", 11, 5, 5)},
       {},
       {AddFile("a")},
       {"r:a", "c:b"},
       {},
       1},
      {"a directory the archive has, as an entry or as a parent, is not added",
       {TableDir("data"), TableFile("maps\\x.gat", 1, 5, 5)},
       {},
       {AddDir("data"), AddDir("maps"), AddDir("maps\\new"), AddFile("maps\\new\\y")},
       {"c:data", "c:maps\\x.gat", "a:maps\\new", "a:maps\\new\\y"},
       {}},
      {"removed entries go; their names are free for additions",
       {TableDir("d"), TableFile("d\\x", 1, 5, 5), TableFile("y", 6, 5, 5)},
       {true, true, false},
       {AddFile("d")},
       {"c:y", "a:d"},
       {},
       2},
      {"a file where the archive holds a directory, and the other way round",
       {TableDir("data"), TableFile("maps\\x", 1, 5, 5), TableFile("f", 6, 5, 5)},
       {},
       {AddFile("data"), AddFile("maps"), AddDir("f")},
       {"c:data", "c:maps\\x", "c:f"},
       {"data", "maps", "f"}},
      {"two additions that become one name",
       {TableFile("z", 1, 5, 5)},
       {},
       {AddFile("a.txt", 10, "/t/a.txt"), AddFile("A.txt", 10, "/t/A.txt"),
        AddFile("a.txt", 10, "/t/a.txt")},
       {"c:z", "a:a.txt"},
       {"A.txt"}},
      {"a name over 255 bytes and a file over 2 GiB",
       {TableFile("z", 1, 5, 5)},
       {},
       {AddFile(std::string(256, 'n')), AddFile("big", int64_t{1} << 31)},
       {"c:z"},
       {std::string(256, 'n'), "big"}},
      {"nothing left", {TableFile("z", 1, 5, 5)}, {true}, {}, {}, {"."}, 1},
      {"a copied entry whose data lies outside the archive: damaged",
       {TableFile("in", 1, 5, 5), TableFile("out", 990, 20, 20),
        TableFile("deep", 1, 2, 100)},
       {},
       {},
       {"c:in"},
       {"out", "deep"}},
      {"a damaged entry that is removed or replaced is no problem",
       {TableFile("in", 1, 5, 5), TableFile("out", 990, 20, 20),
        TableFile("deep", 1, 2, 100)},
       {false, true, false},
       {AddFile("deep")},
       {"c:in", "r:deep"},
       {},
       1},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.about);
    const UpdatePlan plan = PlanUpdate(c.old, kLength, c.removed, c.additions);
    // The table is checked for refused plans too: an addition or entry with a problem is left out
    // and the rest is still laid out, so one bad name does not hide the problems after it.
    EXPECT_EQ(Described(plan, c.old, c.additions), c.table);
    EXPECT_EQ(ProblemNames(plan), c.problems);
    EXPECT_EQ(plan.removed, c.removed_count);
  }
}

// The format's limits on the whole archive: entries and 2 GiB, counted
// with what is kept, each shared region once.
TEST(PlanUpdate, RefusesWhatTheFormatCannotHold) {
  std::vector<ArchiveEntry> full;
  // Directories carry no data, so the table reaches the entry limit while the 2 GiB limit stays
  // out of play.
  for (int i = 0; i < kMaxEntryCount; ++i)
    full.push_back(TableDir("d" + std::to_string(i)));
  UpdatePlan one_more = PlanUpdate(full, 100, {}, {AddFile("new")});
  // The problem is shown as "." because the limit concerns the whole archive and not the entry
  // that happened to exceed it.
  EXPECT_EQ(ProblemNames(one_more), std::vector<std::string>{"."});
  // The directory d5 is there already, so nothing is added and the table stays at exactly the
  // limit, which must still be accepted.
  UpdatePlan replacing = PlanUpdate(full, 100, {}, {AddDir("d5")});
  EXPECT_TRUE(replacing.problems.empty());

  // 1.5 GiB of data shared by two entries counts once; a new file that
  // cannot compress below 0.6 GiB does not fit beside it.
  const int32_t big = int32_t{3} << 29;
  // Both entries name the same region of 1,610,612,736 bytes. Counted twice it would come to 3 GiB
  // and even the small addition below would be refused.
  const std::vector<ArchiveEntry> shared = {TableFile("a", 1, big, big),
                                            TableFile("b", 1, big, big)};
  // The shared region starts at 1 and ends at big + 1, so the extra 100 bytes keep it inside the
  // archive and no damage is reported.
  const int64_t length = int64_t{big} + 100;
  UpdatePlan fits = PlanUpdate(shared, length, {}, {AddFile("c", 1000)});
  EXPECT_TRUE(fits.problems.empty());
  EXPECT_EQ(fits.copied_bytes, big);
  // Three of the largest files an entry holds compress to 768 MiB at best.
  UpdatePlan too_big = PlanUpdate(
      shared, length, {},
      {AddFile("c1", INT32_MAX), AddFile("c2", INT32_MAX), AddFile("c3", INT32_MAX)});
  // 1.5 GiB kept plus 0.75 GiB at best makes 2.25 GiB, over the limit. Each file alone is just
  // within what an entry holds, so the only problem is the archive's.
  EXPECT_EQ(ProblemNames(too_big), std::vector<std::string>{"."});
}

// --- Writing, on the real disk -------------------------------------------

// An archive read back whole: the table, and each entry's stored bytes.
struct ReadBack {
  // The two vectors run in parallel, one stored item for each entry, so an index found in the
  // table works in both.
  std::vector<ArchiveEntry> entries;
  std::vector<std::vector<uint8_t>> stored;
  // Directories, empty files and other entries for which HasData is false are absent here, so a
  // comparison of whole maps also shows that no unexpected file has appeared.
  std::map<std::string, std::string> decoded;  // files with data
};

// Reads from a memory image, so injected faults never touch the check itself. A table that cannot
// be read records a test failure and gives an empty result; callers that index into it should
// first assert the entry count.
ReadBack ReadArchiveFile(const fs::path& path) {
  const std::vector<uint8_t> image = [&] {
    const std::string s = ReadBytes(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }();
  MemoryReadableFile file(image, path.string());
  // Both callbacks return Ok, so neither of them ends the reading early.
  auto table = ReadArchiveDirectory(
      file, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  EXPECT_TRUE(table.ok()) << (table.ok() ? "" : table.error().ToString());
  ReadBack out;
  if (!table.ok()) return out;
  out.entries = *table;
  for (const ArchiveEntry& e : out.entries) {
    std::vector<uint8_t> stored;
    // An entry with no stored bytes still gets an empty vector below, which keeps the stored list
    // in step with the table.
    if (e.CompressedSize > 0) {
      stored.assign(image.begin() + e.Offset,
                    image.begin() + e.Offset + e.CompressedSize);
    }
    if (HasData(e)) {
      // The buffer has the size the table declares before decoding starts, so a wrong size in the
      // table shows up as a failed decode or as different content.
      std::vector<uint8_t> decoded(static_cast<size_t>(e.Size));
      EXPECT_TRUE(DecompressEntry(stored, decoded).ok()) << e.Name;
      out.decoded[e.Name] = std::string(decoded.begin(), decoded.end());
    }
    out.stored.push_back(std::move(stored));
  }
  return out;
}

// The files of a directory other than `except`.
std::set<std::string> OtherFiles(const fs::path& dir, const std::string& except) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != except) out.insert(e.path().filename().string());
  }
  return out;
}

// Runs the three steps in their required order, the plan being made from the same opened archive
// that is then written. A step that fails ends the run, and the opened archive is released on
// return, so no handle is left over from a failed update.
Result<UpdateOutcome> Update(FileServices& files, const fs::path& archive,
                             const std::vector<bool>& removed,
                             const std::vector<UpdateAddition>& additions,
                             UpdateOptions options = {}) {
  auto opened = OpenArchiveForUpdate(files, archive.string());
  if (!opened.ok()) return opened.error();
  UpdatePlan plan =
      PlanUpdate(opened->entries, opened->file->Length(), removed, additions);
  if (!plan.problems.empty()) {
    // Only the first problem is passed on; tests that need the full list call PlanUpdate
    // themselves.
    return Error{"plan", plan.problems[0].shown, plan.problems[0].reason};
  }
  return WriteUpdate(files, *opened, plan, additions, options);
}

// Each test gets its own fixture object and so its own directory, archive path and counter. The
// archive itself is not created here: each test writes the one it needs.
class ArchiveUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_.path() / "data.grf";
    // Source files go in a subdirectory so that the archive's own directory holds nothing else. A
    // stray file left by an update then stands out in the listing.
    source_ = dir_.path() / "src";
    fs::create_directories(source_);
  }

  // A file to add, written under src/.
  UpdateAddition Source(const std::string& name, const std::string& content) {
    // The counter gives each source its own file, so several can be made for one entry name, and
    // names with backslashes never have to be valid on the disk.
    const fs::path p = source_ / (std::to_string(counter_++) + ".bin");
    WriteBytes(p, content);
    // The size is taken from the content just written, so the plan's figures agree with what the
    // writer will find.
    return {name, name, p.string(), false, static_cast<int64_t>(content.size())};
  }

  TempDir dir_;
  fs::path archive_;
  fs::path source_;
  int counter_ = 0;
  std::unique_ptr<FileServices> files_ = NewDefaultFileServices();
};

// Add, replace and delete on one archive: the result decodes to the tree
// expected, every entry carried over keeps its stored bytes exactly, and
// entries sharing stored data still share it.
TEST_F(ArchiveUpdateTest, CarriesEntriesOverAsTheirStoredBytes) {
  // Stored as literals, larger than the piece the copy reads at once.
  std::string big(9 << 20, '\0');
  // A linear congruential generator with a fixed seed gives the same 9 MiB on each run. Unsigned
  // overflow wraps by definition, and the top byte is used because the low bits of such a
  // generator repeat after short periods.
  uint64_t state = 1;
  for (char& c : big) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(state >> 56);
  }
  const std::vector<uint8_t> big_stored =
      StoreEntry(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  // The entry data\odd has kind 7 and three bytes that are not decoded anywhere in the test. It
  // shows that copying carries kind, size and bytes over without having to understand them.
  std::vector<uint8_t> image = testkit::WriteArchive(
      archive_, {DirEntry("data"), FileEntry("data\\keep.txt", "kept as it is"),
                 FileEntry("data\\old.txt", "old content"),
                 WriterEntry{"data\\big.bin", 1, big_stored, true,
                             static_cast<int32_t>(big.size())},
                 FileEntry("data\\gone.txt", "x"), FileEntry("data\\empty", ""),
                 WriterEntry{"data\\odd", 7, {1, 2, 3}, true, 3}});
  const ReadBack before = ReadArchiveFile(archive_);
  // An assertion that stops the test, since indexes up to 6 are used below.
  ASSERT_EQ(before.entries.size(), 7u);

  std::vector<bool> removed(7, false);
  removed[4] = true;  // data\gone.txt
  // The directory data\sub comes before the file in it, the order PlanUpdate asks of its callers.
  const std::vector<UpdateAddition> additions = {
      Source("data\\old.txt", "new content"), AddDir("data\\sub"),
      Source("data\\sub\\n.txt", testkit::Repeated("new ", 1000))};
  UpdateOptions options;
  // With several threads the files may be ready in any order, yet the table must still come out in
  // the plan's order.
  options.threads = 3;
  auto outcome = Update(*files_, archive_, removed, additions, options);
  ASSERT_TRUE(outcome.ok()) << outcome.error().ToString();
  EXPECT_TRUE(outcome->written);
  // The new directory counts as an addition along with the file in it.
  EXPECT_EQ(outcome->added, 2);
  EXPECT_EQ(outcome->replaced, 1);
  EXPECT_EQ(outcome->removed, 1);

  const ReadBack after = ReadArchiveFile(archive_);
  std::vector<std::string> names;
  for (const ArchiveEntry& e : after.entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "data\\keep.txt", "data\\old.txt",
                                             "data\\big.bin", "data\\empty", "data\\odd",
                                             "data\\sub", "data\\sub\\n.txt"}));
  EXPECT_EQ(after.decoded, (std::map<std::string, std::string>{
                               {"data\\keep.txt", "kept as it is"},
                               {"data\\old.txt", "new content"},
                               {"data\\big.bin", big},
                               {"data\\sub\\n.txt", testkit::Repeated("new ", 1000)}}));
  // Pairs of old and new index. Removing entry 4 moves data\odd from 6 to 5, while entry 2 is
  // missing because its content is replaced. Offsets are not compared, as carried data may move
  // when its neighbours change size.
  for (auto [old_i, new_i] : {std::pair{1, 1}, {3, 3}, {6, 5}}) {
    SCOPED_TRACE(before.entries[old_i].Name);
    EXPECT_EQ(after.stored[new_i], before.stored[old_i]);
    EXPECT_EQ(after.entries[new_i].Kind, before.entries[old_i].Kind);
    EXPECT_EQ(after.entries[new_i].Size, before.entries[old_i].Size);
  }
  EXPECT_EQ(OtherFiles(dir_.path(), "data.grf"), std::set<std::string>{"src"});
}

TEST_F(ArchiveUpdateTest, SharedStoredDataStaysShared) {
  std::string numbers;
  // 7919 shares no factor with 1000, so the remainders are each number from 0 to 999 once, in
  // scattered order: 2,890 digits, whose stored form takes far more than the 30 bytes of slack
  // allowed at the end.
  for (int i = 0; i < 1000; ++i) numbers += std::to_string(i * 7919 % 1000);
  std::vector<uint8_t> image =
      testkit::BuiltArchive({FileEntry("a", numbers), FileEntry("b", "b")});
  // Entry b points at a's data: the table's second record takes a's
  // offset, sizes.
  const int32_t table = testkit::TableOffsetOf(image);
  // Skips the first record: its fixed part plus the one byte of the name "a". The three 4-byte
  // fields copied below lie 2, 6 and 10 bytes into each record.
  const size_t second = static_cast<size_t>(table) + kRecordFixedSize + 1;
  for (int field = 0; field < 3; ++field) {
    testkit::StoreInt32At(image, second + 2 + 4 * field,
                          testkit::LoadInt32At(image, table + 2 + 4 * field));
  }
  WriteBytes(archive_, image);
  // The new file c is there to force a write; with nothing to change, the archive would be left
  // alone and sharing would not be tested.
  auto outcome = Update(*files_, archive_, {}, {Source("c", "c")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().ToString();
  const ReadBack after = ReadArchiveFile(archive_);
  ASSERT_EQ(after.entries.size(), 3u);
  EXPECT_EQ(after.entries[0].Offset, after.entries[1].Offset);
  EXPECT_EQ(after.decoded.at("b"), numbers);
  // The growth has to hold only c's record and data. A second copy of the digits would go over
  // this bound.
  EXPECT_LT(fs::file_size(archive_), image.size() + 30);
}

// --update: a file equal to its entry leaves the archive as it is, the
// file itself not rewritten; one that differs, or an entry that does not
// decode, is replaced.
TEST_F(ArchiveUpdateTest, OnlyChangedComparesContent) {
  std::vector<uint8_t> image = testkit::WriteArchive(
      archive_, {FileEntry("same", "same bytes"), FileEntry("other", "other")});
  UpdateOptions only;
  only.only_changed = true;
  const auto before_id = files_->Inspect(archive_.string(), false);
  // The name differs from the entry's in letter case only, so this also shows that the comparison
  // finds its entry by the folded name.
  auto equal = Update(*files_, archive_, {}, {Source("SAME", "same bytes")}, only);
  ASSERT_TRUE(equal.ok()) << equal.error().ToString();
  EXPECT_FALSE(equal->written);
  EXPECT_EQ(equal->unchanged, 1);
  EXPECT_EQ(ReadBytes(archive_), std::string(image.begin(), image.end()));
  // Equal bytes alone could come from an identical copy renamed into place. The file's identity
  // tells the two apart.
  EXPECT_EQ((*files_->Inspect(archive_.string(), false))->identity,
            (*before_id)->identity);

  // Taken before the update, so that the equal file can be shown to keep its old stored bytes even
  // though the archive around it is rewritten.
  const std::vector<uint8_t> same_stored = ReadArchiveFile(archive_).stored[0];
  auto mixed = Update(*files_, archive_, {},
                      {Source("same", "same bytes"), Source("other", "changed")}, only);
  ASSERT_TRUE(mixed.ok()) << mixed.error().ToString();
  EXPECT_TRUE(mixed->written);
  EXPECT_EQ(mixed->unchanged, 1);
  EXPECT_EQ(mixed->replaced, 1);
  const ReadBack after = ReadArchiveFile(archive_);
  EXPECT_EQ(after.decoded.at("other"), "changed");
  EXPECT_EQ(after.stored[0], same_stored);

  // Same size, different bytes; and an entry whose data does not decode.
  std::vector<uint8_t> broken = testkit::BuiltArchive(
      {FileEntry("x", "abcdef"), WriterEntry{"y", 1, {0xFF, 0xFF}, true, 6}});
  WriteBytes(archive_, broken);
  // Both files are 6 bytes long, like their entries, so size cannot settle it. For x the content
  // must be compared up to its last letter; for y the entry fails to decode, which counts as
  // different.
  auto differ =
      Update(*files_, archive_, {}, {Source("x", "abcdeF"), Source("y", "yyyyyy")}, only);
  ASSERT_TRUE(differ.ok()) << differ.error().ToString();
  EXPECT_EQ(differ->replaced, 2);
  EXPECT_EQ(ReadArchiveFile(archive_).decoded,
            (std::map<std::string, std::string>{{"x", "abcdeF"}, {"y", "yyyyyy"}}));
}

// An update that changes nothing (its directories are all there) writes
// nothing: the archive keeps its file, not a copy renamed over it.
TEST_F(ArchiveUpdateTest, NothingToChangeWritesNothing) {
  const std::vector<uint8_t> image = testkit::WriteArchive(
      archive_, {DirEntry("d"), FileEntry("d\\a", "a"), FileEntry("e\\b", "b")});
  const auto before = files_->Inspect(archive_.string(), false);
  // The two names are found in different ways: "D" matches the entry d once case is folded, while
  // "e" has no entry and exists only as the directory of e\b.
  auto outcome = Update(*files_, archive_, {}, {AddDir("D"), AddDir("e")});
  ASSERT_TRUE(outcome.ok()) << outcome.error().ToString();
  EXPECT_FALSE(outcome->written);
  EXPECT_EQ(ReadBytes(archive_), std::string(image.begin(), image.end()));
  EXPECT_EQ((*files_->Inspect(archive_.string(), false))->identity, (*before)->identity);
}

// Every call the update makes to the file services is made to fail in
// turn, and every stop between entries is taken: each leaves the old
// archive byte for byte and nothing else beside it.
TEST_F(ArchiveUpdateTest, AFailureAtAnyStepLeavesTheOldArchiveWhole) {
  const std::string big = testkit::Repeated("payload-", 200'000);
  const std::vector<uint8_t> image = testkit::WriteArchive(
      archive_, {DirEntry("d"), FileEntry("d\\a", "aaaa"), FileEntry("d\\big", big),
                 FileEntry("d\\b", "bbbb")});
  const std::string original(image.begin(), image.end());
  const std::vector<UpdateAddition> additions = {Source("d\\a", "new a"),
                                                 Source("d\\c", "new c")};
  std::set<std::string> failed_calls;
  int k = 1;
  for (;; ++k) {
    // A guard against looping for ever, should the fault keep firing however high k goes.
    ASSERT_LT(k, 500) << "the faults never stopped";
    SCOPED_TRACE("failing call " + std::to_string(k));
    // Written afresh on each round, so that a round starts from the same bytes whatever the one
    // before it did.
    WriteBytes(archive_, image);
    testkit::FaultInjectingFileServices faulty(*files_, k);
    UpdateOptions options;
    options.threads = 0;  // the calls in one order, so that each is met
    // Removing d\b, together with the additions, makes a single run copy, replace, add and remove,
    // so the failing calls cover all four.
    auto outcome =
        Update(faulty, archive_, {false, false, false, true}, additions, options);
    // Once k is larger than the number of calls made, no fault fires and the update must succeed.
    // This is the normal end of the loop, and it leaves the updated archive for the check after
    // it.
    if (!faulty.fault_fired()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().ToString();
      break;
    }
    failed_calls.insert(faulty.failed_call());
    ASSERT_FALSE(outcome.ok()) << faulty.failed_call();
    // The error must still carry the injected cause and not one that arose while cleaning up after
    // it.
    EXPECT_NE(outcome.error().ToString().find(testkit::kInjectedFault),
              std::string::npos);
    EXPECT_EQ(ReadBytes(archive_), original);
    EXPECT_EQ(OtherFiles(dir_.path(), "data.grf"), std::set<std::string>{"src"});
    // A handle left open would also keep some systems from renaming or deleting the file.
    EXPECT_EQ(faulty.open_files(), 0);
  }
  // Guards the loop itself: if the update stopped making one of these calls, or the faults never
  // reached it, the rounds above could pass without having tested that step.
  for (const char* call :
       {"Inspect", "OpenForReading", "OpenIfRegularFile", "ReadAt", "BeginStage",
        "Append", "Sync", "Finish", "CommitStagedFile"}) {
    EXPECT_TRUE(failed_calls.count(call)) << call;
  }
  EXPECT_EQ(ReadArchiveFile(archive_).decoded.at("d\\c"), "new c");

  // A stop at each point the update asks for one.
  for (int stop_at = 1;; ++stop_at) {
    SCOPED_TRACE("stop at question " + std::to_string(stop_at));
    ASSERT_LT(stop_at, 500);
    WriteBytes(archive_, image);
    // Atomic because the default options use a thread beside the calling one, and either may ask.
    std::atomic<int> asked{0};
    UpdateOptions options;
    // Answers yes stop_at - 1 times and then no: with 1 the very first question stops the update,
    // with 3 the third does. When the update asks fewer times than that, it succeeds and the loop
    // ends.
    options.keep_going = [&] { return ++asked < stop_at; };
    auto outcome = Update(*files_, archive_, {}, additions, options);
    if (outcome.ok()) break;
    EXPECT_EQ(outcome.error().reason, "interrupted");
    EXPECT_EQ(ReadBytes(archive_), original);
    EXPECT_EQ(OtherFiles(dir_.path(), "data.grf"), std::set<std::string>{"src"});
  }
}

// The free space asked for before anything is written: less than the
// smallest the new archive can be refuses at once.
class LittleSpace : public testkit::FaultInjectingFileServices {
 public:
  // The fault number 0 is below the first call, counted from 1, so no call is made to fail and
  // only the free space is under the test's control.
  LittleSpace(FileServices& inner, int64_t free)
      : FaultInjectingFileServices(inner, 0), free_(free) {}
  Result<int64_t> FreeSpace(const std::string&) override { return free_; }
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    // Counted before the call is passed on, so that even an attempt that failed would show.
    ++stages;
    return FaultInjectingFileServices::BeginStage(path);
  }
  int stages = 0;

 private:
  int64_t free_;
};

TEST_F(ArchiveUpdateTest, RefusesWhenTheNewArchiveCannotFit) {
  const std::string content = testkit::Repeated("z", 100000);
  const std::vector<uint8_t> image =
      testkit::WriteArchive(archive_, {FileEntry("a", content)});
  UpdateOptions options;
  // Without a directory the free space is not asked for, and every case would go through.
  options.directory = dir_.path().string();
  // The old data is carried over whole and an entry is added, so the new archive cannot be smaller
  // than the old one: 0 and one byte less than the old size must fail. 100 bytes more leaves room
  // for the record and two bytes of b.
  for (int64_t free : {int64_t{0}, static_cast<int64_t>(image.size()) - 1,
                       static_cast<int64_t>(image.size()) + 100}) {
    SCOPED_TRACE(free);
    WriteBytes(archive_, image);
    LittleSpace files(*files_, free);
    auto outcome = Update(files, archive_, {}, {Source("b", "bb")}, options);
    // The 20 is only a dividing line between the values tried, which lie at most 1 below or 100
    // above the old size.
    const bool fits = free > static_cast<int64_t>(image.size()) + 20;
    EXPECT_EQ(outcome.ok(), fits) << (outcome.ok() ? "" : outcome.error().ToString());
    if (!fits) {
      EXPECT_NE(outcome.error().reason.find("needs at least"), std::string::npos);
      // No staging file was even begun, so the refusal came before any writing.
      EXPECT_EQ(files.stages, 0);
    }
  }
}

// Archives that cannot be read are refused with their reason, and nothing
// is written.
TEST_F(ArchiveUpdateTest, ADamagedArchiveIsRefusedWithItsReason) {
  const std::vector<uint8_t> good =
      testkit::BuiltArchive({FileEntry("a", "aaaa"), FileEntry("b", "bbbb")});
  struct Damage {
    std::string about;
    // Changes a fresh copy of the good archive in place, so the damages do not add up from case to
    // case.
    std::function<void(std::vector<uint8_t>&)> apply;
    std::string reason;  // part of the error's text
  };
  const int32_t table = testkit::TableOffsetOf(good);
  // The footer fields are reached from the end, the count at 3 bytes before it and the table
  // offset at 9, so an image cut to 5 bytes cannot hold them. The values 1 << 30 and 1 << 20 lie
  // far past the end of this tiny archive.
  const std::vector<Damage> cases = {
      {"shorter than a footer", [](auto& im) { im.resize(5); }, "footer"},
      {"a count of 0", [](auto& im) { testkit::StoreInt16At(im, im.size() - 3, 0); },
       "count"},
      {"a table offset past the end",
       [](auto& im) { testkit::StoreInt32At(im, im.size() - 9, 1 << 30); }, "table"},
      {"data past the end",
       [&](auto& im) { testkit::StoreInt32At(im, table + 2, 1 << 20); }, "past the end"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.about);
    std::vector<uint8_t> image = good;
    d.apply(image);
    WriteBytes(archive_, image);
    auto outcome = Update(*files_, archive_, {}, {Source("c", "c")});
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().ToString().find(d.reason), std::string::npos)
        << outcome.error().ToString();
    // Compared with the damaged image, not the good one: a refused archive is neither repaired nor
    // cut short.
    EXPECT_EQ(ReadBytes(archive_), std::string(image.begin(), image.end()));
    EXPECT_EQ(OtherFiles(dir_.path(), "data.grf"), std::set<std::string>{"src"});
  }
  // Not an archive file at all.
  fs::remove(archive_);
  // Nothing is at the path now, and the update must fail instead of starting a new archive. The
  // removal also frees the name for the directory made next.
  EXPECT_FALSE(Update(*files_, archive_, {}, {Source("c", "c")}).ok());
  fs::create_directory(archive_);
  auto directory = Update(*files_, archive_, {}, {Source("c", "c")});
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().reason.find("directory"), std::string::npos);
}

}  // namespace
}  // namespace quarlex
