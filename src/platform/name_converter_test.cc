#include "platform/name_converter.h"

#include <gtest/gtest.h>

namespace quarlex {
namespace {

TEST(NameConverterTest, ConvertsCp949ToUtf8AndKeepsWhatDoesNotConvert) {
  auto conv = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(conv.ok()) << conv.error().ToString();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"data\\texture\\a.bmp", "data\\texture\\a.bmp"},
      {"", ""},
      // "유저인터페이스" in CP949.
      {"\xC0\xAF\xC0\xFA\xC0\xCE\xC5\xCD\xC6\xE4\xC0\xCC\xBD\xBA",
       "\xEC\x9C\xA0\xEC\xA0\x80\xEC\x9D\xB8\xED\x84\xB0\xED\x8E\x98\xEC\x9D\xB4"
       "\xEC\x8A\xA4"},
      // An extended Hangul syllable only CP949 has ("똠", 0x8C63).
      {"\x8C\x63", "\xEB\x98\xA0"},
      {"a\xFF"
       "b",
       "a%FFb"},            // not a valid byte
      {"x\xC0", "x%C0"},    // lead byte cut off at the end
      {"\xC0 z", "%C0 z"},  // lead byte with an invalid trail
      {"\x80\x80\\\xC0\xAF", "%80%80\\\xEC\x9C\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*conv)->ToSystem(c.in), c.out) << c.in;
    // A byte kept as %XX makes the conversion inexact, and only that: a
    // stored '%' is a character like any other.
    const ConvertedName converted = (*conv)->Convert(c.in);
    EXPECT_EQ(converted.text, c.out);
    EXPECT_EQ(converted.exact, c.out.find('%') == std::string::npos) << c.in;
  }
  EXPECT_TRUE((*conv)->Convert("100%.txt").exact);
  EXPECT_TRUE((*conv)->Convert("\xC0\xAF%41").exact);
}

TEST(NameConverterTest, DistinctUnconvertibleNamesStayDistinct) {
  auto conv = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(conv.ok());
  EXPECT_NE((*conv)->ToSystem("\xFF"), (*conv)->ToSystem("\xFE"));
  EXPECT_NE((*conv)->ToSystem("a\xC0"), (*conv)->ToSystem("a\xC1"));
}

// Names being stored: exactly in the code page, or refused; what is stored
// reads back as the name it was.
TEST(NameConverterTest, ToArchiveIsExactOrFails) {
  auto conv = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(conv.ok()) << conv.error().ToString();
  const std::string user_utf8 = "\xEC\x9C\xA0\xEC\xA0\x80";  // "유저"
  const std::string user_cp949 = "\xC0\xAF\xC0\xFA";
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"data\\" + user_utf8, true, "data\\" + user_cp949},
      {"plain.txt", true, "plain.txt"},
      {"", true, ""},
      {"\xEB\x98\xA0", true, "\x8C\x63"},   // "똠", only CP949 has it
      {"\xF0\x9F\x98\x80.txt", false, ""},  // no CP949 form
      {"a\xFF"
       "b",
       false, ""},               // not UTF-8
      {"a\xEC\x9C", false, ""},  // cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto stored = (*conv)->ToArchive(c.in);
    ASSERT_EQ(stored.ok(), c.ok);
    if (!stored.ok()) {
      EXPECT_EQ(stored.error().path, c.in);
      continue;
    }
    EXPECT_EQ(*stored, c.out);
    EXPECT_EQ((*conv)->ToSystem(*stored), c.in);
  }
}

TEST(NameConverterTest, UnknownCodePageFails) {
  auto conv = NewNameConverter("NO-SUCH-CODEPAGE-42");
  ASSERT_FALSE(conv.ok());
  EXPECT_EQ(conv.error().path, "NO-SUCH-CODEPAGE-42");
}

}  // namespace
}  // namespace quarlex
