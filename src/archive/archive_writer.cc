/*
 * Streams an archive into a sink in one pass: leading zeros, entry data, a table gathered in
 * memory meanwhile, and a footer that says where the table starts. ArchiveLayout carries the
 * running state: `written_` is the offset of the next byte, `table_` and `count_` describe the
 * entries so far. Adding checks the size limit before the sink sees a byte, and Finish comes last.
 * BuildArchive uses the same layout for a list held in memory, but first checks the entries,
 * compresses them on several threads and adds up the exact size.
 */
#include "archive/archive_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <thread>

#include "archive/archive_directory.h"
#include "archive/compress.h"
#include "base/coding.h"

namespace quarlex {
namespace {

constexpr char kOperation[] = "build archive";
constexpr size_t kMaxNameLength = kMaxEntryNameLength;

void PutInt32(std::vector<uint8_t>& out, int32_t value) {
  PutFixed32(out, static_cast<uint32_t>(value));
}

// Whether the entry gets a data record (offset and sizes) rather than
// zeros: every file, and any entry given bytes.
bool StoresData(const WriterEntry& entry) {
  // An entry marked compressed counts even without bytes, so that its given `size` still reaches
  // the record.
  return entry.kind == kEntryFile || entry.compressed || !entry.data.empty();
}

constexpr char kNoLeadingByte[] =
    "at least one byte must precede the data, so that the table offset is at "
    "least 1";
constexpr char kNoEntry[] = "an archive holds at least one entry";

Error NameTooLong(std::string_view name) {
  return Error{kOperation, std::string(name),
               "name of " + std::to_string(name.size()) + " bytes, longer than the " +
                   std::to_string(kMaxNameLength) + " an entry can hold"};
}

// `path` names the entry that would be one too many, when there is one.
Error TooManyEntries(std::string_view path, size_t count) {
  return Error{kOperation, std::string(path),
               std::to_string(count) + " entries, more than the " +
                   std::to_string(kMaxEntryCount) + " an archive can hold"};
}

std::string TooLarge(int64_t total) {
  return "the archive would be " + std::to_string(total) +
         " bytes or more, and must stay below 2 GiB (" + std::to_string(kMaxArchiveSize) +
         " bytes)";
}

}  // namespace

ArchiveLayout::ArchiveLayout(Sink sink, const WriterOptions& options)
    : sink_(std::move(sink)), options_(options) {}

int64_t ArchiveLayout::size() const {
  // Finish has by now counted the table and footer in `written_`; adding the footer again would be
  // 9 bytes too many.
  if (finished_) return written_;
  // Until Start has run, `written_` is 0 and the leading bytes are still to come, so they are
  // taken from the options.
  const int64_t data_end = started_ ? written_ : options_.leading_bytes;
  return data_end + static_cast<int64_t>(table_.size()) + kFooterSize;
}

Status ArchiveLayout::Start() {
  // Runs on the first accepted add rather than in the constructor, so a refused first entry leaves
  // the sink untouched.
  if (started_) return Status::Ok();
  if (options_.leading_bytes < 1) {
    return Error{kOperation, "", kNoLeadingByte};
  }
  if (int64_t{options_.leading_bytes} + kFooterSize >= kMaxArchiveSize) {
    return Error{kOperation, "", TooLarge(int64_t{options_.leading_bytes} + kFooterSize)};
  }
  static constexpr uint8_t kZeros[64 * 1024] = {};
  // Goes out in chunks of at most 64 KiB, so a long run needs no buffer of its own: 100000 bytes
  // become 65536 and then 34464.
  for (int64_t left = options_.leading_bytes; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, sizeof kZeros));
    QUARLEX_RETURN_IF_ERROR(sink_(std::span(kZeros, n)));
    left -= static_cast<int64_t>(n);
  }
  written_ = options_.leading_bytes;
  started_ = true;
  return Status::Ok();
}

// `data_bytes` is what the caller is about to write, 0 when the data is absent or already counted
// in `written_`. Start comes last because it is the step that writes.
Status ArchiveLayout::CheckRecord(std::string_view name, int64_t data_bytes) {
  if (name.size() > kMaxNameLength) {
    return NameTooLong(name);
  }
  if (count_ >= kMaxEntryCount) {
    return TooManyEntries(name, static_cast<size_t>(count_) + 1);
  }
  // With 1 leading byte and an empty table, 100 bytes for "f" give 1 + 9 (footer) + 100 + 15 + 1
  // (name) = 126.
  const int64_t after =
      size() + data_bytes + kRecordFixedSize + static_cast<int64_t>(name.size());
  if (after >= kMaxArchiveSize) {
    return Error{kOperation, std::string(name), TooLarge(after)};
  }
  return Start();
}

// Expects CheckRecord to have passed: the name length must fit its single byte, and the record's
// size must already be allowed for. Touches memory only, so it cannot fail halfway through a
// write.
void ArchiveLayout::AppendRecord(std::string_view name, uint8_t kind, int32_t offset,
                                 int32_t compressed_size, int32_t size) {
  table_.push_back(static_cast<uint8_t>(name.size()));
  table_.push_back(kind);
  PutInt32(table_, offset);
  PutInt32(table_, compressed_size);
  PutInt32(table_, size);
  // The length byte and the size sums use `name.size()`, so the encoded name must have that same
  // length.
  const std::string stored = EncodeName(name);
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
  QUARLEX_RETURN_IF_ERROR(CheckRecord(name, static_cast<int64_t>(encoded.size())));
  // Read after CheckRecord, whose Start moves `written_` past the leading bytes on the first add.
  // The cast fits because the whole archive stays below 2^31.
  const auto offset = static_cast<int32_t>(written_);
  QUARLEX_RETURN_IF_ERROR(sink_(encoded));
  written_ += static_cast<int64_t>(encoded.size());
  // Recorded after the sink has accepted the bytes, so the table never points at data that failed
  // to go out.
  AppendRecord(name, kind, offset, static_cast<int32_t>(encoded.size()), size);
  return Status::Ok();
}

// Leaves `table_` and `count_` alone; the room for a record is checked later, when AddEntryAt adds
// it.
Result<int32_t> ArchiveLayout::AddData(std::span<const uint8_t> encoded) {
  const int64_t after = size() + static_cast<int64_t>(encoded.size());
  if (after >= kMaxArchiveSize) return Error{kOperation, "", TooLarge(after)};
  QUARLEX_RETURN_IF_ERROR(Start());
  const auto offset = static_cast<int32_t>(written_);
  QUARLEX_RETURN_IF_ERROR(sink_(encoded));
  written_ += static_cast<int64_t>(encoded.size());
  return offset;
}

Status ArchiveLayout::AddEntryAt(std::string_view name, uint8_t kind, int32_t offset,
                                 int32_t compressed_size, int32_t size) {
  QUARLEX_RETURN_IF_ERROR(CheckRecord(name, 0));
  // With 1 leading byte and 50 data bytes, `written_` is 51: offset 1 with 50 bytes passes, offset
  // 1 with 51 or offset 0 with 1 does not. The sum is 64-bit because two large int32 values could
  // overflow. Without data, any offset from 0 up is accepted.
  if (compressed_size < 0 || offset < 0 ||
      (compressed_size > 0 && (offset < options_.leading_bytes ||
                               int64_t{offset} + compressed_size > written_))) {
    return Error{kOperation, std::string(name),
                 "the entry's data (" + std::to_string(compressed_size) +
                     " bytes at offset " + std::to_string(offset) +
                     ") does not lie within the data written so far"};
  }
  AppendRecord(name, kind, offset, compressed_size, size);
  return Status::Ok();
}

Status ArchiveLayout::Finish() {
  // A count above 0 also means that Start has run, so the table offset below is at least 1.
  if (count_ == 0) {
    return Error{kOperation, "", kNoEntry};
  }
  // Taken before the table is sent, since `written_` moves on with it.
  const auto table_offset = static_cast<int32_t>(written_);
  std::vector<uint8_t> footer;
  PutInt32(footer, table_offset);
  footer.push_back(options_.footer_filler[0]);
  footer.push_back(options_.footer_filler[1]);
  // Fits 16 bits, as CheckRecord stops the count at kMaxEntryCount.
  PutFixed16(footer, static_cast<uint16_t>(count_));
  footer.push_back(options_.footer_filler[2]);
  QUARLEX_RETURN_IF_ERROR(sink_(table_));
  written_ += static_cast<int64_t>(table_.size());
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<uint8_t>().swap(table_);
  QUARLEX_RETURN_IF_ERROR(sink_(footer));
  written_ += static_cast<int64_t>(footer.size());
  finished_ = true;
  return Status::Ok();
}

// The steps of BuildArchive, in its order.
namespace {

// Everything but the data, so that the cheap refusals come before any
// compression: the options, the entry count, each name and data size, and
// the table. Gives the archive's size without the entries' data.
Result<int64_t> CheckEntries(const std::vector<WriterEntry>& entries,
                             const WriterOptions& options) {
  if (options.leading_bytes < 1) return Error{kOperation, "", kNoLeadingByte};
  if (entries.empty()) return Error{kOperation, "", kNoEntry};
  if (entries.size() > static_cast<size_t>(kMaxEntryCount)) {
    return TooManyEntries("", entries.size());
  }
  // Entries "d" and "ab" after 1 leading byte give 1 + 9 + 16 + 17 = 43. The sum is tested at each
  // entry, so the error names the one that reaches the limit.
  int64_t total = int64_t{options.leading_bytes} + kFooterSize;
  for (const WriterEntry& entry : entries) {
    if (entry.name.size() > kMaxNameLength) return NameTooLong(entry.name);
    // The uncompressed length becomes the record's int32 size, which LayOut casts without a
    // further check.
    if (!entry.compressed && entry.data.size() > static_cast<size_t>(INT32_MAX)) {
      return Error{kOperation, entry.name,
                   std::to_string(entry.data.size()) +
                       " bytes of data, more than an entry can hold"};
    }
    total += kRecordFixedSize + static_cast<int64_t>(entry.name.size());
    if (total >= kMaxArchiveSize) {
      return Error{kOperation, entry.name, TooLarge(total)};
    }
  }
  return total;
}

// The compressed data of every entry that is stored compressed and has
// bytes; empty for the others. Entries are compressed independently, so
// they are spread over `threads` threads (0: one per hardware thread); the
// result does not depend on how.
std::vector<std::vector<uint8_t>> CompressEntries(const std::vector<WriterEntry>& entries,
                                                  int threads) {
  std::vector<size_t> to_compress;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].compressed && !entries[i].data.empty()) {
      to_compress.push_back(i);
    }
  }
  // Sized up front, so that threads write to separate elements without a lock and nothing is moved
  // under them.
  std::vector<std::vector<uint8_t>> encoded(entries.size());
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1. A
  // negative `threads` is treated like 0.
  const unsigned wanted = threads > 0 ? static_cast<unsigned>(threads)
                                      : std::max(1u, std::thread::hardware_concurrency());
  // With nothing to compress this is 0: no worker starts, and the call to `work` below returns at
  // once.
  const size_t thread_count = std::min<size_t>(wanted, to_compress.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one thread, so a thread with small entries simply takes more
    // of them.
    for (size_t k; (k = next.fetch_add(1)) < to_compress.size();) {
      encoded[to_compress[k]] = CompressEntry(entries[to_compress[k]].data);
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread does a share too: 7 threads are 6 workers and the
  // caller.
  for (size_t t = 1; t < thread_count; ++t) workers.emplace_back(work);
  work();
  // The workers hold references to the locals here, so they must end before the function returns.
  for (std::thread& worker : workers) worker.join();
  return encoded;
}

// The bytes an entry stores: as given, or as compressed.
const std::vector<uint8_t>& StoredBytes(const WriterEntry& entry,
                                        const std::vector<uint8_t>& encoded) {
  // Returns a reference into one of the arguments, so the result must not outlive them.
  return entry.compressed ? entry.data : encoded;
}

// Adds the stored data to `without_data`, refusing an archive of 2 GiB or
// more at the first entry that reaches it.
Result<int64_t> AddDataSizes(const std::vector<WriterEntry>& entries,
                             const std::vector<std::vector<uint8_t>>& encoded,
                             int64_t without_data) {
  int64_t total = without_data;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    if (!StoresData(entry)) continue;
    total += static_cast<int64_t>(StoredBytes(entry, encoded[i]).size());
    if (total >= kMaxArchiveSize) {
      return Error{kOperation, entry.name, TooLarge(total)};
    }
  }
  return total;
}

// Places each entry's data in table order, then writes the table and the
// footer, into an image of `total` bytes. Each entry's compressed data is
// released once it is placed.
Result<std::vector<uint8_t>> LayOut(const std::vector<WriterEntry>& entries,
                                    std::vector<std::vector<uint8_t>>& encoded,
                                    const WriterOptions& options, int64_t total) {
  std::vector<uint8_t> archive;
  // `total` counts the leading bytes, data, records and footer, so the appends below need no
  // reallocation.
  archive.reserve(static_cast<size_t>(total));
  ArchiveLayout layout(
      [&](std::span<const uint8_t> bytes) {
        archive.insert(archive.end(), bytes.begin(), bytes.end());
        return Status::Ok();
      },
      options);
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& entry = entries[i];
    if (!StoresData(entry)) {
      QUARLEX_RETURN_IF_ERROR(layout.AddEntry(entry.name, entry.kind));
      continue;
    }
    // The cast is within range because CheckEntries refused longer uncompressed data.
    const int32_t size =
        entry.compressed ? entry.size : static_cast<int32_t>(entry.data.size());
    // An empty file comes this way too: its sizes are 0, but its offset is where the next data
    // would begin.
    QUARLEX_RETURN_IF_ERROR(
        layout.AddEntry(entry.name, entry.kind, StoredBytes(entry, encoded[i]), size));
    // Must follow AddEntry, which reads these bytes. Freeing them here keeps the compressed copies
    // from staying in memory beside the finished image.
    std::vector<uint8_t>().swap(encoded[i]);
  }
  QUARLEX_RETURN_IF_ERROR(layout.Finish());
  return archive;
}

}  // namespace

// Each step relies on the one before: the first total becomes the base for the data sizes, and the
// final total is known to be below 2 GiB before LayOut reserves it.
Result<std::vector<uint8_t>> BuildArchive(const std::vector<WriterEntry>& entries,
                                          const WriterOptions& options) {
  Result<int64_t> without_data = CheckEntries(entries, options);
  if (!without_data.ok()) return without_data.error();
  std::vector<std::vector<uint8_t>> encoded =
      CompressEntries(entries, options.compress_threads);
  Result<int64_t> total = AddDataSizes(entries, encoded, *without_data);
  if (!total.ok()) return total.error();
  return LayOut(entries, encoded, options, *total);
}

}  // namespace quarlex
