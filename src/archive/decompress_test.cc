#include "archive/decompress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;
using Decoder = std::function<Status(std::span<const uint8_t>, std::span<uint8_t>)>;

struct NamedDecoder {
  const char* name;
  Decoder decode;
};

const NamedDecoder kDecoders[] = {
    {"fast", DecompressEntry},
    {"reference", DecompressEntryReference},
};

// Output buffers start out holding garbage, so that a decoder relying on a
// zero-filled buffer (or leaving bytes unwritten) shows up.
Bytes Garbage(size_t n, uint8_t value = 0xCC) { return Bytes(n, value); }

// 4095 literal bytes followed by a back-reference of distance 4095, length 17.
Bytes FarReferenceInput() {
  Bytes in;
  for (int i = 0; i < 4095; ++i) {
    if (i % 8 == 0) in.push_back(i + 8 <= 4095 ? 0x00 : 0x80);
    in.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
  in.push_back(0xFF);
  in.push_back(0xFF);
  return in;
}

Bytes FarReferenceOutput() {
  Bytes out;
  for (int i = 0; i < 4095; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 3));
  for (int i = 0; i < 17; ++i) out.push_back(out[i]);
  return out;
}

Bytes Repeat(const Bytes& pattern, size_t n) {
  Bytes out;
  while (out.size() < n) out.push_back(pattern[out.size() % pattern.size()]);
  return out;
}

struct ExampleCase {
  const char* what;
  Bytes in;
  size_t out_size;
  Bytes expected;
};

TEST(DecompressEntryTest, WorkedExamples) {
  const ExampleCase cases[] = {
      {"literal then distance 1 length 17", {0x02, 0x41, 0x01, 0xF0}, 18,
       Bytes(18, 0x41)},
      {"flag 0 and eight literals", {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 8,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"reference cut at the output length", {0x02, 0x41, 0x01, 0xF0}, 5,
       Bytes(5, 0x41)},
      {"output full in mid-group, rest ignored",
       {0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66}, 3, {0x61, 0x62, 0x63}},
      {"output full in mid-group needs no further input", {0x00, 0x61, 0x62, 0x63},
       3, {0x61, 0x62, 0x63}},
      {"ninth input item is the next flag byte",
       {0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x01, 0x01, 0x10},
       11, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x48, 0x48, 0x48}},
      {"distance 4095 length 17 after 4095 bytes", FarReferenceInput(), 4112,
       FarReferenceOutput()},
      {"distance 0 writes zeros", {0x02, 0x41, 0x00, 0x00}, 3, {0x41, 0x00, 0x00}},
      {"distance 3 repeats three bytes",
       {0x08, 0x61, 0x62, 0x63, 0x03, 0xF0}, 20, Repeat({0x61, 0x62, 0x63}, 20)},
      {"output of one byte", {0x00, 0x5A}, 1, {0x5A}},
  };
  for (const auto& decoder : kDecoders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(decoder.name) + ": " + c.what);
      Bytes out = Garbage(c.out_size);
      Status status = decoder.decode(c.in, out);
      ASSERT_TRUE(status.ok()) << status.error().ToString();
      EXPECT_EQ(out, c.expected);
    }
  }
}

struct FailureCase {
  const char* what;
  Bytes in;
  size_t out_size;
  std::string reason_part;  // positions the reason must name
};

Bytes LongStreamWithBadReference() {
  // Long enough for the fast path: 64 literals, then distance 100 at 64.
  Bytes in;
  for (int g = 0; g < 8; ++g) {
    in.push_back(0x00);
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(g * 8 + i));
  }
  in.insert(in.end(), {0x01, 100, 0x00});
  in.resize(in.size() + 40, 0);
  return in;
}

TEST(DecompressEntryTest, FailuresNamePositions) {
  const FailureCase cases[] = {
      {"reference at output 0", {0x01, 0x01, 0x00}, 4,
       "input byte 1 reaches 1 bytes back from output position 0"},
      {"reference one byte too far", {0x04, 0x41, 0x42, 0x03, 0x00}, 6,
       "input byte 3 reaches 3 bytes back from output position 2"},
      {"reference too far in a long stream", LongStreamWithBadReference(), 1000,
       "input byte 73 reaches 100 bytes back from output position 64"},
      {"empty input", {}, 1, "input ends at byte 0 with 0 of 1"},
      {"literals end early", {0x00, 0x41}, 2, "input ends at byte 2 with 1 of 2"},
      {"reference cut in half", {0x02, 0x41, 0x01}, 5,
       "input ends at byte 2 with 1 of 5"},
      {"flag byte missing after a full group",
       {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 9, "input ends at byte 9 with 8 of 9"},
  };
  for (const auto& decoder : kDecoders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(decoder.name) + ": " + c.what);
      Bytes out = Garbage(c.out_size);
      Status status = decoder.decode(c.in, out);
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().reason.find(c.reason_part), std::string::npos)
          << status.error().ToString();
    }
  }
}

// Random streams that mostly decode (references reach only into what has
// been written) but now and then break a rule, cut off at random lengths.
Bytes RandomStream(std::mt19937& rng, size_t out_size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> percent(0, 99);
  Bytes in;
  size_t pos = 0;
  const int literal_bias = percent(rng);  // how often a bit is a literal
  const bool hostile = percent(rng) < 15;  // may reach before the start
  while (pos < out_size + 20) {
    size_t flag_at = in.size();
    in.push_back(0);
    uint8_t flags = 0;
    for (int item = 0; item < 8; ++item) {
      if (percent(rng) < literal_bias) {
        in.push_back(byte(rng));
        ++pos;
        continue;
      }
      flags |= 1 << item;
      size_t length = 2 + byte(rng) % 16;
      size_t max_distance = std::min<size_t>(pos, 4095);
      size_t distance;
      int kind = percent(rng);
      if (hostile && kind < 1) {
        distance = std::min<size_t>(pos + 1 + byte(rng), 4095);  // too far
      } else if (kind < 40) {
        distance = std::min<size_t>(max_distance, byte(rng) % 20);  // overlaps
      } else {
        distance = max_distance == 0 ? 0 : std::uniform_int_distribution<size_t>(
                                               0, max_distance)(rng);
      }
      in.push_back(distance & 0xFF);
      in.push_back(static_cast<uint8_t>(((length - 2) << 4) | (distance >> 8)));
      pos += length;
    }
    in[flag_at] = flags;
  }
  if (percent(rng) < 10) in.resize(std::uniform_int_distribution<size_t>(0, in.size())(rng));
  return in;
}

void ExpectSameAsReference(std::span<const uint8_t> in, size_t out_size) {
  Bytes fast = Garbage(out_size, 0xAA);
  Bytes reference = Garbage(out_size, 0x55);
  Status fast_status = DecompressEntry(in, fast);
  Status reference_status = DecompressEntryReference(in, reference);
  ASSERT_EQ(fast_status.ok(), reference_status.ok())
      << (fast_status.ok() ? reference_status : fast_status).error().ToString();
  if (fast_status.ok()) {
    ASSERT_EQ(fast, reference);
  } else {
    ASSERT_EQ(fast_status.error(), reference_status.error());
  }
}

TEST(DecompressEntryTest, FastDecoderMatchesReferenceOnRandomStreams) {
  std::mt19937 rng(20261218);
  int decoded = 0;
  for (int round = 0; round < 6000; ++round) {
    // Sizes around and well past the fast path's 143-byte group bound.
    size_t out_size = round % 3 == 0
                          ? std::uniform_int_distribution<size_t>(1, 300)(rng)
                          : std::uniform_int_distribution<size_t>(1, 6000)(rng);
    Bytes in = RandomStream(rng, out_size);
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectSameAsReference(in, out_size);
    Bytes probe(out_size);
    if (DecompressEntryReference(in, probe).ok()) ++decoded;
  }
  // The generator must exercise the success path, not only failures.
  EXPECT_GT(decoded, 6000 / 2);
}

TEST(DecompressEntryTest, FastDecoderMatchesReferenceOnNoise) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    Bytes in(std::uniform_int_distribution<size_t>(0, 400)(rng));
    for (auto& b : in) b = byte(rng);
    // Small distances keep some noise streams decodable.
    if (round % 2) for (size_t i = 1; i < in.size(); i += 2) in[i] &= 0xF0;
    size_t out_size = std::uniform_int_distribution<size_t>(1, 3000)(rng);
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectSameAsReference(in, out_size);
  }
}

// Every short distance (where copies overlap their own output) with every
// length, both before and after the first 4095 output bytes, and with the
// reference at each place in its group, so that each way of building a
// repeated pattern is compared with the byte loop.
TEST(DecompressEntryTest, FastDecoderMatchesReferenceOnEveryShortDistance) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t prefix : {size_t{24}, size_t{4104}}) {  // whole groups
    for (size_t distance = 0; distance <= 24; ++distance) {
      for (size_t length = 2; length <= 17; ++length) {
        for (int slot = 0; slot < 8; slot += 3) {
          Bytes in;
          for (size_t i = 0; i < prefix; ++i) {
            if (i % 8 == 0) in.push_back(0x00);
            in.push_back(static_cast<uint8_t>(byte(rng)));
          }
          // Groups of literals around one reference at `slot`, repeated so
          // that the stream runs well past the fast path's bounds.
          for (int group = 0; group < 40; ++group) {
            in.push_back(static_cast<uint8_t>(1 << slot));
            for (int item = 0; item < 8; ++item) {
              if (item == slot) {
                in.push_back(static_cast<uint8_t>(distance));
                in.push_back(static_cast<uint8_t>((length - 2) << 4));
              } else {
                in.push_back(static_cast<uint8_t>(byte(rng)));
              }
            }
          }
          const size_t out_size = prefix + 40 * (7 + length);
          SCOPED_TRACE("prefix " + std::to_string(prefix) + " distance " +
                       std::to_string(distance) + " length " +
                       std::to_string(length) + " slot " + std::to_string(slot));
          ExpectSameAsReference(in, out_size);
          Bytes out(out_size);
          ASSERT_TRUE(DecompressEntryReference(in, out).ok());
        }
      }
    }
  }
}

TEST(DecompressEntryTest, MaxDecompressedSizeIsTight) {
  // A flag byte and eight longest references: the densest group there is.
  const Bytes in = {0xFF, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0,
                    0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0};
  for (const auto& decoder : kDecoders) {
    SCOPED_TRACE(decoder.name);
    Bytes out = Garbage(MaxDecompressedSize(in.size()));
    ASSERT_TRUE(decoder.decode(in, out).ok());
    EXPECT_EQ(out, Bytes(out.size(), 0));
    Bytes one_more = Garbage(MaxDecompressedSize(in.size()) + 1);
    EXPECT_FALSE(decoder.decode(in, one_more).ok());
  }
}

}  // namespace
}  // namespace quarlex
