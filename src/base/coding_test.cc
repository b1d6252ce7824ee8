/*
 * Pins the byte layout of the fixed-width helpers with literal bytes, and the match between
 * encoding and decoding with round trips. The round trips draw their values from SplitMix64 with a
 * fixed seed, so a failure repeats with the same value on every run. The generator's own output
 * and bounds are tested here as well.
 */
#include "base/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/split_mix.h"

namespace quarlex {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(CodingTest, StoresTheLowByteFirst) {
  Bytes out;
  PutFixed16(out, 0x1234);
  PutFixed24(out, 0x56789A);
  PutFixed32(out, 0xBCDEF012);
  EXPECT_EQ(out, (Bytes{0x34, 0x12, 0x9A, 0x78, 0x56, 0x12, 0xF0, 0xDE, 0xBC}));
  EXPECT_EQ(DecodeFixed16(out.data()), 0x1234);
  // The fields are packed without padding, 2 + 3 + 4 bytes, so they start at offsets 0, 2 and 5.
  EXPECT_EQ(DecodeFixed24(out.data() + 2), 0x56789Au);
  EXPECT_EQ(DecodeFixed32(out.data() + 5), 0xBCDEF012u);
}

TEST(CodingTest, EncodeWritesOnlyItsWidth) {
  // The 0xEE bytes around the field are guards: a write that starts too early or runs too long
  // changes one of them.
  Bytes b(6, 0xEE);
  EncodeFixed16(b.data() + 1, 0xA1B2);
  EXPECT_EQ(b, (Bytes{0xEE, 0xB2, 0xA1, 0xEE, 0xEE, 0xEE}));
  b.assign(6, 0xEE);
  EncodeFixed24(b.data() + 1, 0xFFA1B2C3);  // the top byte does not fit
  EXPECT_EQ(b, (Bytes{0xEE, 0xC3, 0xB2, 0xA1, 0xEE, 0xEE}));
  b.assign(6, 0xEE);
  EncodeFixed32(b.data() + 1, 0xA1B2C3D4);
  EXPECT_EQ(b, (Bytes{0xEE, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE}));
}

// Signed fields are two's complement: the high bit of the last byte is the
// sign once the value is cast.
TEST(CodingTest, SignedValuesRoundTripThroughTheUnsignedForm) {
  struct Case {
    int32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
      {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}}, {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {0x80, {0x80, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    PutFixed32(out, static_cast<uint32_t>(c.value));
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(static_cast<int32_t>(DecodeFixed32(c.bytes.data())), c.value);
  }
  const Bytes minus_two = {0xFE, 0xFF};
  EXPECT_EQ(static_cast<int16_t>(DecodeFixed16(minus_two.data())), -2);
}

TEST(CodingTest, EveryValueOfARandomSampleRoundTrips) {
  SplitMix64 rng(1);
  for (int i = 0; i < 1000; ++i) {
    const auto v = static_cast<uint32_t>(rng.Next());
    uint8_t b[4];
    EncodeFixed32(b, v);
    ASSERT_EQ(DecodeFixed32(b), v);
    EncodeFixed24(b, v);
    // Only the low three bytes are stored, so 0x12345678 would come back as 0x345678.
    ASSERT_EQ(DecodeFixed24(b), v & 0xFFFFFF);
    EncodeFixed16(b, static_cast<uint16_t>(v));
    ASSERT_EQ(DecodeFixed16(b), static_cast<uint16_t>(v));
  }
}

TEST(SplitMix64Test, GivesTheSequenceItsDefinitionFixes) {
  // The published first outputs for seed 0.
  SplitMix64 rng(0);
  EXPECT_EQ(rng.Next(), 0xE220A8397B1DCDAFu);
  EXPECT_EQ(rng.Next(), 0x6E789E6AA1B965F4u);
  EXPECT_EQ(rng.Next(), 0x06C45D188009454Fu);
}

TEST(SplitMix64Test, BetweenStaysInsideItsBounds) {
  SplitMix64 rng(7);
  // The flags catch a range that stops one short at either end, which the bounds checks alone
  // would let pass.
  bool saw_low = false, saw_high = false;
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = rng.Between(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    saw_low |= v == -2;
    saw_high |= v == 2;
  }
  EXPECT_TRUE(saw_low);
  EXPECT_TRUE(saw_high);
}

}  // namespace
}  // namespace quarlex
