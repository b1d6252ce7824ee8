#include "archive/decompress.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace quarlex {
namespace {

constexpr char kOperation[] = "decompress entry";

// One flag byte and eight back-references: the most a group can read.
constexpr size_t kGroupMaxInput = 1 + 8 * 2;
// Eight back-references of 17 bytes: the most a group can write.
constexpr size_t kGroupMaxOutput = 8 * 17;
// The fast path copies a back-reference in fixed chunks of up to 24 bytes
// whatever its length. A group's last item starts at most 7 * 17 = 119 bytes
// in, so a group writes at most 143 bytes: 7 past the worst case. Bytes past
// an item's real end are rewritten by the following items before any
// back-reference can read them.
constexpr size_t kCopyOverrun = 7 * 17 + 24 - kGroupMaxOutput;

Error InputEnds(size_t in_pos, size_t out_pos, size_t out_size) {
  return Error{kOperation, "",
               "input ends at byte " + std::to_string(in_pos) + " with " +
                   std::to_string(out_pos) + " of " + std::to_string(out_size) +
                   " output bytes written"};
}

Error ReachesBeforeStart(size_t item_pos, size_t distance, size_t out_pos) {
  return Error{kOperation, "",
               "back-reference at input byte " + std::to_string(item_pos) +
                   " reaches " + std::to_string(distance) +
                   " bytes back from output position " +
                   std::to_string(out_pos) + ", before the start of the output"};
}

// Decodes from a group boundary (`in_pos` at a flag byte, `out_pos` bytes
// already written) to the end of the output, one byte at a time, checking
// every input read.
Status DecodeCarefully(std::span<const uint8_t> in, std::span<uint8_t> out,
                       size_t in_pos, size_t out_pos) {
  const size_t out_size = out.size();
  while (out_pos < out_size) {
    if (in_pos >= in.size()) return InputEnds(in_pos, out_pos, out_size);
    unsigned flags = in[in_pos++];
    for (int item = 0; item < 8; ++item, flags >>= 1) {
      if (flags & 1) {
        if (in.size() - in_pos < 2) return InputEnds(in_pos, out_pos, out_size);
        const unsigned low = in[in_pos];
        const unsigned high = in[in_pos + 1];
        const size_t length = (high >> 4) + 2;
        const size_t distance = ((high & 0x0F) << 8) | low;
        if (distance > out_pos) {
          return ReachesBeforeStart(in_pos, distance, out_pos);
        }
        in_pos += 2;
        for (size_t i = 0; i < length; ++i) {
          // Distance 0 names the byte being written, which in a zero-filled
          // output is still 0; write that 0 whatever `out` held before.
          out[out_pos] = distance == 0 ? 0 : out[out_pos - distance];
          if (++out_pos == out_size) return Status::Ok();
        }
      } else {
        if (in_pos >= in.size()) return InputEnds(in_pos, out_pos, out_size);
        out[out_pos++] = in[in_pos++];
        if (out_pos == out_size) return Status::Ok();
      }
    }
  }
  return Status::Ok();
}

inline void Copy8(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 8); }
inline void Copy16(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }

}  // namespace

Status DecompressEntryReference(std::span<const uint8_t> in,
                                std::span<uint8_t> out) {
  return DecodeCarefully(in, out, 0, 0);
}

Status DecompressEntry(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const uint8_t* const in_begin = in.data();
  const uint8_t* const in_end = in_begin + in.size();
  uint8_t* const out_begin = out.data();
  uint8_t* const out_end = out_begin + out.size();
  const uint8_t* ip = in_begin;
  uint8_t* op = out_begin;

  // Whole groups while a worst-case group (plus the copy overrun) fits in
  // both buffers: no per-item bounds checks, and the output cannot fill up
  // inside such a group.
  while (static_cast<size_t>(in_end - ip) >= kGroupMaxInput &&
         static_cast<size_t>(out_end - op) >= kGroupMaxOutput + kCopyOverrun) {
    unsigned flags = *ip++;
    if (flags == 0) {  // eight literals
      Copy8(op, ip);
      ip += 8;
      op += 8;
      continue;
    }
    for (int item = 0; item < 8; ++item, flags >>= 1) {
      if (!(flags & 1)) {
        *op++ = *ip++;
        continue;
      }
      const unsigned low = ip[0];
      const unsigned high = ip[1];
      const size_t length = (high >> 4) + 2;
      const size_t distance = ((high & 0x0F) << 8) | low;
      if (distance > static_cast<size_t>(op - out_begin)) {
        return ReachesBeforeStart(ip - in_begin, distance, op - out_begin);
      }
      ip += 2;
      const uint8_t* src = op - distance;
      if (distance >= 16) {
        Copy16(op, src);
        if (length > 16) Copy8(op + 16, src + 16);
      } else if (distance >= 8) {
        // Each 8-byte chunk reads only bytes before its own destination, so
        // chunks in ascending order repeat the pattern as a byte loop would.
        Copy8(op, src);
        Copy8(op + 8, src + 8);
        if (length > 16) Copy8(op + 16, src + 16);
      } else if (distance == 0) {
        std::memset(op, 0, 24);
      } else {
        for (size_t i = 0; i < length; ++i) op[i] = src[i];
      }
      op += length;
    }
  }
  return DecodeCarefully(in, out, ip - in_begin, op - out_begin);
}

}  // namespace quarlex
