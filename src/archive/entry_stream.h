// One file entry's data, decoded in pieces from an archive's positional
// reads: the loop that every reader of entry data shares (unpacking,
// testing, comparing, writing to standard output).
//
// The stream reads the entry's compressed bytes in chunks, feeds them to an
// EntryDecoder and hands each piece of output on, in order, so memory stays
// bounded whatever the entry's size: one read chunk, one output chunk and
// the decoder's history. Its results are DecompressEntry's on the whole
// input: the same bytes, the same failures with the same positions.
//
// Reads never leave the archive: an entry whose CompressedSize reaches past
// the end of the file is decoded from the bytes that are in the file, and
// fails only when the decoder needs a byte beyond them (with the decoder's
// "input ends" reason). An entry whose Offset is negative, or lies past the
// end, has no bytes in the file.
#ifndef QUARLEX_ARCHIVE_ENTRY_STREAM_H_
#define QUARLEX_ARCHIVE_ENTRY_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "base/result.h"
#include "io/readable_file.h"

namespace quarlex {

// Which part of a decode failed, for a caller that treats them apart (the
// file pass: a failed read is the system's, bad data is the entry's).
enum class StreamFailureSide {
  kRead,        // a read of the archive
  kData,        // the decoder: the entry's data does not decode to its size
  kSink,        // the sink's own failure
  kBeforeRead,  // the before-read callback's failure (a stop request)
};

struct StreamFailure {
  StreamFailureSide side;
  Error error;
};

// What a caller may add to one entry's decode.
struct EntryStreamInput {
  // Archive bytes the caller already holds (a batch read of several small
  // entries): `preloaded` holds the archive's bytes from `preloaded_at` on.
  // When it covers every byte of the entry that lies in the file, nothing
  // is read; otherwise it is ignored.
  std::span<const uint8_t> preloaded = {};
  int64_t preloaded_at = 0;
  // Where to read, in place of the stream's own buffer: reads are then at
  // most its size. It may be the memory `preloaded` lies in: the stream
  // reads only when it does not use `preloaded`. The caller's buffer holds
  // no meaningful bytes after a decode that read.
  std::span<uint8_t> read_buffer = {};
};

class EntryStream {
 public:
  static constexpr size_t kDefaultReadChunk = 256 * 1024;

  // `output_chunk`: the largest piece handed on (EntryDecoder's chunk
  // size); `read_chunk`: the largest single read. Both at least 1. Nothing
  // is allocated until the first entry needs it.
  explicit EntryStream(size_t output_chunk = EntryDecoder::kDefaultChunkSize,
                       size_t read_chunk = kDefaultReadChunk);

  // Asked before each read of the archive; a failure it returns ends the
  // decode with that failure (a stop request, for one).
  using BeforeRead = Status (*)(void* context);
  void set_before_read(BeforeRead before_read, void* context) {
    before_read_ = before_read;
    before_read_context_ = context;
  }

  // Decodes file entry `entry` of `archive` and calls `sink(piece)` for
  // each piece of output, in order (a Status-returning callable taking
  // std::span<const uint8_t>; its first failure ends the decode and is
  // returned). An entry without data (HasData false) gives no piece and
  // succeeds. The first failure of a read, of the decoder or of the sink
  // is returned; the pieces handed on before it were the entry's first
  // bytes. The stream can decode another entry afterwards, reusing its
  // buffers; one stream is used by one thread at a time.
  template <typename Sink>
  Status Decode(const ReadableFile& archive, const ArchiveEntry& entry, Sink&& sink,
                const EntryStreamInput& input = {}) {
    std::optional<StreamFailure> failed =
        DecodeTellingSide(archive, entry, std::forward<Sink>(sink), input);
    if (failed) return std::move(failed->error);
    return Status::Ok();
  }

  // Decode, with the side that failed: nullopt when the entry decoded and
  // every piece was taken. The same reads, pieces and failure as Decode.
  template <typename Sink>
  std::optional<StreamFailure> DecodeTellingSide(const ReadableFile& archive,
                                                 const ArchiveEntry& entry, Sink&& sink,
                                                 const EntryStreamInput& input = {}) {
    using SinkType = std::remove_reference_t<Sink>;
    return DecodeWith(
        archive, entry, input,
        [](void* s, std::span<const uint8_t> piece) -> Status {
          return (*static_cast<SinkType*>(s))(piece);
        },
        const_cast<void*>(static_cast<const void*>(&sink)));
  }

  // Decodes and drops the output: only whether it decodes.
  Status Check(const ReadableFile& archive, const ArchiveEntry& entry,
               const EntryStreamInput& input = {}) {
    return Decode(
        archive, entry, [](std::span<const uint8_t>) { return Status::Ok(); }, input);
  }

  // The compressed bytes of `entry` that lie inside a file of
  // `archive_length` bytes: [Offset, min(Offset + CompressedSize, length)),
  // empty when Offset is negative or not below the length.
  static int64_t BytesInFile(const ArchiveEntry& entry, int64_t archive_length);

 private:
  using SinkFn = Status (*)(void*, std::span<const uint8_t>);
  std::optional<StreamFailure> DecodeWith(const ReadableFile& archive,
                                          const ArchiveEntry& entry,
                                          const EntryStreamInput& input, SinkFn sink,
                                          void* context);

  size_t output_chunk_;
  size_t read_chunk_;
  std::optional<EntryDecoder> decoder_;
  std::unique_ptr<uint8_t[]> read_;
  size_t read_size_ = 0;
  BeforeRead before_read_ = nullptr;
  void* before_read_context_ = nullptr;
};

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_ENTRY_STREAM_H_
