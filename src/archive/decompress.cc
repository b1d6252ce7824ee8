#include "archive/decompress.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarlex {
namespace {

constexpr char kOperation[] = "decompress entry";

// The fast path's reach past the start of a group. It writes literals as
// 8-byte copies and back-references as 17 bytes, whatever their length. A
// group's real output is at most 8 * 17 bytes; an item's 17 bytes start at
// most 7 * 17 bytes in, and a final copy of literals at most 8 * 17.
constexpr size_t kGroupOutputReach = 8 * 17 + 8;
// A group reads at most a flag byte and eight 2-byte references; a copy of
// literals reads 8 bytes from wherever it starts.
constexpr size_t kGroupInputReach = 1 + 8 * 2 + 8;

Error InputEnds(uint64_t in_pos, uint64_t out_pos, uint64_t out_size) {
  return Error{kOperation, "",
               "input ends at byte " + std::to_string(in_pos) + " with " +
                   std::to_string(out_pos) + " of " + std::to_string(out_size) +
                   " output bytes written"};
}

Error ReachesBeforeStart(uint64_t item_pos, uint64_t distance, uint64_t out_pos) {
  return Error{kOperation, "",
               "back-reference at input byte " + std::to_string(item_pos) + " reaches " +
                   std::to_string(distance) + " bytes back from output position " +
                   std::to_string(out_pos) + ", before the start of the output"};
}

// Decodes from a group boundary (`in_pos` at a flag byte, `out_pos` bytes
// already written) to the end of the output, one byte at a time, checking
// every input read.
Status DecodeCarefully(std::span<const uint8_t> in, std::span<uint8_t> out, size_t in_pos,
                       size_t out_pos) {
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

inline uint64_t Load8(const uint8_t* src) {
  uint64_t v;
  std::memcpy(&v, src, 8);
  return v;
}
inline void Store8(uint8_t* dst, uint64_t v) { std::memcpy(dst, &v, 8); }

// The low `bytes` bytes of a word set, for 0 to 7 bytes.
constexpr uint64_t LowBytes(size_t bytes) { return (uint64_t{1} << (8 * bytes)) - 1; }

// How a pattern of d bytes (d from 1 to 7) is repeated over 64-bit words.
// Little-endian: byte i of a word is bits 8i to 8i + 7.
struct NearPattern {
  // A d-byte value times `repeat` is that value at bytes 0, d, 2d, ...:
  // the copies do not overlap, so no carry crosses between them.
  uint64_t repeat;
  uint64_t mask;     // the low d bytes
  uint8_t phase_8;   // 8 mod d, in bits: where byte 8 falls in the pattern
  uint8_t phase_16;  // 16 mod d, in bits: where byte 16 falls
};

constexpr NearPattern MakeNearPattern(size_t d) {
  if (d == 0) return {};
  uint64_t repeat = 0;
  for (size_t at = 0; at < 8; at += d) repeat |= uint64_t{1} << (8 * at);
  return {repeat, LowBytes(d), static_cast<uint8_t>(8 * (8 % d)),
          static_cast<uint8_t>(8 * (16 % d))};
}

constexpr NearPattern kNearPatterns[8] = {
    MakeNearPattern(0), MakeNearPattern(1), MakeNearPattern(2), MakeNearPattern(3),
    MakeNearPattern(4), MakeNearPattern(5), MakeNearPattern(6), MakeNearPattern(7)};

// Writes the 17 bytes at `op` that a back-reference of distance 1 to 15
// produces when its length is 17. The repeated pattern is built in
// registers from bytes before `op`, so nothing written here is read back
// through memory (which would stall on the stores just made).
inline void CopyNear(uint8_t* op, size_t distance) {
  const uint8_t* src = op - distance;
  const uint64_t head = Load8(src);
  if (distance >= 8) {
    // Bytes 8..15 are the d - 8 source bytes after the first eight, then
    // the pattern again from its start.
    const size_t rest = distance - 8;
    const uint64_t second = (Load8(src + 8) & LowBytes(rest)) | (head << (8 * rest));
    Store8(op, head);
    Store8(op + 8, second);
    op[16] = distance == 8 ? src[0] : src[16 - distance];
    return;
  }
  const NearPattern& near = kNearPatterns[distance];
  const uint64_t first = (head & near.mask) * near.repeat;
  // The d bytes from phase 8 mod d all lie within the first word.
  const uint64_t second = ((first >> near.phase_8) & near.mask) * near.repeat;
  Store8(op, first);
  Store8(op + 8, second);
  op[16] = static_cast<uint8_t>(first >> near.phase_16);
}

// The distance beyond which no back-reference can reach.
constexpr size_t kMaxDistance = 4095;

// What EntryDecoder's buffer holds past the room for a chunk: the groups
// that end an entry may run this far past its end (see Feed).
constexpr size_t kEndSlack = 160;
static_assert(kEndSlack >= kGroupOutputReach);

#if defined(__x86_64__) || defined(__i386__)

// The block decoder's reach past the start of a group. An entry's copy
// starts at most 7 * 17 bytes in, and one of a near pattern (distance 1
// to 8) is a 32-byte store; the rest write less (a group with an end
// entry has a literal last, so its output is at most 7 * 17 + 1 bytes).
constexpr size_t kBlockGroupOutputReach = 7 * 17 + 32;
static_assert(kEndSlack >= kBlockGroupOutputReach);
// The most groups one block holds.
constexpr size_t kBlockGroups = 32;
// At most 9 entries a group, and each group's stores cover 16.
constexpr size_t kBlockEntries = kBlockGroups * 9 + 16;

// What a flag byte says of its group's entries, by entry. There is one
// entry per back-reference and, unless the group's last item is a
// reference, one for the group's end (a copy of length 0 after the
// group's last literals).
//   step: the literals before the entry's copy (low nibble), and the input
//     bytes the entry takes from its first literal on (high nibble): the
//     literals, then 2 for a reference, and 1 more for the next group's
//     flag byte when the entry is the group's last.
//   at, at_high: where a reference's low and high byte lie after the flag
//     byte; 0x80 (which a byte shuffle turns into 0) for the group's end
//     and the unused lanes.
//   kind: 2 for a reference (its length less its high nibble), 64 for the
//     group's end (the distance of its empty copy: the bytes it reads and
//     writes are in the buffer, and those written are written again).
struct GroupShape {
  alignas(16) uint8_t step[16];
  alignas(16) uint8_t at[16];
  alignas(16) uint8_t kind[16];
};

struct GroupShapes {
  GroupShape shape[256];
};

constexpr GroupShapes MakeGroupShapes() {
  GroupShapes t{};
  for (unsigned flags = 0; flags < 256; ++flags) {
    GroupShape& g = t.shape[flags];
    for (int j = 0; j < 16; ++j) g.at[j] = 0x80;
    int entry = 0;
    int literals = 0;
    for (int item = 0; item < 8; ++item) {
      if (((flags >> item) & 1) == 0) {
        ++literals;
        continue;
      }
      const int taken = literals + 2 + (item == 7 ? 1 : 0);
      g.step[entry] = static_cast<uint8_t>(literals | taken << 4);
      g.at[entry] = static_cast<uint8_t>(item + entry);
      g.kind[entry] = 2;
      ++entry;
      literals = 0;
    }
    if ((flags & 0x80) == 0) {
      g.step[entry] = static_cast<uint8_t>(literals | (literals + 1) << 4);
      g.kind[entry] = 64;
    }
  }
  return t;
}

constexpr GroupShapes kGroupShapes = MakeGroupShapes();

// Byte shuffles of an 8-byte pattern held in every quarter of a vector, by
// distance d from 1 to 8: byte i of the copy is byte i mod d.
struct NearOrders {
  alignas(32) uint8_t index[9][32];
};

constexpr NearOrders MakeNearOrders() {
  NearOrders t{};
  for (size_t d = 1; d <= 8; ++d) {
    for (size_t i = 0; i < 32; ++i) t.index[d][i] = static_cast<uint8_t>(i % d);
  }
  return t;
}

constexpr NearOrders kNearOrders = MakeNearOrders();

// Decodes whole groups from `ip_ref` and `op_ref` in blocks of up to
// kBlockGroups, and moves both on, while a block's worst case fits in both
// buffers; the group loop finishes what is left. Only for output past the
// first kMaxDistance bytes, where no reference can fail, and the
// kMaxDistance bytes before `op_ref` must be in the buffer.
//
// The group loop's branches on the flag bits mispredict whenever the
// number of references per group changes. Here a first pass walks a
// block's flag bytes and writes its entries (see GroupShape): each one's
// literal step, copy length and distance, from its flag byte's shape and
// two byte shuffles of its input, with no branch on the flag bits. A
// second pass runs the entries in one loop of known trip count, each a
// copy of up to 8 literals and a 17-byte copy, so that the only branch on
// the data is on near distances. Bytes written past an entry's end are
// written again by later entries before anything reads them, as in the
// group loop.
//
// A run of all-literal groups is moved by a loop of its own, as in the
// group loop, and a block ends before two all-literal groups in a row.
__attribute__((target("avx2,popcnt"))) void DecodeBlocksAvx2(const uint8_t*& ip_ref,
                                                             const uint8_t* in_end,
                                                             uint8_t*& op_ref,
                                                             uint8_t* out_end) {
  alignas(16) uint8_t steps[kBlockEntries];
  alignas(16) uint8_t lengths[kBlockEntries];
  alignas(16) uint16_t distances[kBlockEntries];
  const uint8_t* ip = ip_ref;
  uint8_t* op = op_ref;
  const __m128i one = _mm_set1_epi8(1);
  const __m128i two = _mm_set1_epi8(2);
  const __m128i end_distance = _mm_set1_epi8(64);
  const __m128i nibble = _mm_set1_epi8(0x0F);

  for (;;) {
    const size_t in_avail = in_end - ip;
    const size_t out_avail = out_end - op;
    if (in_avail < kGroupInputReach || out_avail < kBlockGroupOutputReach) break;
    if (*ip == 0) {
      // Four groups at a time while four more fit and all are literals,
      // then one at a time.
      while (static_cast<size_t>(in_end - ip) >= kGroupInputReach + 3 * 9 &&
             static_cast<size_t>(out_end - op) >= kBlockGroupOutputReach + 3 * 8 &&
             (ip[0] | ip[9] | ip[18] | ip[27]) == 0) {
        Copy8(op, ip + 1);
        Copy8(op + 8, ip + 10);
        Copy8(op + 16, ip + 19);
        Copy8(op + 24, ip + 28);
        op += 32;
        ip += 36;
      }
      while (static_cast<size_t>(in_end - ip) >= kGroupInputReach &&
             static_cast<size_t>(out_end - op) >= kBlockGroupOutputReach && *ip == 0) {
        Copy8(op, ip + 1);
        op += 8;
        ip += 9;
      }
      continue;
    }
    // Each group of the block starts at most 17 input and 136 output bytes
    // after the one before.
    const size_t groups = std::min({kBlockGroups, 1 + (in_avail - kGroupInputReach) / 17,
                                    1 + (out_avail - kBlockGroupOutputReach) / 136});

    // First pass: the entries. A group reads at most 17 bytes after its
    // flag byte; the 16 loaded here hold every reference's bytes.
    const uint8_t* p = ip;
    size_t count = 0;
    for (size_t g = 0; g < groups; ++g) {
      const unsigned flags = p[0];
      // p[9] is the next flag byte when this group is all literals.
      if ((flags | p[9]) == 0) break;
      const GroupShape& shape = kGroupShapes.shape[flags];
      const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i at = _mm_load_si128(reinterpret_cast<const __m128i*>(shape.at));
      const __m128i kind = _mm_load_si128(reinterpret_cast<const __m128i*>(shape.kind));
      const __m128i low = _mm_shuffle_epi8(data, at);
      const __m128i high = _mm_shuffle_epi8(data, _mm_add_epi8(at, one));
      const __m128i length = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(high, 4), nibble),
                                          _mm_and_si128(kind, two));
      const __m128i distance_low = _mm_or_si128(low, _mm_and_si128(kind, end_distance));
      const __m128i distance_high = _mm_and_si128(high, nibble);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(steps + count),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(shape.step)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lengths + count), length);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(distances + count),
                       _mm_unpacklo_epi8(distance_low, distance_high));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(distances + count + 8),
                       _mm_unpackhi_epi8(distance_low, distance_high));
      const unsigned references = std::popcount(flags);
      count += references + 1 - (flags >> 7);
      p += 9 + references;
    }

    // Second pass: the entries in order. `lp` is the next literal.
    const uint8_t* lp = ip + 1;
    for (size_t i = 0; i < count; ++i) {
      const unsigned step = steps[i];
      Copy8(op, lp);
      uint8_t* const rop = op + (step & 0x0F);
      lp += step >> 4;
      const size_t distance = distances[i];
      if (distance < 16) [[unlikely]] {
        if (distance == 0) [[unlikely]] {
          // As in the group loop: the byte being written is its own source.
          std::memset(rop, 0, 17);
        } else if (distance <= 8) [[likely]] {
          // The pattern in every quarter, repeated by one shuffle.
          const __m256i pattern =
              _mm256_set1_epi64x(static_cast<long long>(Load8(rop - distance)));
          _mm256_storeu_si256(
              reinterpret_cast<__m256i*>(rop),
              _mm256_shuffle_epi8(pattern,
                                  _mm256_load_si256(reinterpret_cast<const __m256i*>(
                                      kNearOrders.index[distance]))));
        } else {
          CopyNear(rop, distance);
        }
      } else {
        const uint8_t* src = rop - distance;
        Copy16(rop, src);
        rop[16] = src[16];
      }
      op = rop + lengths[i];
    }
    ip = p;
  }
  ip_ref = ip;
  op_ref = op;
}

// Whether DecodeGroups hands the output past the first kMaxDistance bytes
// to DecodeBlocksAvx2. QUARLEX_PORTABLE_DECODER set to anything keeps the
// group loop alone, so that the tests can run it on machines with AVX2.
bool UseBlocksAvx2() {
  static const bool use = __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("popcnt") &&
                          std::getenv("QUARLEX_PORTABLE_DECODER") == nullptr;
  return use;
}

#endif  // x86

// Decodes whole groups from `ip_ref` and `op_ref`, and moves both on, while
// a worst-case group fits in both buffers; when `kNearStart`, only while a
// back-reference could still reach before the start of the output (the
// check that this needs is left out once kMaxDistance bytes are written).
// Returns false, with the failure in `status`, at a reference that reaches
// too far.
//
// Error positions count input bytes from `in_begin`, which is byte
// `in_offset` of the entry, and output bytes from `out_begin`, the entry's
// first output byte. `out_begin` is used only when `kNearStart`; the bytes
// from it to `op_ref` must then all be in the buffer. Otherwise the
// kMaxDistance bytes before `op_ref` must be.
//
// A group is decoded as runs of literals, each moved by one 8-byte copy,
// between its back-references, each written as 17 bytes; the flag bits
// are not tested one by one. Consecutive groups of literals only are moved
// by a loop of their own. No literal can fail, so that loop may run past
// the first kMaxDistance bytes. Bytes written past an item's end are
// rewritten by later items of the same or the next group before any
// back-reference can read them.
//
// Past the first kMaxDistance bytes, on x86 machines with AVX2, the groups
// go to DecodeBlocksAvx2 first; this loop takes over where that stops.
template <bool kNearStart>
bool DecodeGroups(const uint8_t* in_begin, uint64_t in_offset, const uint8_t*& ip_ref,
                  const uint8_t* in_end, uint8_t* out_begin, uint8_t*& op_ref,
                  uint8_t* out_end, Status& status) {
  // Past this, no back-reference can reach before the start.
  uint8_t* near_end = nullptr;
  if constexpr (kNearStart) {
    near_end = out_begin + std::min<size_t>(out_end - out_begin, kMaxDistance);
  }
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (!kNearStart) {
    if (UseBlocksAvx2()) DecodeBlocksAvx2(ip_ref, in_end, op_ref, out_end);
  }
#endif
  const uint8_t* ip = ip_ref;
  uint8_t* op = op_ref;

  // The back-reference at `ip`. Returns false if it reaches before the
  // start of the output.
  auto reference = [&]() __attribute__((always_inline)) {
    const size_t word = ip[0] | ip[1] << 8;  // low byte first
    const size_t length = (word >> 12) + 2;
    const size_t distance = word & 0x0FFF;
    if (kNearStart && distance > static_cast<size_t>(op - out_begin)) [[unlikely]] {
      status = ReachesBeforeStart(in_offset + (ip - in_begin), distance, op - out_begin);
      return false;
    }
    if (distance < 16) [[unlikely]] {
      if (distance == 0) [[unlikely]] {
        // The byte being written is its own source; in a zero-filled
        // output it is still 0, whatever `out` held before.
        std::memset(op, 0, 17);
      } else {
        CopyNear(op, distance);
      }
    } else {
      // From 16 bytes back on, the copy reads only final bytes.
      const uint8_t* src = op - distance;
      Copy16(op, src);
      op[16] = src[16];
    }
    op += length;
    ip += 2;
    return true;
  };

  bool ok = true;
  while (ok && static_cast<size_t>(in_end - ip) >= kGroupInputReach &&
         static_cast<size_t>(out_end - op) >= kGroupOutputReach &&
         (!kNearStart || op < near_end)) {
    if (*ip == 0) {
      // A run of all-literal groups (data that did not compress), each its
      // flag byte and 8 bytes, in a loop of its own: such runs are long, so
      // its exit is predicted, where the general loop below mispredicts on
      // every change of a group's reference count.
      do {
        Copy8(op, ip + 1);
        op += 8;
        ip += 9;
      } while (static_cast<size_t>(in_end - ip) >= kGroupInputReach &&
               static_cast<size_t>(out_end - op) >= kGroupOutputReach && *ip == 0);
      continue;
    }
    unsigned flags = *ip++;
    int items_left = 8;
    while (flags != 0) {
      const int literals = std::countr_zero(flags);
      Copy8(op, ip);
      op += literals;
      ip += literals;
      ok = reference();
      if (!ok) break;
      flags >>= literals + 1;
      items_left -= literals + 1;
    }
    if (!ok) break;
    // The literals after the last reference; all eight for a flag byte 0.
    Copy8(op, ip);
    op += items_left;
    ip += items_left;
  }
  ip_ref = ip;
  op_ref = op;
  return ok;
}

}  // namespace

Status DecompressEntryReference(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return DecodeCarefully(in, out, 0, 0);
}

Status DecompressEntry(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const uint8_t* const in_begin = in.data();
  const uint8_t* ip = in_begin;
  uint8_t* op = out.data();
  Status status;
  if (!DecodeGroups<true>(in_begin, 0, ip, in_begin + in.size(), out.data(), op,
                          out.data() + out.size(), status) ||
      !DecodeGroups<false>(in_begin, 0, ip, in_begin + in.size(), out.data(), op,
                           out.data() + out.size(), status)) {
    return status;
  }
  // The last groups, which may end the output or the input, are decoded
  // with every stopping rule checked.
  return DecodeCarefully(in, out, ip - in_begin, op - out.data());
}

EntryDecoder::EntryDecoder(int64_t output_size, size_t chunk_size)
    : output_size_(0), chunk_size_(std::max<size_t>(chunk_size, 1)) {
  Reset(output_size);
}

void EntryDecoder::Reset(int64_t output_size) {
  // No chunk can hold more than the whole entry. An allocation that fails
  // leaves the decoder as it was.
  const size_t needed = kHistory +
                        static_cast<size_t>(std::min<uint64_t>(
                            chunk_size_, static_cast<uint64_t>(output_size))) +
                        kEndSlack;
  if (needed > buffer_size_) {
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(needed);
    buffer_size_ = needed;
  }
  output_size_ = static_cast<uint64_t>(output_size);
  pending_ = 0;
  decoded_ = 0;
  consumed_ = 0;
  flags_ = 0;
  items_left_ = 0;
  has_low_ = false;
  low_ = 0;
  copy_left_ = 0;
  copy_distance_ = 0;
  error_.reset();
}

void EntryDecoder::TakeOutput() {
  if (pending_ == 0) return;
  // The last kHistory bytes written (fewer at the start of the entry) move
  // to just before the output space.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(decoded_, kHistory));
  uint8_t* const output = buffer_.get() + kHistory;
  std::memmove(output - keep, output + pending_ - keep, keep);
  pending_ = 0;
}

namespace {

// Writes `n` bytes at `op`, each copied from `distance` bytes before it in
// ascending order, so that a distance below `n` repeats. Distance 0 names
// the byte being written, which in a zero-filled output is still 0, as in
// DecompressEntry.
void CopyBack(uint8_t* op, size_t distance, size_t n) {
  if (distance == 0) {
    std::memset(op, 0, n);
    return;
  }
  const uint8_t* const src = op - distance;
  for (size_t i = 0; i < n; ++i) op[i] = src[i];
}

}  // namespace

Error EntryDecoder::InputEnded() const {
  if (error_) return *error_;
  // A reference whose second byte is missing is reported at its first.
  return InputEnds(consumed_ - (has_low_ ? 1 : 0),
                   std::min<uint64_t>(decoded_ + copy_left_, output_size_), output_size_);
}

Result<size_t> EntryDecoder::Feed(std::span<const uint8_t> input) {
  if (error_) return *error_;
  const uint8_t* const in_begin = input.data();
  const uint8_t* const in_end = in_begin + input.size();
  const uint8_t* ip = in_begin;
  uint8_t* const output = buffer_.get() + kHistory;
  // The entry's input position of `at`, for error reasons.
  auto in_pos = [&](const uint8_t* at) { return consumed_ + (at - in_begin); };
  auto fail = [&](Error error) -> Result<size_t> {
    error_ = error;
    return error;
  };

  while (decoded_ < output_size_) {
    const size_t room = static_cast<size_t>(
        std::min<uint64_t>(chunk_size_ - pending_, output_size_ - decoded_));
    if (room == 0) break;

    if (copy_left_ > 0) {
      const size_t n = std::min(copy_left_, room);
      uint8_t* op = output + pending_;
      CopyBack(op, copy_distance_, n);
      pending_ += n;
      decoded_ += n;
      copy_left_ -= n;
      continue;
    }

    if (items_left_ == 0) {
      // At a group boundary: whole groups in one go while a worst-case
      // group fits in what is left of the input and of the output space.
      // Where the entry ends in this room, the groups may run on past its
      // end into the slack after the room, so that only the groups where
      // the input ends are left to the checks below.
      const bool entry_ends = output_size_ - decoded_ == room;
      const size_t space = room + (entry_ends ? kEndSlack : 0);
      if (static_cast<size_t>(in_end - ip) >= kGroupInputReach &&
          space >= kGroupOutputReach) {
        uint8_t* const start = output + pending_;
        uint8_t* const room_end = start + room;
        uint8_t* const out_end = start + space;
        uint8_t* op = start;
        Status status;
        bool ok = true;
        if (decoded_ < kMaxDistance) {
          // All of the entry's output is still in the buffer.
          ok = DecodeGroups<true>(in_begin, consumed_, ip, in_end, start - decoded_, op,
                                  out_end, status);
          // A reference that reaches too far past the entry's end is one
          // that decoding never comes to: the entry ends before it.
          if (!ok && op >= room_end) ok = true;
        }
        if (ok && op < room_end) {
          ok = DecodeGroups<false>(in_begin, consumed_, ip, in_end, op, op, out_end,
                                   status);
        }
        const size_t written = std::min<size_t>(op - start, room);
        pending_ += written;
        decoded_ += written;
        if (!ok) return fail(status.error());
        if (decoded_ >= output_size_) break;
        // The fast path stops only at a group boundary, where it leaves
        // the rest to the checks below.
      }
      if (ip == in_end) break;
      flags_ = *ip++;
      items_left_ = 8;
      continue;
    }

    // Item by item, with every stopping rule: the groups where the input
    // or the room ends, which for a small entry is much of it. The state is
    // kept in locals: stores of output bytes may alias the members, which
    // would otherwise be reloaded after every byte.
    uint8_t* const start = output + pending_;
    uint8_t* op = start;
    uint8_t* const op_end = start + room;
    unsigned flags = flags_;
    unsigned items = items_left_;
    std::optional<Error> failure;
    bool input_ended = false;
    while (items > 0 && op < op_end) {
      if (flags & 1) {
        unsigned low;
        unsigned high;
        // Where the reference starts, for errors: one byte back when its
        // first byte came with the previous input.
        const uint64_t item_pos = in_pos(ip) - (has_low_ ? 1 : 0);
        if (has_low_) {
          if (ip == in_end) {
            input_ended = true;
            break;
          }
          low = low_;
          high = *ip++;
        } else {
          if (in_end - ip < 2) {
            if (ip != in_end) {
              low_ = *ip++;
              has_low_ = true;
            }
            input_ended = true;
            break;
          }
          low = ip[0];
          high = ip[1];
          ip += 2;
        }
        const size_t distance = ((high & 0x0F) << 8) | low;
        const uint64_t at = decoded_ + (op - start);
        if (distance > at) {
          failure = ReachesBeforeStart(item_pos, distance, at);
          break;
        }
        has_low_ = false;
        const size_t length = (high >> 4) + 2;
        const size_t n = std::min<size_t>(length, op_end - op);
        CopyBack(op, distance, n);
        op += n;
        // What the room could not take is copied once it is taken.
        copy_left_ = length - n;
        copy_distance_ = distance;
      } else {
        if (ip == in_end) {
          input_ended = true;
          break;
        }
        *op++ = *ip++;
      }
      flags >>= 1;
      --items;
    }
    const size_t written = op - start;
    pending_ += written;
    decoded_ += written;
    flags_ = flags;
    items_left_ = items;
    if (failure) return fail(*failure);
    if (input_ended) break;
  }
  const size_t used = ip - in_begin;
  consumed_ += used;
  return used;
}

}  // namespace quarlex
