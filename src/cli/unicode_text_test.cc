/*
 * Runs the decoder, the cell counter, the character classes and the case mapping against byte
 * strings and code points with known answers. Non-ASCII input is spelled as hex escapes, so the
 * expected results do not depend on the encoding of the source.
 */
#include "cli/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex {
namespace {

TEST(NextCharTest, DecodesUtf8AndKeepsOtherBytesApart) {
  // A malformed row expects length 1 whatever follows: EB B0 gives 0xDC00 + 0xEB = 0xDCEB, and B0
  // is left for the next call.
  const struct {
    std::string text;
    char32_t code;
    size_t length;
  } cases[] = {
      {"a", U'a', 1},
      {"\xEB\xB0\xB0", 0xBC30, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3\xA9", 0xE9, 2},
      {"\x80", kRawByteBase + 0x80, 1},
      {"\xEB\xB0", kRawByteBase + 0xEB, 1},          // cut short
      {"\xC0\xAF", kRawByteBase + 0xC0, 1},          // overlong
      {"\xED\xA0\x80", kRawByteBase + 0xED, 1},      // a surrogate
      {"\xF4\x90\x80\x80", kRawByteBase + 0xF4, 1},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    const TextChar got = NextChar(c.text, 0);
    EXPECT_EQ(got.code, c.code) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
  }
}

TEST(TextWidthTest, CountsCellsAsTheTerminalShowsThem) {
  // Widths add up character by character: the game controller's 2 cells and the 4 of ".txt" make
  // 6.
  const struct {
    std::string text;
    int cells;
  } cases[] = {
      {"data.grf", 8},
      {"\xEB\xB0\xB0\xEA\xB2\xBD", 4},  // two Hangul syllables
      {"\xF0\x9F\x98\x80", 2},          // an emoji
      {"\xF0\x9F\x8E\xAE.txt", 6},      // a game controller, then ASCII
      {"e\xCC\x81", 1},                 // e and a combining acute
      {"\xC3\xA9", 1},
      {"\xEF\xBC\xA1", 2},  // a fullwidth A
      {"\x80", 1},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TextWidth(c.text), c.cells) << c.text;
}

TEST(InCharClassTest, KnowsThePosixClassesBeyondAscii) {
  EXPECT_EQ(InCharClass("alpha", 0xBC30), true);
  EXPECT_EQ(InCharClass("alpha", U'7'), false);
  EXPECT_EQ(InCharClass("digit", U'7'), true);
  EXPECT_EQ(InCharClass("upper", 0xC9), true);
  EXPECT_EQ(InCharClass("lower", 0xC9), false);
  // Code point 0xC9 is a letter, but the raw byte C9 is 0xDCC9 and belongs to no alphabet.
  EXPECT_EQ(InCharClass("alpha", kRawByteBase + 0xC9), false);
  EXPECT_EQ(InCharClass("nope", U'a'), std::nullopt);
  EXPECT_EQ(LowerChar(0xC9), char32_t{0xE9});
  EXPECT_EQ(UpperChar(U'q'), U'Q');
}

}  // namespace
}  // namespace quarlex
