// The archive's table of entries: footer, records and entry names.
//
// Layout (all integers little-endian two's complement, L = archive length):
//   L-9  int32  TableOffset   offset of the first record
//   L-5  2 bytes              not read
//   L-3  int16  EntryCount    number of records, 1..32767
//   L-1  1 byte               not read
// A record is 15 + NameLength bytes: NameLength u8, Kind u8, Offset i32,
// CompressedSize i32, Size i32, the stored name (each byte's 4-bit halves
// swapped), one separator byte that is ignored.
//
// The reader trusts nothing: every read is checked against the archive's
// length, and the memory for the table grows with the records read.
#ifndef QUARLEX_ARCHIVE_ARCHIVE_DIRECTORY_H_
#define QUARLEX_ARCHIVE_ARCHIVE_DIRECTORY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "io/readable_file.h"

namespace quarlex {

// Values of ArchiveEntry::Kind. Any other value is neither.
enum EntryKind : uint8_t {
  kEntryFile = 1,
  kEntryDirectory = 2,
};

inline constexpr int kFooterSize = 9;
inline constexpr int kRecordFixedSize = 15;  // fixed fields + separator
inline constexpr int kMaxEntryCount = 32767;

struct ArchiveEntry {
  uint8_t NameLength = 0;
  uint8_t Kind = 0;
  int32_t Offset = 0;
  int32_t CompressedSize = 0;
  int32_t Size = 0;
  // The decoded name, cut at its first zero byte, with every '/' replaced by
  // '\'. Archive code page; relative to the target directory.
  std::string Name;
  // The decoded name, cut as Name is, with its '/' as stored, when one of
  // them follows a byte of 0x80 or above: in a double-byte code page the
  // replacement may make that byte and the '\' one character, so the name
  // no longer separates there. Empty for every other name.
  std::string NameAsStored = {};

  bool operator==(const ArchiveEntry&) const = default;
};

// Whether `entry` is a file with bytes to decode: both sizes positive. Any
// other entry (a directory, an empty file, an unknown kind) has nothing to
// decode or write.
inline bool HasData(const ArchiveEntry& entry) {
  return entry.Kind == kEntryFile && entry.CompressedSize > 0 && entry.Size > 0;
}

// Swaps the two 4-bit halves of every byte; its own inverse. One output byte
// per input byte; no other change (zero bytes and separators included).
std::string DecodeName(std::string_view stored);
// A name as a record stores it; DecodeName gives it back.
inline std::string EncodeName(std::string_view name) { return DecodeName(name); }

// Called once the count has passed its test and TableOffset has been read,
// before the archive is positioned at the table. A failure ends the read.
using BeforeTableFn = std::function<Status()>;
// Called for each record, in table order, as soon as its Name is complete.
// A failure ends the read.
using OnEntryFn = std::function<Status(int index, const ArchiveEntry& entry)>;

// Reads the footer and the whole table of `archive`. Fails (with a reason)
// rather than return a partial table; callbacks made before a failure stay
// made. Fails before `before_table` when the archive is shorter than the
// footer or the count is 0 or above 32767 as a signed 16-bit value (0x8000
// included); fails after it when TableOffset is below 1 or at or past the
// end, or when a record runs past the end of the archive (the footer's
// bytes may be a record's last ones), after `on_entry` has seen every
// record before that one.
Result<std::vector<ArchiveEntry>> ReadArchiveDirectory(ReadableFile& archive,
                                                       const BeforeTableFn& before_table,
                                                       const OnEntryFn& on_entry);

// The bytes of a file entry's data that the archive holds: CompressedSize,
// or fewer when the data reaches past the end of an archive of
// `archive_length` bytes (tools that overstate or pad the size). The data is
// decoded from these bytes alone; a stream that needs more fails where it
// runs out. 0 for data that starts at or past the end or before the start.
int64_t ReadableDataSize(const ArchiveEntry& entry, int64_t archive_length);

// Checks, before any buffer is allocated or byte read for a file entry, that
// its data starts inside an archive of `archive_length` bytes (0 <= Offset <
// length; 64-bit arithmetic) and that Size can be decoded from the bytes
// the archive holds of it (at most 8 output bytes per ReadableDataSize
// byte). Data that runs past the end is not refused for that alone.
Status CheckEntryBounds(const ArchiveEntry& entry, int64_t archive_length);

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_ARCHIVE_DIRECTORY_H_
