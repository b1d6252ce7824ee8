/*
 * Checks the writer from both ends: archives from BuildArchive are read back through the directory
 * reader and the decompressor, and bytes streamed through ArchiveLayout are compared with
 * BuildArchive's. The refusal tests sit right at the format's limits and look for a piece of the
 * reason, so that a refusal for some other cause does not pass. ReadBack does the decoding for the
 * round-trip tests and keeps its data in step with the entries.
 */
#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/compress.h"
#include "archive/decompress.h"
#include "io/memory_file.h"

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;

// The standard fixes the output of mt19937 for a given seed, so a failure repeats with the same
// bytes.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads an archive back and decodes every file entry with data.
struct Unpacked {
  // The two vectors run in parallel: `data[i]` belongs to `entries[i]`.
  std::vector<ArchiveEntry> entries;
  std::vector<Bytes> data;  // empty for entries without data
};

Unpacked ReadBack(const Bytes& archive) {
  MemoryReadableFile file(archive);
  auto entries = ReadArchiveDirectory(file, nullptr, nullptr);
  EXPECT_TRUE(entries.ok()) << entries.error().ToString();
  Unpacked out;
  // Nothing to decode after a failed read. The callers' ASSERT on the number of entries then ends
  // the test before they index into the result.
  if (!entries.ok()) return out;
  out.entries = *entries;
  for (const ArchiveEntry& entry : out.entries) {
    Bytes data;
    if (entry.CompressedSize > 0 && entry.Size > 0) {
      // The bounds are checked before the read, so a bad record is reported under its entry's
      // name.
      EXPECT_TRUE(CheckEntryBounds(entry, file.Length()).ok()) << entry.Name;
      Bytes in(entry.CompressedSize);
      EXPECT_TRUE(file.ReadAt(entry.Offset, in).ok());
      data.resize(entry.Size);
      Status s = DecompressEntry(in, data);
      EXPECT_TRUE(s.ok()) << entry.Name << ": " << s.error().ToString();
    }
    // Pushed for skipped entries as well, or later indexes would shift.
    out.data.push_back(std::move(data));
  }
  return out;
}

TEST(BuildArchiveTest, RoundTripsEntriesInOrder) {
  // One entry for each path through the writer: no data, compressible, empty, incompressible,
  // highly repetitive, already compressed, and a kind that is neither file nor directory. "as
  // given" has 8 bytes, hence the `size` of 8.
  const std::vector<WriterEntry> entries = {
      {.name = "data", .kind = kEntryDirectory},
      {.name = "data\\text.txt", .data = Text("hello hello hello hello world\r\n")},
      {.name = "data\\empty.txt"},
      {.name = "data\\noise.bin", .data = RandomBytes(5000, 1)},
      {.name = "data\\zeros.bin", .data = Bytes(100000, 0)},
      {.name = "data\\stored.bin",
       .data = StoreEntry(Text("as given")),
       .compressed = true,
       .size = 8},
      {.name = "odd", .kind = 7},
  };
  Result<Bytes> archive = BuildArchive(entries);
  ASSERT_TRUE(archive.ok()) << archive.error().ToString();
  Unpacked back = ReadBack(*archive);
  ASSERT_EQ(back.entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(back.entries[i].Name, entries[i].name);
    EXPECT_EQ(back.entries[i].Kind, entries[i].kind);
    // The conditional yields a temporary copy, which the const reference keeps alive for the loop
    // body.
    const Bytes& expected = entries[i].compressed ? Text("as given") : entries[i].data;
    EXPECT_EQ(back.data[i], expected);
  }
  EXPECT_EQ(back.entries[2].CompressedSize, 0);
  EXPECT_EQ(back.entries[2].Size, 0);
  EXPECT_EQ(back.entries[0].Offset, 0);  // a directory has no data
  // The zeros compress close to the 8:1 limit; the noise costs at most a flag byte per 8
  // bytes.
  EXPECT_LT(back.entries[4].CompressedSize, 100000 / 7);
  // 5000 literals take 625 flag bytes, so the bound is 5626 bytes.
  EXPECT_LE(back.entries[3].CompressedSize, 5000 + 5000 / 8 + 1);
}

TEST(BuildArchiveTest, ThreadCountDoesNotChangeTheBytes) {
  std::vector<WriterEntry> entries;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 100 to 3883 bytes, so the threads finish their entries at different times.
    Bytes data = RandomBytes(100 + 97 * i, i);
    // Copies every third byte 40 places on. For 100 bytes, k runs from 0 to 57 and the writes end
    // at 97, inside the buffer.
    for (size_t k = 0; k + 40 < data.size(); k += 3) data[k + 40] = data[k];
    entries.push_back({.name = "f" + std::to_string(i), .data = data});
  }
  WriterOptions one, many;
  // One thread means the caller works alone; with 7, six workers share the 40 entries with it.
  one.compress_threads = 1;
  many.compress_threads = 7;
  Result<Bytes> a = BuildArchive(entries, one), b = BuildArchive(entries, many);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(*a == *b);
  // Equal archives could still be equally wrong, so one of them is decoded as well.
  Unpacked back = ReadBack(*b);
  ASSERT_EQ(back.data.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(back.data[i], entries[i].data);
}

TEST(BuildArchiveTest, LeadingBytesMoveTheData) {
  WriterOptions options;
  options.leading_bytes = 1000;
  Result<Bytes> archive =
      BuildArchive({{.name = "a", .data = Text("abcabcabc")}}, options);
  ASSERT_TRUE(archive.ok());
  Unpacked back = ReadBack(*archive);
  ASSERT_EQ(back.entries.size(), 1u);
  // The first data follows the leading bytes directly, so its offset equals their number.
  EXPECT_EQ(back.entries[0].Offset, 1000);
  EXPECT_EQ(back.data[0], Text("abcabcabc"));
}

// `reason_part` is a piece of the message that tells which limit refused the archive.
struct RefusalCase {
  const char* what;
  std::vector<WriterEntry> entries;
  int leading_bytes;
  std::string reason_part;
};

TEST(BuildArchiveTest, RefusesWhatTheFormatCannotHold) {
  const int64_t two_gib = int64_t{1} << 31;
  // The last case gets through CheckEntries: 2 GiB - 4096 + 9 + 32 is 4055 bytes short of the
  // limit. The 4096 random bytes hardly compress, so AddDataSizes refuses them. The other cases
  // stop in CheckEntries. None reaches LayOut, so the huge sizes are never allocated.
  const RefusalCase cases[] = {
      {"name of 256 bytes", {{.name = std::string(256, 'n')}}, 1, "name of 256 bytes"},
      {"32768 entries",
       std::vector<WriterEntry>(32768, WriterEntry{.name = "d", .kind = 2}), 1,
       "32768 entries"},
      {"no entry", {}, 1, "at least one entry"},
      {"table offset 0", {{.name = "d", .kind = 2}}, 0, "at least 1"},
      // leading bytes + one 16-byte record + footer = exactly 2 GiB
      {"table reaching 2 GiB",
       {{.name = "d", .kind = 2}},
       static_cast<int>(two_gib - 16 - 9),
       "below 2 GiB"},
      {"data reaching 2 GiB",
       {{.name = "d", .kind = 2}, {.name = "f", .data = RandomBytes(4096, 2)}},
       static_cast<int>(two_gib - 4096),
       "below 2 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriterOptions options;
    options.leading_bytes = c.leading_bytes;
    Result<Bytes> archive = BuildArchive(c.entries, options);
    // Stops here if an archive was built, since error() below needs a failed result.
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error().operation, "build archive");
    EXPECT_NE(archive.error().reason.find(c.reason_part), std::string::npos)
        << archive.error().ToString();
  }
  // The limits themselves are allowed.
  EXPECT_TRUE(BuildArchive({{.name = std::string(255, 'n'), .kind = 2}}).ok());
}

// The layout, fed piece by piece, writes the same bytes as BuildArchive of
// the same entries already compressed.
TEST(ArchiveLayoutTest, WritesWhatBuildArchiveWrites) {
  const Bytes first = CompressEntry(Text("first file, first file"));
  const Bytes second = CompressEntry(RandomBytes(3000, 4));
  // Marked compressed so that BuildArchive stores these bytes unchanged, as the layout does. The
  // sizes are the lengths before compression: the text has 22 characters.
  const std::vector<WriterEntry> entries = {
      {.name = "dir", .kind = 2},
      {.name = "dir\\a.txt", .data = first, .compressed = true, .size = 22},
      {.name = "dir\\b.bin", .data = second, .compressed = true, .size = 3000},
      {.name = "empty.txt", .data = {}, .compressed = true, .size = 0},
  };
  Bytes streamed;
  int pieces = 0;
  ArchiveLayout layout([&](std::span<const uint8_t> bytes) {
    streamed.insert(streamed.end(), bytes.begin(), bytes.end());
    ++pieces;
    return Status::Ok();
  });
  for (const WriterEntry& e : entries) {
    // Chooses the overload as BuildArchive would: the directory gets zeros, the empty file a data
    // record.
    Status added = e.kind == 2 ? layout.AddEntry(e.name, e.kind)
                               : layout.AddEntry(e.name, e.kind, e.data, e.size);
    ASSERT_TRUE(added.ok()) << added.error().ToString();
  }
  // The data went out as it was added, before the table.
  EXPECT_EQ(streamed.size(), 1 + first.size() + second.size());
  ASSERT_TRUE(layout.Finish().ok());
  // After Finish, size() must agree with what the sink really received.
  EXPECT_EQ(static_cast<int64_t>(streamed.size()), layout.size());
  auto built = BuildArchive(entries);
  ASSERT_TRUE(built.ok()) << built.error().ToString();
  EXPECT_EQ(streamed, *built);
  // Six calls are made: the leading byte, three for data (one of them empty), the table and the
  // footer.
  EXPECT_GT(pieces, 3);
}

// A refused entry sends nothing to the sink, and the reason names the limit.
TEST(ArchiveLayoutTest, RefusesAnEntryBeforeWritingIt) {
  const int64_t two_gib = int64_t{1} << 31;
  struct Case {
    const char* what;
    int leading_bytes;
    std::string name;
    size_t data_bytes;
    std::string reason_part;
  };
  const Case cases[] = {
      {"name of 256 bytes", 1, std::string(256, 'n'), 10, "name of 256 bytes"},
      // leading bytes + 100 bytes of data + its record + footer = 2 GiB
      {"data reaching 2 GiB", static_cast<int>(two_gib - 100 - 16 - 9), "f", 100,
       "below 2 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bytes are counted and not kept, so almost 2 GiB of leading zeros need no memory here.
    int64_t sent = 0;
    WriterOptions options;
    options.leading_bytes = c.leading_bytes;
    ArchiveLayout layout(
        [&](std::span<const uint8_t> bytes) {
          sent += static_cast<int64_t>(bytes.size());
          return Status::Ok();
        },
        options);
    const Bytes data(c.data_bytes, 'x');
    // The layout does not decode the data, so a `size` of 10 that does not match it plays no part
    // in the refusal.
    Status added = layout.AddEntry(c.name, 1, data, 10);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().reason.find(c.reason_part), std::string::npos)
        << added.error().ToString();
    // Covers the leading bytes too, which are held back until an entry is accepted.
    EXPECT_EQ(sent, 0);
    // One byte less of data fits.
    if (c.data_bytes == 100) {
      // The refusal left the layout's totals as they were, so the sum is now 2 GiB - 1, the
      // largest size allowed.
      EXPECT_TRUE(layout.AddEntry(c.name, 1, Bytes(99, 'x'), 99).ok());
    }
  }
  ArchiveLayout counted([](std::span<const uint8_t>) { return Status::Ok(); });
  // The same name each time is fine, as the layout does not look for duplicates. The records come
  // to about 512 KiB, so the count is the limit that is met.
  for (int i = 0; i < kMaxEntryCount; ++i) {
    ASSERT_TRUE(counted.AddEntry("d", 2).ok());
  }
  Status one_more = counted.AddEntry("d", 2);
  ASSERT_FALSE(one_more.ok());
  EXPECT_NE(one_more.error().reason.find("32768 entries"), std::string::npos);
  // Finish without an entry is refused before it sends anything.
  EXPECT_FALSE(ArchiveLayout([](auto) { return Status::Ok(); }).Finish().ok());
}

}  // namespace
}  // namespace quarlex
