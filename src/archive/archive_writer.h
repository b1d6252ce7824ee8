// Builds whole archives: entry data, table and footer.
// For tests, benchmarks, the sample client and the `pack` command.
#ifndef QUARLEX_ARCHIVE_ARCHIVE_WRITER_H_
#define QUARLEX_ARCHIVE_ARCHIVE_WRITER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarlex {

// One entry to write. For a file, `data` is compressed with CompressEntry
// unless `compressed` is set, in which case it is stored as given and
// `size` is written as the decompressed size.
struct WriterEntry {
  std::string name;  // archive code page, '\' between components
  uint8_t kind = 1;  // EntryKind; any byte may be written
  std::vector<uint8_t> data = {};
  bool compressed = false;
  int32_t size = 0;  // decompressed size when `compressed`

  bool operator==(const WriterEntry&) const = default;
};

// Everything the format lets a writer choose; the defaults make a normal
// archive. Tests change them to build unusual or hostile ones.
struct WriterOptions {
  // Bytes before the first entry's data; at least 1 so that TableOffset >= 1.
  int leading_bytes = 1;
  // The two footer bytes at L-5, L-4 and the byte at L-1 (never read).
  uint8_t footer_filler[3] = {0, 0, 0};
  // Separator byte after each record's name (ignored by readers).
  uint8_t separator = 0;
  // Threads that compress entries at once; 0 means one per hardware thread.
  // The archive's bytes do not depend on it.
  int compress_threads = 0;
};

// An archive is smaller than this, whatever it holds.
inline constexpr int64_t kMaxArchiveSize = int64_t{1} << 31;
// Longest entry name, in code-page bytes.
inline constexpr size_t kMaxEntryNameLength = 255;

// Writes an archive front to back, for a writer that cannot or need not hold
// it whole: the leading bytes, each entry's data as the entry is added, then
// the table and the footer. Only the table is kept in memory; every other
// byte goes to `sink` as soon as it is known. Each step refuses what would
// break the format's limits (name length, entry count, 2 GiB) before
// writing anything for it. After a failure, nothing more may be added.
class ArchiveLayout {
 public:
  using Sink = std::function<Status(std::span<const uint8_t>)>;

  explicit ArchiveLayout(Sink sink, const WriterOptions& options = {});

  // Adds an entry without data (a directory): offset and sizes 0.
  Status AddEntry(std::string_view name, uint8_t kind);
  // Adds an entry whose stored data is `encoded`, which decodes to `size`
  // bytes; the data is written at once.
  Status AddEntry(std::string_view name, uint8_t kind, std::span<const uint8_t> encoded,
                  int32_t size);
  // Writes stored data that no record points to yet, for a writer that
  // lays out several entries' data at once (or lets entries share it); gives
  // the offset where it begins. AddEntryAt then records the entries.
  Result<int32_t> AddData(std::span<const uint8_t> encoded);
  // Adds an entry whose `compressed_size` bytes of stored data were already
  // written at `offset` (by AddData or AddEntry); refused when they do not
  // lie within what was written. `compressed_size` 0 stores no data.
  Status AddEntryAt(std::string_view name, uint8_t kind, int32_t offset,
                    int32_t compressed_size, int32_t size);
  // Writes the table and the footer. At least one entry must have been
  // added.
  Status Finish();

  // Bytes of the archive: so far, counting the table and footer still to
  // come; after Finish, all of them.
  int64_t size() const;
  int entry_count() const { return count_; }

 private:
  Status Start();
  Status CheckRecord(std::string_view name, int64_t data_bytes);
  void AppendRecord(std::string_view name, uint8_t kind, int32_t offset,
                    int32_t compressed_size, int32_t size);

  Sink sink_;
  WriterOptions options_;
  bool started_ = false;
  bool finished_ = false;
  int64_t written_ = 0;
  int count_ = 0;
  std::vector<uint8_t> table_;
};

// Serialises `entries` into one archive image. Refuses names over 255
// bytes, more than 32767 entries, and archives of 2 GiB or more.
Result<std::vector<uint8_t>> BuildArchive(const std::vector<WriterEntry>& entries,
                                          const WriterOptions& options = {});

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_ARCHIVE_WRITER_H_
