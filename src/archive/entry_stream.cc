/*
 * Decodes one archive entry at a time in a loop that hands finished output to the sink, refills
 * the input from preloaded bytes or a positional read, and feeds the decoder until it reports
 * completion. The decoder and the read buffer outlive the call, so the next entry resets the one
 * and reuses the other. The first failure ends the decode and carries the side it came from.
 */
#include "archive/entry_stream.h"

#include <algorithm>

namespace quarlex {

// A size of 0 becomes 1. With a zero read chunk, `next` would not advance and the decode loop
// would not end.
EntryStream::EntryStream(size_t output_chunk, size_t read_chunk)
    : output_chunk_(std::max<size_t>(output_chunk, 1)),
      read_chunk_(std::max<size_t>(read_chunk, 1)) {}

// Subtracting the offset from the length avoids forming Offset + CompressedSize. With a length of
// 600, Offset 100 and CompressedSize 800, the result is 500.
int64_t EntryStream::BytesInFile(const ArchiveEntry& entry, int64_t archive_length) {
  if (entry.Offset < 0 || entry.Offset >= archive_length || entry.CompressedSize <= 0) {
    return 0;
  }
  return std::min<int64_t>(entry.CompressedSize, archive_length - entry.Offset);
}

namespace {

std::optional<StreamFailure> Failed(StreamFailureSide side, Status status) {
  if (status.ok()) return std::nullopt;
  return StreamFailure{side, status.error()};
}

}  // namespace

std::optional<StreamFailure> EntryStream::DecodeWith(const ReadableFile& archive,
                                                     const ArchiveEntry& entry,
                                                     const EntryStreamInput& given,
                                                     SinkFn sink, void* context) {
  using Side = StreamFailureSide;
  if (!HasData(entry)) return std::nullopt;
  if (entry.Offset < 0) {
    // As a read there would fail: before the start of the file.
    return Failed(Side::kRead,
                  CheckReadRange(archive.path(), archive.Length(), entry.Offset, 1));
  }
  if (decoder_) {
    decoder_->Reset(entry.Size);
  } else {
    decoder_.emplace(entry.Size, output_chunk_);
  }
  EntryDecoder& decoder = *decoder_;
  const int64_t begin = entry.Offset;
  const int64_t end = begin + BytesInFile(entry, archive.Length());

  std::span<const uint8_t> input;
  int64_t next = begin;  // the first archive byte not yet in `input`
  if (!given.preloaded.empty() && given.preloaded_at <= begin &&
      end <= given.preloaded_at + static_cast<int64_t>(given.preloaded.size())) {
    input = given.preloaded.subspan(static_cast<size_t>(begin - given.preloaded_at),
                                    static_cast<size_t>(end - begin));
    next = end;
  }
  while (!decoder.complete()) {
    if (!decoder.needs_input() && !decoder.pending_output().empty()) {
      if (auto failed = Failed(Side::kSink, sink(context, decoder.pending_output()))) {
        return failed;
      }
      decoder.TakeOutput();
    }
    // The buffer is refilled only once all of it has been fed, since `input` points into it and a
    // read overwrites it.
    if (input.empty() && next < end) {
      if (before_read_ != nullptr) {
        if (auto failed = Failed(Side::kBeforeRead, before_read_(before_read_context_))) {
          return failed;
        }
      }
      const bool own = given.read_buffer.empty();
      const size_t n = static_cast<size_t>(std::min<int64_t>(
          end - next,
          static_cast<int64_t>(own ? read_chunk_ : given.read_buffer.size())));
      // After a 1,000-byte buffer, a need of 1,500 allocates 2,000, capped at the read chunk.
      if (own && n > read_size_) {
        // Sized for this entry when it is small, so that a stream that
        // only ever meets small entries holds little.
        // The size changes only with the buffer: an allocation that fails
        // leaves the stream as it was, its buffer and its size agreeing.
        const size_t size = std::min(read_chunk_, std::max(n, read_size_ * 2));
        read_ = std::make_unique_for_overwrite<uint8_t[]>(size);
        read_size_ = size;
      }
      std::span<uint8_t> chunk(own ? read_.get() : given.read_buffer.data(), n);
      if (auto failed = Failed(Side::kRead, archive.ReadAt(next, chunk))) return failed;
      input = chunk;
      next += static_cast<int64_t>(n);
    }
    // Running out of archive bytes is not yet a failure: the decoder may still have output to give
    // from what it took. Only a request for more input makes it one.
    if (input.empty() && decoder.needs_input()) {
      return Failed(Side::kData, decoder.InputEnded());
    }
    Result<size_t> used = decoder.Feed(input);
    if (!used.ok()) return StreamFailure{Side::kData, used.error()};
    input = input.subspan(*used);
  }
  if (!decoder.pending_output().empty()) {
    return Failed(Side::kSink, sink(context, decoder.pending_output()));
  }
  return std::nullopt;
}

}  // namespace quarlex
