#include "unpack/verify_archive.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <tuple>
#include <vector>

#include "archive/decompress.h"
#include "base/errors.h"

namespace quarlex {
namespace {

Status DecodeEntry(ReadableFile& archive, const ArchiveEntry& entry) {
  QUARLEX_RETURN_IF_ERROR(CheckEntryBounds(entry, archive.Length()));
  try {
    std::vector<uint8_t> input(
        static_cast<size_t>(ReadableDataSize(entry, archive.Length())));
    QUARLEX_RETURN_IF_ERROR(archive.ReadAt(entry.Offset, input));
    std::vector<uint8_t> output(static_cast<size_t>(entry.Size));
    return DecompressEntry(input, output);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

}  // namespace

int CountOverlappingEntries(const std::vector<ArchiveEntry>& entries) {
  struct Region {
    int64_t begin, end;
  };
  std::vector<Region> regions;
  for (const ArchiveEntry& e : entries) {
    if (HasData(e)) regions.push_back({e.Offset, int64_t{e.Offset} + e.CompressedSize});
  }
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
    return std::tie(a.begin, a.end) < std::tie(b.begin, b.end);
  });
  // A region overlaps another when it begins before the furthest end seen so
  // far; the region that reached that end overlaps it too.
  std::vector<bool> overlaps(regions.size(), false);
  int64_t furthest_end = INT64_MIN;
  size_t furthest = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i > 0 && regions[i].begin < furthest_end) {
      overlaps[i] = true;
      overlaps[furthest] = true;
    }
    if (regions[i].end > furthest_end) {
      furthest_end = regions[i].end;
      furthest = i;
    }
  }
  return static_cast<int>(std::count(overlaps.begin(), overlaps.end(), true));
}

Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   const VerifyOptions& options) {
  auto entries = ReadArchiveDirectory(
      archive, [] { return Status::Ok(); },
      [](int, const ArchiveEntry&) { return Status::Ok(); });
  if (!entries.ok()) return entries.error();
  VerifyReport report;
  report.entries = static_cast<int>(entries->size());
  for (const ArchiveEntry& e : *entries) {
    if (e.Kind == kEntryDirectory) ++report.directories;
    if (e.Kind != kEntryFile) continue;
    ++report.files;
    report.total_size += e.Size;
    report.total_compressed += e.CompressedSize;
    if (!HasData(e)) ++report.empty_files;
  }
  report.overlapping_entries = CountOverlappingEntries(*entries);

  // Outcomes of regions already decoded: the same bytes decode the same way.
  std::map<std::tuple<int32_t, int32_t, int32_t>, Status> decoded;
  for (size_t i = 0; i < entries->size(); ++i) {
    const ArchiveEntry& entry = (*entries)[i];
    const bool has_data = HasData(entry);
    if (!has_data && entry.Kind != kEntryDirectory) continue;
    if (options.keep_going && !options.keep_going()) {
      report.stopped = true;
      break;
    }
    const std::string name = names ? names->ToSystem(entry.Name) : entry.Name;
    Status s = CheckEntryName(name, options.rules);
    if (s.ok() && has_data) {
      const auto key = std::make_tuple(entry.Offset, entry.CompressedSize, entry.Size);
      auto known = decoded.find(key);
      if (known != decoded.end()) {
        s = known->second;
      } else {
        if (options.max_decoded_bytes > 0 &&
            report.decoded_bytes + entry.Size > options.max_decoded_bytes) {
          report.reached_bound = true;
          break;
        }
        s = DecodeEntry(archive, entry);
        report.decoded_bytes += entry.Size;
        decoded.emplace(key, s);
      }
      ++report.files_checked;
      if (s.ok()) ++report.files_decoded;
    }
    if (!s.ok()) report.problems.push_back({static_cast<int>(i), name, s.error()});
    if (options.on_checked) options.on_checked(static_cast<int>(i), name, entry, s);
  }
  return report;
}

Result<VerifyReport> VerifyArchive(ReadableFile& archive, NameConverter* names,
                                   NameRules rules) {
  VerifyOptions options;
  options.rules = rules;
  return VerifyArchive(archive, names, options);
}

}  // namespace quarlex
