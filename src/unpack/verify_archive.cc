#include "unpack/verify_archive.h"

#include <cstdint>
#include <new>
#include <vector>

#include "archive/decompress.h"

namespace quarlex {
namespace {

Status DecodeEntry(ReadableFile& archive, const ArchiveEntry& entry) {
  QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, archive.Length()));
  try {
    std::vector<uint8_t> input(static_cast<size_t>(entry.CompressedSize));
    QUARLEX_RETURN_IF_ERROR(archive.ReadAt(entry.Offset, input));
    std::vector<uint8_t> output(static_cast<size_t>(entry.Size));
    return DecompressEntry(input, output);
  } catch (const std::bad_alloc&) {
    return Error{"allocate memory", "", "out of memory"};
  }
}

}  // namespace

Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   NameRules rules) {
  auto entries = ReadArchiveDirectory(
      archive, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!entries.ok()) return entries.error();
  VerifyReport report;
  report.entries = static_cast<int>(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const ArchiveEntry& entry = (*entries)[i];
    const bool has_data =
        entry.Kind == kEntryFile && entry.CompressedSize > 0 && entry.Size > 0;
    if (!has_data && entry.Kind != kEntryDirectory) continue;
    const std::string name = names ? names->ToSystem(entry.Name) : entry.Name;
    Status s = CheckEntryName(name, rules);
    if (s.ok() && has_data) {
      s = DecodeEntry(archive, entry);
      if (s.ok()) ++report.files_decoded;
    }
    if (!s.ok())
      report.problems.push_back({static_cast<int>(i), name, s.error()});
  }
  return report;
}

}  // namespace quarlex
