#include "archive/compress.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstddef>

namespace quarlex {
namespace {

constexpr size_t kMaxDistance = 4095;
constexpr size_t kMinMatch = 3;  // the hash covers 3 bytes; 2 would save a bit
constexpr size_t kMaxMatch = 17;
constexpr int kHashBits = 15;
constexpr size_t kWindowSlots = 4096;  // ring of chain links, >= kMaxDistance + 1
// How many earlier positions with the same hash are tried. Text and tables
// find their best match within a few links; the cap bounds the cost on
// data with long chains of near misses.
constexpr int kMaxChain = 32;
// A match this long is taken without looking one byte further: the longest
// match there could gain at most a few bytes, and the look costs a search.
constexpr size_t kLazyBelow = 10;
constexpr int kLazyChain = 8;

// Writes items into groups of a flag byte and up to eight items.
class GroupWriter {
 public:
  explicit GroupWriter(size_t input_size) : out_(input_size + input_size / 8 + 2) {}

  void Literal(uint8_t byte) {
    StartItem();
    out_[size_++] = byte;
    ++bit_;
  }

  void Reference(size_t distance, size_t length) {
    StartItem();
    out_[flag_at_] |= static_cast<uint8_t>(1u << bit_);
    out_[size_++] = static_cast<uint8_t>(distance & 0xFF);
    out_[size_++] = static_cast<uint8_t>((length - 2) << 4 | distance >> 8);
    ++bit_;
  }

  std::vector<uint8_t> Finish() && {
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  void StartItem() {
    if (bit_ < 8) return;
    flag_at_ = size_;
    out_[size_++] = 0;
    bit_ = 0;
  }

  // A reference never takes more room than the literals it replaces, so
  // the all-literal size bounds the output.
  std::vector<uint8_t> out_;
  size_t size_ = 0;
  size_t flag_at_ = 0;
  int bit_ = 8;
};

class MatchFinder {
 public:
  explicit MatchFinder(std::span<const uint8_t> data)
      : data_(data), head_(size_t{1} << kHashBits, -1), link_(kWindowSlots, -1) {}

  // Adds every position below `end` to the hash chains.
  void InsertUpTo(size_t end) {
    const size_t limit = data_.size() < kMinMatch ? 0 : data_.size() - kMinMatch + 1;
    end = std::min(end, limit);
    for (; inserted_ < end; ++inserted_) {
      const uint32_t h = Hash(inserted_);
      link_[inserted_ % kWindowSlots] = head_[h];
      head_[h] = static_cast<int32_t>(inserted_);
    }
  }

  struct Match {
    size_t length = 0;
    size_t distance = 0;
  };

  // The longest match for `pos` among earlier positions within reach, or
  // length 0 when none reaches kMinMatch. Positions below `pos` must have
  // been inserted, `pos` itself not.
  Match Find(size_t pos, int max_chain) const {
    Match best;
    if (pos + kMinMatch > data_.size()) return best;
    const size_t max_length = std::min(kMaxMatch, data_.size() - pos);
    const uint8_t* here = data_.data() + pos;
    best.length = 0;
    int32_t candidate = head_[Hash(pos)];
    for (int chain = max_chain; chain > 0 && candidate >= 0; --chain) {
      const size_t distance = pos - static_cast<size_t>(candidate);
      // Links further back than the window may have been overwritten.
      if (distance > kMaxDistance) break;
      const uint8_t* there = data_.data() + candidate;
      // Only a candidate that agrees at the byte the best match ends on can
      // beat it.
      if (there[best.length] == here[best.length]) {
        const size_t length = MatchLength(there, here, max_length);
        if (length > best.length) {
          best = {length, distance};
          if (length == max_length) break;
        }
      }
      candidate = link_[static_cast<size_t>(candidate) % kWindowSlots];
    }
    if (best.length < kMinMatch) best = {};
    return best;
  }

 private:
  // How many of the first `max_length` bytes at `a` and `b` agree; `a`
  // lies before `b`, and both have `max_length` bytes.
  static size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max_length) {
    size_t length = 0;
    // Whole words for the common case; the first differing byte is the
    // lowest differing one on a little-endian machine.
    if (std::endian::native == std::endian::little && max_length == kMaxMatch) {
      for (; length < 16; length += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + length, 8);
        std::memcpy(&y, b + length, 8);
        if (const uint64_t diff = x ^ y; diff != 0) {
          return length + static_cast<size_t>(std::countr_zero(diff)) / 8;
        }
      }
    }
    while (length < max_length && a[length] == b[length]) ++length;
    return length;
  }

  uint32_t Hash(size_t pos) const {
    const uint8_t* p = data_.data() + pos;
    const uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  std::span<const uint8_t> data_;
  std::vector<int32_t> head_;  // latest position per hash
  std::vector<int32_t> link_;  // previous position with the same hash
  size_t inserted_ = 0;
};

}  // namespace

std::vector<uint8_t> CompressEntry(std::span<const uint8_t> data) {
  const size_t n = data.size();
  GroupWriter writer(n);
  MatchFinder finder(data);
  MatchFinder::Match match;
  bool have_match = false;  // `match` was already found for `pos`
  size_t pos = 0;
  while (pos < n) {
    if (!have_match) {
      finder.InsertUpTo(pos);
      match = finder.Find(pos, kMaxChain);
    }
    have_match = false;
    if (match.length == 0) {
      writer.Literal(data[pos++]);
      continue;
    }
    // Lazy matching: when the next position has a longer match, a literal
    // here followed by that match beats taking this one.
    if (match.length < kLazyBelow && pos + 1 < n) {
      finder.InsertUpTo(pos + 1);
      const MatchFinder::Match next = finder.Find(pos + 1, kLazyChain);
      if (next.length > match.length) {
        writer.Literal(data[pos++]);
        match = next;
        have_match = true;
        continue;
      }
    }
    writer.Reference(match.distance, match.length);
    pos += match.length;
  }
  return std::move(writer).Finish();
}

std::vector<uint8_t> StoreEntry(std::span<const uint8_t> data) {
  GroupWriter writer(data.size());
  for (uint8_t byte : data) writer.Literal(byte);
  return std::move(writer).Finish();
}

}  // namespace quarlex
