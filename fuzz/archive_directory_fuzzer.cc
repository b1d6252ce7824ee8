// Fuzz target: ReadArchiveDirectory over an archive image held in memory.
//
// The input is the whole archive. Oracle, on every input:
//  - before_table runs at most once, and before any on_entry;
//  - on_entry sees the indices 0, 1, 2... in order, each once;
//  - a success returns exactly the entries that on_entry saw, at least one
//    and at most 32767, with no zero byte and no '/' in any name and no name
//    longer than its stored length;
//  - an archive shorter than the footer, or a count outside 1..32767, fails
//    before before_table;
//  - every failure carries a reason;
//  - the outcome agrees with a separate plain walk of the bytes that follows
//    the reader's documented contract (same success, same entries).
// For each entry that passes CheckEntryBounds, its data is decoded in memory,
// as the unpacking run would: memory stays bounded by the input because the
// bounds limit Size to 8 bytes per compressed byte inside the archive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "base/coding.h"
#include "fuzz/fuzz_check.h"
#include "io/memory_file.h"

namespace {

using quarlex::ArchiveEntry;

int32_t Int32At(const uint8_t* p) {
  return static_cast<int32_t>(quarlex::DecodeFixed32(p));
}

int CountOf(const uint8_t* data, size_t size) {
  return static_cast<int16_t>(quarlex::DecodeFixed16(data + size - 3));
}

// The table as the contract describes it, or nothing when the reader must
// fail. Written apart from the reader, walking raw offsets.
std::optional<std::vector<ArchiveEntry>> PlainWalk(const uint8_t* data, size_t size) {
  const int64_t length = static_cast<int64_t>(size);
  if (length < quarlex::kFooterSize) return std::nullopt;
  const int count = CountOf(data, size);
  if (count < 1) return std::nullopt;
  const int64_t table_offset = Int32At(data + size - 9);
  if (table_offset < 1 || table_offset >= length) return std::nullopt;
  std::vector<ArchiveEntry> entries;
  int64_t at = table_offset;
  for (int i = 0; i < count; ++i) {
    if (length - at < 14) return std::nullopt;
    ArchiveEntry e;
    e.NameLength = data[at];
    e.Kind = data[at + 1];
    e.Offset = Int32At(data + at + 2);
    e.CompressedSize = Int32At(data + at + 6);
    e.Size = Int32At(data + at + 10);
    at += 14;
    if (length - at < e.NameLength) return std::nullopt;
    for (int k = 0; k < e.NameLength; ++k) {
      const uint8_t b = data[at + k];
      const char c = static_cast<char>((b >> 4) | ((b & 0x0F) << 4));
      if (c == '\0') break;
      e.Name.push_back(c == '/' ? '\\' : c);
    }
    std::string as_stored = e.Name;
    for (size_t k = 1; k < e.Name.size(); ++k) {
      if (e.Name[k] == '\\' && data[at + k] == 0xF2 &&
          static_cast<uint8_t>(e.Name[k - 1]) >= 0x80) {
        // A stored '/' after a high byte: the name as stored is kept too.
        for (size_t m = 0; m < e.Name.size(); ++m) {
          if (data[at + m] == 0xF2) as_stored[m] = '/';
        }
        e.NameAsStored = as_stored;
        break;
      }
    }
    at += e.NameLength;
    if (length - at < 1) return std::nullopt;  // the separator
    at += 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarlex::MemoryReadableFile archive(std::vector<uint8_t>(data, data + size),
                                      "fuzz.grf");
  int before_table_calls = 0;
  std::vector<ArchiveEntry> seen;
  auto result = quarlex::ReadArchiveDirectory(
      archive,
      [&]() -> quarlex::Status {
        ++before_table_calls;
        QUARLEX_FUZZ_CHECK(seen.empty(), "before_table after an entry");
        return quarlex::Status::Ok();
      },
      [&](int index, const ArchiveEntry& entry) -> quarlex::Status {
        QUARLEX_FUZZ_CHECK(before_table_calls == 1, "an entry before before_table");
        QUARLEX_FUZZ_CHECK(index == static_cast<int>(seen.size()),
                           "entry indices out of order");
        seen.push_back(entry);
        return quarlex::Status::Ok();
      });

  QUARLEX_FUZZ_CHECK(before_table_calls <= 1, "before_table ran twice");
  const std::optional<std::vector<ArchiveEntry>> expected = PlainWalk(data, size);
  QUARLEX_FUZZ_CHECK(result.ok() == expected.has_value(),
                     "reader and plain walk disagree on success");

  if (size < static_cast<size_t>(quarlex::kFooterSize)) {
    QUARLEX_FUZZ_CHECK(before_table_calls == 0,
                       "before_table ran for an archive shorter than the footer");
  } else {
    const int count = CountOf(data, size);
    if (count < 1) {
      QUARLEX_FUZZ_CHECK(before_table_calls == 0,
                         "before_table ran for an invalid count");
    }
  }

  if (!result.ok()) {
    QUARLEX_FUZZ_CHECK(!result.error().reason.empty(), "a failure without a reason");
    return 0;
  }

  const std::vector<ArchiveEntry>& entries = *result;
  QUARLEX_FUZZ_CHECK(before_table_calls == 1, "success without before_table");
  QUARLEX_FUZZ_CHECK(
      !entries.empty() && entries.size() <= static_cast<size_t>(quarlex::kMaxEntryCount),
      "entry count out of range");
  QUARLEX_FUZZ_CHECK(entries == seen, "returned entries differ from on_entry's");
  QUARLEX_FUZZ_CHECK(entries == *expected, "entries differ from the plain walk");
  for (const ArchiveEntry& entry : entries) {
    QUARLEX_FUZZ_CHECK(entry.Name.find('\0') == std::string::npos,
                       "a zero byte in a name");
    QUARLEX_FUZZ_CHECK(entry.Name.find('/') == std::string::npos, "a '/' in a name");
    QUARLEX_FUZZ_CHECK(entry.Name.size() <= entry.NameLength,
                       "a name longer than its stored length");
  }

  // Decode what the unpacking run would decode, within the entry bounds.
  for (const ArchiveEntry& entry : entries) {
    if (!quarlex::HasData(entry)) continue;
    if (!quarlex::CheckEntryBounds(entry, archive.Length()).ok()) continue;
    const int64_t stored = quarlex::ReadableDataSize(entry, archive.Length());
    QUARLEX_FUZZ_CHECK(stored > 0 && entry.Offset + stored <= static_cast<int64_t>(size),
                       "bounds passed data outside the archive");
    QUARLEX_FUZZ_CHECK(int64_t{entry.Size} <= stored * 8,
                       "bounds passed an unreachable size");
    std::vector<uint8_t> in(static_cast<size_t>(stored));
    QUARLEX_FUZZ_CHECK(archive.ReadAt(entry.Offset, in).ok(),
                       "a bounded entry's data cannot be read");
    std::vector<uint8_t> out(entry.Size);
    std::vector<uint8_t> reference(entry.Size);
    const quarlex::Status fast = quarlex::DecompressEntry(in, out);
    const quarlex::Status slow = quarlex::DecompressEntryReference(in, reference);
    QUARLEX_FUZZ_CHECK(fast.ok() == slow.ok(), "the decoders disagree");
    if (fast.ok()) QUARLEX_FUZZ_CHECK(out == reference, "the decoders differ");
  }
  return 0;
}
