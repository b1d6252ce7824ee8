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
constexpr size_t kMaxNameLength = kMaxEntryNameLength;

void AppendInt32(std::vector<uint8_t>& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 24)});
}

bool HasData(const WriterEntry& entry) {
  return entry.kind == kEntryFile || entry.compressed || !entry.data.empty();
}

std::string TooLarge(int64_t total) {
  return "the archive would be " + std::to_string(total) +
         " bytes or more, and must stay below 2 GiB (" +
         std::to_string(kMaxArchiveSize) + " bytes)";
}

}  // namespace

ArchiveLayout::ArchiveLayout(Sink sink, const WriterOptions& options)
    : sink_(std::move(sink)), options_(options) {}

int64_t ArchiveLayout::size() const {
  if (finished_) return written_;
  const int64_t data_end = started_ ? written_ : options_.leading_bytes;
  return data_end + static_cast<int64_t>(table_.size()) + kFooterSize;
}

Status ArchiveLayout::Start() {
  if (started_) return Status::Ok();
  if (options_.leading_bytes < 1) {
    return Error{kOperation, "",
                 "at least one byte must precede the data, so that the table "
                 "offset is at least 1"};
  }
  if (int64_t{options_.leading_bytes} + kFooterSize >= kMaxArchiveSize) {
    return Error{kOperation, "",
                 TooLarge(int64_t{options_.leading_bytes} + kFooterSize)};
  }
  static constexpr uint8_t kZeros[64 * 1024] = {};
  for (int64_t left = options_.leading_bytes; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, sizeof kZeros));
    QUARLEX_RETURN_IF_ERROR(sink_(std::span(kZeros, n)));
    left -= static_cast<int64_t>(n);
  }
  written_ = options_.leading_bytes;
  started_ = true;
  return Status::Ok();
}

Status ArchiveLayout::CheckRecord(std::string_view name, int64_t data_bytes) {
  if (name.size() > kMaxNameLength) {
    return Error{kOperation, std::string(name),
                 "name of " + std::to_string(name.size()) +
                     " bytes, longer than the " +
                     std::to_string(kMaxNameLength) + " an entry can hold"};
  }
  if (count_ >= kMaxEntryCount) {
    return Error{kOperation, std::string(name),
                 std::to_string(count_ + 1) + " entries, more than the " +
                     std::to_string(kMaxEntryCount) + " an archive can hold"};
  }
  const int64_t after = size() + data_bytes + kRecordFixedSize +
                        static_cast<int64_t>(name.size());
  if (after >= kMaxArchiveSize) {
    return Error{kOperation, std::string(name), TooLarge(after)};
  }
  return Start();
}

void ArchiveLayout::AppendRecord(std::string_view name, uint8_t kind,
                                 int32_t offset, int32_t compressed_size,
                                 int32_t size) {
  table_.push_back(static_cast<uint8_t>(name.size()));
  table_.push_back(kind);
  AppendInt32(table_, offset);
  AppendInt32(table_, compressed_size);
  AppendInt32(table_, size);
  const std::string stored = DecodeName(name);  // its own inverse
  table_.insert(table_.end(), stored.begin(), stored.end());
  table_.push_back(options_.separator);
  ++count_;
}

Status ArchiveLayout::AddEntry(std::string_view name, uint8_t kind) {
  QUARLEX_RETURN_IF_ERROR(CheckRecord(name, 0));
  AppendRecord(name, kind, 0, 0, 0);
  return Status::Ok();
}

Status ArchiveLayout::AddEntry(std::string_view name, uint8_t kind,
                               std::span<const uint8_t> encoded, int32_t size) {
  QUARLEX_RETURN_IF_ERROR(
      CheckRecord(name, static_cast<int64_t>(encoded.size())));
  const auto offset = static_cast<int32_t>(written_);
  QUARLEX_RETURN_IF_ERROR(sink_(encoded));
  written_ += static_cast<int64_t>(encoded.size());
  AppendRecord(name, kind, offset, static_cast<int32_t>(encoded.size()), size);
  return Status::Ok();
}

Status ArchiveLayout::Finish() {
  if (count_ == 0) {
    return Error{kOperation, "", "an archive holds at least one entry"};
  }
  const auto table_offset = static_cast<int32_t>(written_);
  std::vector<uint8_t> footer;
  AppendInt32(footer, table_offset);
  footer.push_back(options_.footer_filler[0]);
  footer.push_back(options_.footer_filler[1]);
  const auto count = static_cast<uint16_t>(count_);
  footer.push_back(static_cast<uint8_t>(count));
  footer.push_back(static_cast<uint8_t>(count >> 8));
  footer.push_back(options_.footer_filler[2]);
  QUARLEX_RETURN_IF_ERROR(sink_(table_));
  written_ += static_cast<int64_t>(table_.size());
  std::vector<uint8_t>().swap(table_);
  QUARLEX_RETURN_IF_ERROR(sink_(footer));
  written_ += static_cast<int64_t>(footer.size());
  finished_ = true;
  return Status::Ok();
}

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
    return Error{kOperation, at, TooLarge(total)};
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
  ArchiveLayout layout(
      [&](std::span<const uint8_t> bytes) {
        archive.insert(archive.end(), bytes.begin(), bytes.end());
        return Status::Ok();
      },
      options);
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    if (!HasData(entry)) {
      QUARLEX_RETURN_IF_ERROR(layout.AddEntry(entry.name, entry.kind));
      continue;
    }
    const auto& bytes = entry.compressed ? entry.data : encoded[i];
    QUARLEX_RETURN_IF_ERROR(layout.AddEntry(
        entry.name, entry.kind, bytes,
        entry.compressed ? entry.size : static_cast<int32_t>(entry.data.size())));
    std::vector<uint8_t>().swap(encoded[i]);
  }
  QUARLEX_RETURN_IF_ERROR(layout.Finish());
  return archive;
}

}  // namespace quarlex
