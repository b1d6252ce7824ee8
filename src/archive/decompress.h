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

#include <cstdint>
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
Status DecompressEntryReference(std::span<const uint8_t> in,
                                std::span<uint8_t> out);

// The largest output a compressed entry of `compressed_size` bytes can
// decode to: a flag byte and eight 2-byte references yield 136 bytes.
constexpr int64_t MaxDecompressedSize(int64_t compressed_size) {
  return compressed_size * 8;
}

}  // namespace quarlex

#endif  // QUARLEX_ARCHIVE_DECOMPRESS_H_
