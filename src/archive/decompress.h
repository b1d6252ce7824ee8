// The entries' LZ77 scheme: decoding.
//
// Stream: groups of one flag byte and up to eight items; bit 0 of the flag
// governs the first item. A 0 bit is a literal byte. A 1 bit is a two-byte
// back-reference, low byte first: distance = (hi & 0x0F) << 8 | lo (0..4095),
// length = (hi >> 4) + 2 (2..17); each of the `length` bytes is copied from
// `distance` bytes before the current output position, in ascending order.
// Decoding ends the moment the output is full, even inside a copy; remaining
// flag bits and input bytes are ignored. A distance of 0 produces zero bytes.
//
// Contract: DecompressEntry never reads outside `in` nor writes outside
// `out`, on any input, malicious or not. The previous contents of `out` do
// not matter and do not show through in the result.
#ifndef QUARLEX_ARCHIVE_DECOMPRESS_H_
#define QUARLEX_ARCHIVE_DECOMPRESS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"

namespace quarlex {

// Decodes `in` until `out` is full. Fails, with the positions in the reason,
// when the input ends before the output is full or a back-reference reaches
// before the first output byte; `out` then holds an unspecified prefix and
// must not be used. `out` must not be empty.
Status DecompressEntry(std::span<const uint8_t> in, std::span<uint8_t> out);

// The plain byte-at-a-time decoder, kept as the reference that the fast one
// is checked against. Same contract and results.
Status DecompressEntryReference(std::span<const uint8_t> in, std::span<uint8_t> out);

// Decodes one entry in pieces. Fed the entry's compressed bytes in any
// split, it produces exactly what DecompressEntry produces on the whole
// input, and fails exactly where and as DecompressEntry fails (same reason
// texts, positions counted from the entry's first input byte and first
// output byte). Holds the last 4095 output bytes as history, so memory is
// chunk_size + 4095 + a few bytes whatever the entry's size.
//
// The loop that feeds it from an archive and hands its output on is
// EntryStream (archive/entry_stream.h); use that rather than another copy.
class EntryDecoder {
 public:
  static constexpr size_t kHistory = 4095;
  static constexpr size_t kDefaultChunkSize = 256 * 1024;

  // output_size > 0: the entry's Size. chunk_size > 0 (0 is taken as 1).
  explicit EntryDecoder(int64_t output_size, size_t chunk_size = kDefaultChunkSize);

  // Starts over on another entry of `output_size` (> 0) bytes, keeping the
  // chunk size and, when it is large enough, the buffer: a thread that
  // decodes many entries allocates once.
  void Reset(int64_t output_size);

  // Decodes from `input`, the compressed bytes that follow those of earlier
  // calls, until the input is used up, the pending output holds chunk_size
  // bytes, or the entry is complete. Returns how many input bytes it used;
  // an item split between two inputs (a flag byte at the very end, a
  // back-reference's first byte) is held over, so fewer than input.size()
  // are used only when the pending output is full or the entry complete.
  // After a failure every later call returns the same error.
  Result<size_t> Feed(std::span<const uint8_t> input);

  // Decoded bytes not yet taken, at most chunk_size. Valid until the next
  // Feed, TakeOutput or Reset.
  std::span<const uint8_t> pending_output() const {
    return {buffer_.get() + kHistory, pending_};
  }

  // Drops the pending output (the history stays for later back-references).
  // Moves the last min(decoded(), 4095) bytes to before the output space,
  // so chunks much smaller than the history pay that on every chunk.
  void TakeOutput();

  // output_size bytes decoded.
  bool complete() const { return decoded_ == output_size_; }

  // Bytes decoded so far.
  int64_t decoded() const { return static_cast<int64_t>(decoded_); }

  // Compressed bytes used so far.
  int64_t consumed() const { return static_cast<int64_t>(consumed_); }

  // True when no progress can be made without more input: not complete,
  // not failed, and room for more pending output with no copy left over.
  // When it is false on an entry that is neither complete nor failed, the
  // pending output is full, and once it is taken Feed makes progress even
  // with no input.
  bool needs_input() const {
    return !complete() && !error_ && pending_ < chunk_size_ && copy_left_ == 0;
  }

  // For a caller whose input has ended while !complete(): the error
  // DecompressEntry reports for an input that ends exactly here. A copy
  // left over from a full pending output counts as done (its bytes need no
  // input); the call is meant for when needs_input(), or after a failure,
  // whose error it returns.
  Error InputEnded() const;

 private:
  uint64_t output_size_;
  size_t chunk_size_;
  // kHistory bytes of history, then room for a chunk, or for the whole
  // entry when that is smaller; the pending output starts at kHistory.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_ = 0;
  size_t pending_ = 0;
  uint64_t decoded_ = 0;
  uint64_t consumed_ = 0;
  // The current group: its remaining flag bits and how many items are left
  // (0 at a group boundary, where the next byte is a flag byte).
  unsigned flags_ = 0;
  unsigned items_left_ = 0;
  // A back-reference's first byte, when its input ended after it.
  bool has_low_ = false;
  uint8_t low_ = 0;
  // The rest of a copy interrupted by a full pending output.
  size_t copy_left_ = 0;
  size_t copy_distance_ = 0;
  std::optional<Error> error_;
};

// The largest output a compressed entry of `compressed_size` bytes can
// decode to: a flag byte and eight 2-byte references yield 136 bytes.
constexpr int64_t MaxDecompressedSize(int64_t compressed_size) {
  return compressed_size * 8;
}

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_DECOMPRESS_H_
