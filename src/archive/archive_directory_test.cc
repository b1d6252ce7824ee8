/*
 * Checks the reading of an archive's entry table, the decoding of names and the bounds tests on
 * single entries, with archives built in memory. Build makes a well-formed archive, and Changed
 * wraps it with an edit of its bytes, mostly through SetCount and SetTableOffset. Read passes the
 * bytes to ReadArchiveDirectory and keeps the result beside the callbacks made on the way, so a
 * test can compare what was reported with what was returned. The tests of ReadableDataSize and
 * CheckEntryBounds need no archive: they fill an ArchiveEntry by hand and pass a length.
 */
#include "archive/archive_directory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "base/coding.h"
#include "io/memory_file.h"

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Build(const std::vector<WriterEntry>& entries, const WriterOptions& options = {}) {
  // EXPECT rather than ASSERT below, because an ASSERT returns without a value and this function
  // has one to return. The message after << is evaluated on failure alone, so error() is not
  // called on a good result.
  Result<Bytes> archive = BuildArchive(entries, options);
  EXPECT_TRUE(archive.ok()) << archive.error().ToString();
  return archive.ok() ? *archive : Bytes{};
}

// An entry without data. In an archive of such entries the table starts at offset 1, and each
// record takes 15 bytes plus its name, so the record after Dir("a") starts 16 bytes into the
// table. The cases that patch single bytes rely on this.
WriterEntry Dir(std::string name, uint8_t kind = kEntryDirectory) {
  return WriterEntry{.name = std::move(name), .kind = kind};
}

WriterEntry File(std::string name, std::string text) {
  // The bytes are copied by iterator range, so a zero byte inside the text would be kept.
  return WriterEntry{.name = std::move(name),
                     .kind = kEntryFile,
                     .data = Bytes(text.begin(), text.end())};
}

void SetCount(Bytes& archive, uint16_t count) {
  // EntryCount lies at L-3. The place is counted back from the end, so the archive must already
  // have its footer.
  EncodeFixed16(&archive[archive.size() - 3], count);
}
void SetTableOffset(Bytes& archive, int32_t offset) {
  // TableOffset lies at L-9. The cast keeps the bits of a negative offset: INT32_MIN is stored as
  // 0x80000000 and must be read back as negative.
  EncodeFixed32(&archive[archive.size() - 9], static_cast<uint32_t>(offset));
}
int32_t TableOffsetOf(const Bytes& archive) {
  return static_cast<int32_t>(DecodeFixed32(&archive[archive.size() - 9]));
}

// What a read did: its result and the callbacks it made.
struct ReadOutcome {
  // Starts as a failure, so that an outcome no read has filled cannot pass for an empty table.
  Result<std::vector<ArchiveEntry>> result = Error{};
  bool before_table_called = false;
  // Copies of the entries as they were when reported, with their index. Comparing them with the
  // returned table shows that an entry was already complete at its callback.
  std::vector<std::pair<int, ArchiveEntry>> on_entry_calls;
};

ReadOutcome Read(Bytes archive) {
  MemoryReadableFile file(std::move(archive), "test.grf");
  ReadOutcome outcome;
  // Set when an entry is reported before before_table has run. The order is checked here, so it
  // holds for every test that goes through Read.
  bool entries_before_header = false;
  outcome.result = ReadArchiveDirectory(
      file,
      [&] {
        outcome.before_table_called = true;
        return Status::Ok();
      },
      [&](int index, const ArchiveEntry& entry) {
        if (!outcome.before_table_called) entries_before_header = true;
        outcome.on_entry_calls.emplace_back(index, entry);
        return Status::Ok();
      });
  EXPECT_FALSE(entries_before_header);
  return outcome;
}

// Only the fields the cases below vary; offsets and sizes are checked by the
// writer's round trips.
struct Expected {
  uint8_t kind;
  std::string name;
  uint8_t name_length;
};

struct EdgeCase {
  const char* what;
  std::function<Bytes()> archive;
  bool ok;
  bool before_table_called;
  std::vector<Expected> entries;  // also the on_entry calls, in order
};

Bytes Count32767() {
  // 32767 is 0x7FFF, the largest positive count a signed 16-bit field holds. The records have
  // empty names, 15 bytes each, except the last, whose name shows that the walk ended on the right
  // record.
  std::vector<WriterEntry> entries(kMaxEntryCount, Dir(""));
  entries.back().name = "last";
  return Build(entries);
}

// An archive of `entries` that `change` then damages: how the cases below
// make archives no writer would.
std::function<Bytes()> Changed(std::vector<WriterEntry> entries,
                               std::function<void(Bytes&)> change) {
  // The entries and the change are moved into the closure, since the arguments are gone by the
  // time a case runs. Each call builds a fresh archive and changes only that one.
  return [entries = std::move(entries), change = std::move(change)] {
    Bytes a = Build(entries);
    change(a);
    return a;
  };
}

// The two flags of a case tell the refusals apart. A bad count fails before before_table is
// called; table offset 0 fails after it. Count 0x8000 needs its own case: -32768 - 1 wraps to
// 32767 in 16 bits, so a test of the upper index alone would accept it.
TEST(ReadArchiveDirectoryTest, EdgeCases) {
  const EdgeCase cases[] = {
      {"kinds 0, 3 and 255 and an empty name",
       [] {
         return Build({Dir("a", 0), Dir("", 3), Dir("b", 255), File("c", "x")});
       },
       true,
       true,
       {{0, "a", 1}, {3, "", 0}, {255, "b", 1}, {kEntryFile, "c", 1}}},
      {"'/' becomes '\\', '\\' stays",
       [] {
         return Build({File("data/texture/a.bmp", "bmp"), Dir("data\\sub")});
       },
       true,
       true,
       {{kEntryFile, "data\\texture\\a.bmp", 18}, {kEntryDirectory, "data\\sub", 8}}},
      {"name cut at its first zero byte",
       [] {
         // The length 7 is given because a string made from the literal alone would end at the
         // zero byte. NameLength stays 7 though Name is "abc": the reader must step over all seven
         // bytes to find "next".
         return Build({File(std::string("abc\0def", 7), "z"), Dir("next")});
       },
       true,
       true,
       {{kEntryFile, "abc", 7}, {kEntryDirectory, "next", 4}}},
      {"count 1",
       [] { return Build({Dir("only")}); },
       true,
       true,
       {{kEntryDirectory, "only", 4}}},
      {"count 0",
       Changed({Dir("a")}, [](Bytes& a) { SetCount(a, 0); }),
       false,
       false,
       {}},
      {"count 0xFFFF",
       Changed({Dir("a")}, [](Bytes& a) { SetCount(a, 0xFFFF); }),
       false,
       false,
       {}},
      {"count 0x8000",
       Changed({Dir("a")}, [](Bytes& a) { SetCount(a, 0x8000); }),
       false,
       false,
       {}},
      {"eight-byte archive",
       [] { return Bytes{1, 0, 0, 0, 0, 0, 1, 0}; },
       false,
       false,
       {}},
      {"table offset 0",
       Changed({Dir("a")}, [](Bytes& a) { SetTableOffset(a, 0); }),
       false,
       true,
       {}},
      {"table offset 1: the first byte is skipped",
       Changed({Dir("a"), Dir("b")},
               [](Bytes& a) {
                 // Makes sure that byte 0 lies before the table, so that the next line changes no
                 // record.
                 EXPECT_EQ(TableOffsetOf(a), 1);
                 // The reader does read this byte, at TableOffset - 1, but its value must not
                 // matter.
                 a[0] = 0xA5;
               }),
       true,
       true,
       {{kEntryDirectory, "a", 1}, {kEntryDirectory, "b", 1}}},
      {"footer filler and separators are never read",
       [] {
         // Bytes that would show up in the count, the offset or a name if the reader took one of
         // them for part of a field.
         WriterOptions options;
         options.footer_filler[0] = 0xFF;
         options.footer_filler[1] = 0x80;
         options.footer_filler[2] = 0x7F;
         options.separator = 0xEE;
         return Build({Dir("a"), File("a\\b", "text")}, options);
       },
       true,
       true,
       {{kEntryDirectory, "a", 1}, {kEntryFile, "a\\b", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOutcome outcome = Read(c.archive());
    // The message needs the test for ok(), because this check can also fail when a read succeeds
    // that should not, and then there is no error to print.
    EXPECT_EQ(outcome.result.ok(), c.ok)
        << (outcome.result.ok() ? "" : outcome.result.error().ToString());
    EXPECT_EQ(outcome.before_table_called, c.before_table_called);
    // Must end the test on a mismatch: the loop below indexes both lists by the same i.
    ASSERT_EQ(outcome.on_entry_calls.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const auto& [index, entry] = outcome.on_entry_calls[i];
      EXPECT_EQ(index, static_cast<int>(i));
      EXPECT_EQ(entry.Kind, c.entries[i].kind);
      EXPECT_EQ(entry.Name, c.entries[i].name);
      EXPECT_EQ(entry.NameLength, c.entries[i].name_length);
      if (outcome.result.ok()) {
        EXPECT_EQ(entry, (*outcome.result)[i]);
      }
    }
    if (outcome.result.ok()) {
      EXPECT_EQ(outcome.result->size(), c.entries.size());
    } else {
      // A refusal names the archive by the path Read gave it.
      EXPECT_EQ(outcome.result.error().path, "test.grf");
    }
  }
}

TEST(ReadArchiveDirectoryTest, FullCountOf32767) {
  ReadOutcome outcome = Read(Count32767());
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().ToString();
  ASSERT_EQ(outcome.result->size(), static_cast<size_t>(kMaxEntryCount));
  EXPECT_EQ(outcome.result->back().Name, "last");
  // Indexes count from 0, so the last of 32767 records is reported as 32766.
  EXPECT_EQ(outcome.on_entry_calls.back().first, kMaxEntryCount - 1);
}

TEST(ReadArchiveDirectoryTest, CallbackFailureEndsTheRead) {
  MemoryReadableFile file(Build({Dir("a"), Dir("b"), Dir("c")}));
  int calls = 0;
  auto result = ReadArchiveDirectory(
      file, [] { return Status::Ok(); },
      [&](int index, const ArchiveEntry&) -> Status {
        ++calls;
        // Fails on the second of three records, so the third must not be reported and calls stops
        // at 2.
        if (index == 1) return Error{"write line", "FS.log", "disk full"};
        return Status::Ok();
      });
  ASSERT_FALSE(result.ok());
  // The callback's own reason comes back unchanged, without the "not an archive, or truncated"
  // prefix that the reader puts before its own refusals.
  EXPECT_EQ(result.error().reason, "disk full");
  EXPECT_EQ(calls, 2);

  // A failure of before_table must end the read before the first record, although this archive is
  // well formed.
  MemoryReadableFile again(Build({Dir("a")}));
  auto refused = ReadArchiveDirectory(
      again,
      [] {
        return Status(Error{"write line", "FS.log", "disk full"});
      },
      [&](int, const ArchiveEntry&) {
        ADD_FAILURE() << "no entry after a failed header";
        return Status::Ok();
      });
  EXPECT_FALSE(refused.ok());
}

// Inputs that would make a trusting reader read outside the file or reserve
// memory for a table that is not there.
struct BoundsCase {
  const char* what;
  std::function<Bytes()> archive;
  std::string reason_part;
  // The records reported before the failure. A record whose name is complete counts even if its
  // separator is missing.
  size_t on_entry_calls;
};

// Traced for Dir("a") and Dir("b"): the table starts at 1, the records take 32 bytes and the
// footer 9, 42 in all. With count 3, record 2 starts at 33 and has 9 bytes: 1 for NameLength, 1
// for Kind, 4 for Offset, and 3 where CompressedSize needs 4. In the separator case, NameLength 11
// covers the name byte, the separator and the footer, which leaves nothing for the separator read.
TEST(ReadArchiveDirectoryTest, BoundsHold) {
  const BoundsCase cases[] = {
      {"table offset past the end",
       Changed({Dir("a")},
               [](Bytes& a) { SetTableOffset(a, static_cast<int32_t>(a.size()) + 100); }),
       "past the end of the", 0},
      {"table offset at the end",
       Changed({Dir("a")},
               [](Bytes& a) { SetTableOffset(a, static_cast<int32_t>(a.size())); }),
       "past the end of the", 0},
      // A record read from the footer's last bytes runs out in its Offset.
      {"table offset inside the footer",
       Changed({Dir("a")},
               [](Bytes& a) { SetTableOffset(a, static_cast<int32_t>(a.size()) - 4); }),
       "record 0 offset", 0},
      {"table offset at INT32_MAX",
       Changed({Dir("a")}, [](Bytes& a) { SetTableOffset(a, INT32_MAX); }),
       "past the end of the", 0},
      {"negative table offset",
       Changed({Dir("a")}, [](Bytes& a) { SetTableOffset(a, INT32_MIN); }), "below 1", 0},
      // Records are read one by one: those that the file holds are seen
      // before the one it cannot hold fails (here read from the footer).
      {"count one more than the records",
       Changed({Dir("a"), Dir("b")}, [](Bytes& a) { SetCount(a, 3); }),
       "record 2 compressed size", 2},
      {"largest count in a tiny archive",
       Changed({Dir("a")}, [](Bytes& a) { SetCount(a, kMaxEntryCount); }), "record 1", 1},
      {"name running past the end",
       // The second record's NameLength.
       Changed({Dir("a"), Dir("b")}, [](Bytes& a) { a[TableOffsetOf(a) + 16] = 255; }),
       "record 1 name", 1},
      {"separator past the end",
       // The second name reaches the end.
       Changed({Dir("a"), Dir("b")},
               [](Bytes& a) { a[TableOffsetOf(a) + 16] = 1 + 1 + 9; }),
       "record 1 separator", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOutcome outcome = Read(c.archive());
    ASSERT_FALSE(outcome.result.ok());
    // Each case here has an acceptable count, so the failure comes after before_table.
    EXPECT_TRUE(outcome.before_table_called);
    EXPECT_NE(outcome.result.error().reason.find(c.reason_part), std::string::npos)
        << outcome.result.error().ToString();
    // rfind with position 0 matches at the start of the string only, so this tests for the prefix.
    EXPECT_EQ(outcome.result.error().reason.rfind("not an archive, or truncated: ", 0),
              0u)
        << outcome.result.error().ToString();
    EXPECT_EQ(outcome.on_entry_calls.size(), c.on_entry_calls);
  }
}

// A table may end in the footer: the footer's first bytes serve as the last
// record's separator, or as the end of its name and its separator.
TEST(ReadArchiveDirectoryTest, ARecordMayEndInTheFooter) {
  struct Case {
    const char* what;
    uint8_t name_length;
    std::string name;  // as decoded from the footer's bytes
  };
  const Case cases[] = {
      {"separator", 0, ""},
      // Stored 0x01, 0x00 (TableOffset 1) decode to 0x10 and a zero byte,
      // where the name ends.
      {"two name bytes and the separator", 2, "\x10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte before the table, one record of 14 bytes before its name,
    // and the footer: TableOffset 1, two bytes, count 1, one byte.
    Bytes archive = {0xEE, c.name_length, kEntryDirectory};
    // Adds 12 zero bytes after NameLength and Kind: Offset, CompressedSize and Size, all 0. The
    // footer then starts where the name would.
    archive.resize(1 + 14, 0);
    const Bytes footer = {0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x01, 0x00, 0xCC};
    archive.insert(archive.end(), footer.begin(), footer.end());
    ReadOutcome outcome = Read(archive);
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().ToString();
    ASSERT_EQ(outcome.result->size(), 1u);
    EXPECT_EQ((*outcome.result)[0].Kind, kEntryDirectory);
    EXPECT_EQ((*outcome.result)[0].NameLength, c.name_length);
    // With NameLength 2 the name ends at its second byte, so Name has one character, and the third
    // footer byte serves as the separator.
    EXPECT_EQ((*outcome.result)[0].Name, c.name);
    EXPECT_EQ(outcome.on_entry_calls.size(), 1u);
  }
}

// A stored '/' right after a byte of 0x80 or above keeps the name as stored
// beside Name, whose '/' are '\\' as always.
TEST(ReadArchiveDirectoryTest, KeepsTheStoredNameWhenASlashFollowsAHighByte) {
  // The names are given as they read once the halves are swapped back. An empty as_stored means
  // that NameAsStored must stay empty: in "/\x81" the high byte comes after the '/', and 0x7F is
  // just below the limit. One '/' after a high byte keeps the whole name, so "d\x81/f\\g/h" keeps
  // its second '/' too.
  struct Case {
    std::string stored, name, as_stored;
  };
  const Case cases[] = {
      {"data/a.txt", "data\\a.txt", ""},
      {"b\x81/.txt", "b\x81\\.txt", "b\x81/.txt"},
      {"d\x81/f\\g/h", "d\x81\\f\\g\\h", "d\x81/f\\g/h"},
      {"b\x81\\.txt", "b\x81\\.txt", ""},  // a stored '\\' is the name's own
      {"\x7F/x", "\x7F\\x", ""},
      {"/\x81", "\\\x81", ""},
      {std::string("b\x81\0/x", 4), "b\x81", ""},  // cut at the zero byte
  };
  // Repeated between fillers of every length, so that the reader's buffer
  // ends inside each case's record somewhere, as well as holding it whole.
  constexpr size_t kRounds = 1500;
  std::vector<WriterEntry> entries;
  for (size_t round = 0; round < kRounds; ++round) {
    for (const Case& c : cases) entries.push_back(Dir(c.stored));
    // Filler lengths run from 0 to 255, every value NameLength can hold, and shift the records
    // that follow by a different amount each round.
    entries.push_back(Dir(std::string(round % 256, 'p')));
  }
  ReadOutcome outcome = Read(Build(entries));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().ToString();
  ASSERT_EQ(outcome.result->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // A round is the seven cases and one filler, so i % 8 gives the case, and 7 means the filler.
    const size_t c = i % (std::size(cases) + 1);
    const ArchiveEntry& read = (*outcome.result)[i];
    if (c == std::size(cases)) {
      ASSERT_EQ(read.Name, entries[i].name) << i;
      continue;
    }
    ASSERT_EQ(read.Name, cases[c].name) << i;
    ASSERT_EQ(read.NameAsStored, cases[c].as_stored) << i;
  }
}

TEST(DecodeNameTest, SwapsHalvesOfEveryByte) {
  EXPECT_EQ(DecodeName("\x16\x26\x36"), "abc");
  // The bytes 0xF2 and 0xC5 decode to 0x2F and 0x5C, '/' and '\'. DecodeName leaves the '/' alone;
  // replacing it is a later step of the table reader.
  EXPECT_EQ(DecodeName("\xF2\xC5"), "/\\");
  EXPECT_EQ(DecodeName(std::string("\x00\x16", 2)), std::string("\x00\x61", 2));
  std::string all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeName(DecodeName(all)), all);
  EXPECT_EQ(DecodeName(""), "");
  EXPECT_EQ(EncodeName("abc"), "\x16\x26\x36");
  EXPECT_EQ(DecodeName(EncodeName(all)), all);
}

struct EntryBoundsCase {
  const char* what;
  int32_t offset, compressed_size, size;
  int64_t archive_length;
  std::string reason_part;  // empty: accepted
};

// The result is the smaller of CompressedSize and the bytes from Offset to the end: offset 10 and
// 91 claimed in 100 bytes gives 90. In the last case Offset plus CompressedSize is 2^31, one more
// than an int32_t holds, so adding them in 32 bits would overflow.
TEST(ReadableDataSizeTest, IsWhatTheArchiveHoldsOfTheData) {
  struct Case {
    int32_t offset, compressed_size;
    int64_t archive_length, readable;
  };
  const Case cases[] = {
      {10, 90, 100, 90},
      {10, 89, 100, 89},
      {10, 91, 100, 90},
      {99, INT32_MAX, 100, 1},
      {100, 5, 100, 0},
      {101, 5, 100, 0},
      {-1, 5, 100, 0},
      {INT32_MAX, INT32_MAX, INT32_MAX, 0},
      {2, INT32_MAX - 1, INT32_MAX, INT32_MAX - 2},
  };
  for (const Case& c : cases) {
    ArchiveEntry entry;
    entry.Kind = kEntryFile;
    entry.Offset = c.offset;
    entry.CompressedSize = c.compressed_size;
    entry.Size = 1;
    EXPECT_EQ(ReadableDataSize(entry, c.archive_length), c.readable)
        << c.offset << " " << c.compressed_size << " " << c.archive_length;
  }
}

// The limit is eight output bytes for each byte held, not for each byte claimed. At offset 90 of
// 100 there are 10 bytes, so Size 80 passes and 81 fails, although 213 are claimed.
TEST(CheckEntryBoundsTest, DataStartsInsideArchiveAndSizeReachable) {
  const EntryBoundsCase cases[] = {
      {"data ends at the archive's end", 10, 90, 720, 100, ""},
      {"size exactly eight times", 0, 1, 8, 100, ""},
      {"negative offset", -1, 10, 10, 100, "offset -1 is negative"},
      // Data claimed past the end is decoded from the bytes the archive
      // holds; only a size those bytes cannot reach is refused at once.
      {"data claimed past the end", 50, 51, 51, 100, ""},
      {"data claimed far past the end", 90, 213, 80, 100, ""},
      {"size beyond the bytes held", 90, 213, 81, 100,
       "from 10 compressed bytes (of 213 claimed; the archive ends there) (at most 80)"},
      {"data starting at the end", 100, 1, 1, 100, "starts past the end"},
      {"data starting past the end", 101, 1, 1, 100, "starts past the end"},
      {"sum overflows 32 bits", INT32_MAX, INT32_MAX, 1, INT32_MAX,
       "starts past the end"},
      {"sum one past the largest archive", 2, INT32_MAX - 1, 1, INT32_MAX, ""},
      {"size over eight times", 0, 10, 81, 100, "at most 80"},
      {"2 GiB claimed by a tiny entry", 0, 16, INT32_MAX, 100, "at most 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveEntry entry;
    entry.Kind = kEntryFile;
    entry.Offset = c.offset;
    entry.CompressedSize = c.compressed_size;
    entry.Size = c.size;
    // CheckEntryBounds is not given the archive's path, so its errors carry the entry's name as
    // their path, which is tested below.
    entry.Name = "a\\b.txt";
    Status status = CheckEntryBounds(entry, c.archive_length);
    if (c.reason_part.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().ToString();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().path, "a\\b.txt");
      EXPECT_NE(status.error().reason.find(c.reason_part), std::string::npos)
          << status.error().ToString();
    }
  }
}

}  // namespace
}  // namespace quarlex
