#include "archive/archive_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <span>

#include "archive/archive_directory.h"
#include "archive/compress.h"

namespace quarlex {
namespace {

constexpr char kOperation[] = "build archive";
constexpr int64_t kMaxArchiveSize = int64_t{1} << 31;  // exclusive
constexpr size_t kMaxNameLength = 255;

void AppendInt32(std::vector<uint8_t>& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 24)});
}

bool HasData(const WriterEntry& entry) {
  return entry.kind == kEntryFile || entry.compressed || !entry.data.empty();
}

}  // namespace

Result<std::vector<uint8_t>> BuildArchive(
    const std::vector<WriterEntry>& entries, const WriterOptions& options) {
  if (options.leading_bytes < 1) {
    return Error{kOperation, "",
                 "at least one byte must precede the data, so that the table "
                 "offset is at least 1"};
  }
  if (entries.empty()) {
    return Error{kOperation, "", "an archive holds at least one entry"};
  }
  if (entries.size() > static_cast<size_t>(kMaxEntryCount)) {
    return Error{kOperation, "",
                 std::to_string(entries.size()) + " entries, more than the " +
                     std::to_string(kMaxEntryCount) + " an archive can hold"};
  }
  int64_t total = int64_t{options.leading_bytes} + kFooterSize;
  auto too_large = [&](const std::string& at) {
    return Error{kOperation, at,
                 "the archive would be " + std::to_string(total) +
                     " bytes or more, and must stay below 2 GiB (" +
                     std::to_string(kMaxArchiveSize) + " bytes)"};
  };
  // Everything but the data first: cheap refusals before any compression.
  std::vector<size_t> to_compress;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    if (entry.name.size() > kMaxNameLength) {
      return Error{kOperation, entry.name,
                   "name of " + std::to_string(entry.name.size()) +
                       " bytes, longer than the " +
                       std::to_string(kMaxNameLength) + " an entry can hold"};
    }
    if (HasData(entry) && !entry.compressed) {
      if (entry.data.size() > static_cast<size_t>(INT32_MAX)) {
        return Error{kOperation, entry.name,
                     std::to_string(entry.data.size()) +
                         " bytes of data, more than an entry can hold"};
      }
      if (!entry.data.empty()) to_compress.push_back(i);
    }
    total += kRecordFixedSize + static_cast<int64_t>(entry.name.size());
    if (total >= kMaxArchiveSize) return too_large(entry.name);
  }

  // Entries are compressed independently, so they are spread over threads;
  // the result does not depend on how.
  std::vector<std::vector<uint8_t>> encoded(entries.size());
  {
    const unsigned wanted = options.compress_threads > 0
                                ? static_cast<unsigned>(options.compress_threads)
                                : std::max(1u, std::thread::hardware_concurrency());
    const size_t thread_count = std::min<size_t>(wanted, to_compress.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < to_compress.size();) {
        encoded[to_compress[k]] = CompressEntry(entries[to_compress[k]].data);
      }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < thread_count; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    if (!HasData(entry)) continue;
    total += static_cast<int64_t>(
        entry.compressed ? entry.data.size() : encoded[i].size());
    if (total >= kMaxArchiveSize) return too_large(entry.name);
  }

  std::vector<uint8_t> archive;
  archive.reserve(static_cast<size_t>(total));
  archive.resize(options.leading_bytes, 0);

  struct Placement {
    int32_t offset = 0, compressed_size = 0, size = 0;
  };
  std::vector<Placement> placements(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    if (!HasData(entry)) continue;
    const auto& bytes = entry.compressed ? entry.data : encoded[i];
    placements[i] = {static_cast<int32_t>(archive.size()),
                     static_cast<int32_t>(bytes.size()),
                     entry.compressed ? entry.size
                                      : static_cast<int32_t>(entry.data.size())};
    archive.insert(archive.end(), bytes.begin(), bytes.end());
    std::vector<uint8_t>().swap(encoded[i]);
  }

  const auto table_offset = static_cast<int32_t>(archive.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    archive.push_back(static_cast<uint8_t>(entry.name.size()));
    archive.push_back(entry.kind);
    AppendInt32(archive, placements[i].offset);
    AppendInt32(archive, placements[i].compressed_size);
    AppendInt32(archive, placements[i].size);
    const std::string stored = DecodeName(entry.name);  // its own inverse
    archive.insert(archive.end(), stored.begin(), stored.end());
    archive.push_back(options.separator);
  }

  AppendInt32(archive, table_offset);
  archive.push_back(options.footer_filler[0]);
  archive.push_back(options.footer_filler[1]);
  const auto count = static_cast<uint16_t>(entries.size());
  archive.push_back(static_cast<uint8_t>(count));
  archive.push_back(static_cast<uint8_t>(count >> 8));
  archive.push_back(options.footer_filler[2]);
  return archive;
}

}  // namespace quarlex
