// Builds whole archives: entry data, table and footer.
// For tests, benchmarks, the sample client and the `pack` command.
#ifndef QUARLEX_ARCHIVE_ARCHIVE_WRITER_H_
#define QUARLEX_ARCHIVE_ARCHIVE_WRITER_H_

#include <cstdint>
#include <string>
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

// Serialises `entries` into one archive image. Refuses names over 255
// bytes, more than 32767 entries, and archives of 2 GiB or more.
Result<std::vector<uint8_t>> BuildArchive(
    const std::vector<WriterEntry>& entries, const WriterOptions& options = {});

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_ARCHIVE_WRITER_H_
