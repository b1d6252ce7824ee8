/*
 * Runs one table of texts through both the surrogate search and the encoder, and on Windows
 * through their wchar_t forms too. The rows stand at the edges where the encoded length changes,
 * then cover lone surrogates at the start, in the middle and at the end of a text.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex {
namespace {

std::u16string Units(std::initializer_list<char16_t> units) { return units; }

TEST(Utf16Test, EncodesEachCharacterAndFindsTheFirstLoneSurrogate) {
  struct Case {
    const char* what;
    std::u16string in;
    size_t lone_at;
    std::string out;
  };
  // In the rows that mix both kinds, a high surrogate pairs only with the unit right after it: of
  // D83D D83D DE00 the first is lone, and in D83D DE00 DE00 the third is.
  const Case cases[] = {
      {"empty", u"", 0, ""},
      {"ASCII", u"data\\a.txt", 0, "data\\a.txt"},
      {"the last one-byte form", Units({0x7F}), 0, "\x7F"},
      {"the first two-byte form", Units({0x80}), 0, "\xC2\x80"},
      {"Latin", u"caf\u00E9", 0, "caf\xC3\xA9"},
      {"the last two-byte form", Units({0x7FF}), 0, "\xDF\xBF"},
      {"the first three-byte form", Units({0x800}), 0, "\xE0\xA0\x80"},
      {"Hangul", u"\uD074\uB77C", 0, "\xED\x81\xB4\xEB\x9D\xBC"},
      {"the last BMP character", Units({0xFFFF}), 0, "\xEF\xBF\xBF"},
      {"the first astral character", Units({0xD800, 0xDC00}), 0, "\xF0\x90\x80\x80"},
      {"an emoji", u"\U0001F600.txt", 0, "\xF0\x9F\x98\x80.txt"},
      {"the last character", Units({0xDBFF, 0xDFFF}), 0, "\xF4\x8F\xBF\xBF"},
      // Lone surrogates: kept in the three-byte form of their own value.
      {"a high one alone", Units({0xD83D}), 1, "\xED\xA0\xBD"},
      {"a high one at the end", Units({'a', 0xD83D}), 2, "a\xED\xA0\xBD"},
      {"a high one before a letter", Units({'a', 0xD83D, 'b'}), 2,
       "a\xED\xA0\xBD"
       "b"},
      {"a low one alone", Units({'a', 0xDE00}), 2, "a\xED\xB8\x80"},
      {"a low one before a high one", Units({0xDE00, 0xD83D}), 1,
       "\xED\xB8\x80\xED\xA0\xBD"},
      {"two high ones, then a low one", Units({0xD83D, 0xD83D, 0xDE00}), 1,
       "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {"a pair, then a low one", Units({0xD83D, 0xDE00, 0xDE00}), 3,
       "\xF0\x9F\x98\x80\xED\xB8\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoneSurrogateAt(c.in), c.lone_at) << c.what;
    EXPECT_EQ(Utf8FromUtf16(c.in), c.out) << c.what;
#ifdef _WIN32
    // Copies unit by unit, so lone surrogates reach the wchar_t functions unchanged.
    const std::wstring wide(c.in.begin(), c.in.end());
    EXPECT_EQ(LoneSurrogateAt(wide), c.lone_at) << c.what;
    EXPECT_EQ(Utf8FromUtf16(wide), c.out) << c.what;
#endif
  }
}

}  // namespace
}  // namespace quarlex
