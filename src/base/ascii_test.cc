#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex {
namespace {

TEST(AsciiTest, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string text, lower, upper;
  };
  for (const Case& c : {
           Case{"", "", ""}, Case{"Data\\A.TXT", "data\\a.txt", "DATA\\A.TXT"},
           // The bytes on either side of each letter range stay.
           Case{"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"}, Case{"09_-.$", "09_-.$", "09_-.$"},
           // UTF-8 for "Ä" (C3 84) and "ä" (C3 A4): no byte of a sequence
           // is taken for a letter, whatever the locale would say.
           Case{"\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4"},
           Case{"\xC4\xB0i", "\xC4\xB0i", "\xC4\xB0I"},  // dotted capital I
       }) {
    EXPECT_EQ(ToAsciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(ToAsciiUpper(c.text), c.upper) << c.text;
  }
}

TEST(AsciiTest, ClassifiesAsciiLettersAndDigits) {
  struct Case {
    char c;
    bool upper, lower, digit;
  };
  for (const Case& c : {
           Case{'A', true, false, false},
           Case{'Z', true, false, false},
           Case{'a', false, true, false},
           Case{'z', false, true, false},
           Case{'0', false, false, true},
           Case{'9', false, false, true},
           Case{'@', false, false, false},
           Case{'[', false, false, false},
           Case{'`', false, false, false},
           Case{'{', false, false, false},
           Case{'/', false, false, false},
           Case{':', false, false, false},
           Case{'\xC4', false, false, false},
           Case{'\xE4', false, false, false},
       }) {
    EXPECT_EQ(IsAsciiUpper(c.c), c.upper) << c.c;
    EXPECT_EQ(IsAsciiLower(c.c), c.lower) << c.c;
    EXPECT_EQ(IsAsciiLetter(c.c), c.upper || c.lower) << c.c;
    EXPECT_EQ(IsAsciiDigit(c.c), c.digit) << c.c;
  }
}

TEST(AsciiTest, EqualsIgnoringAsciiCaseComparesLengthAndLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  for (const Case& c : {
           Case{"", "", true}, Case{"FS.log", "fs.LOG", true},
           Case{"CONOUT$", "conout$", true}, Case{"COM1", "COM", false},
           Case{"COM", "COM1", false},
           Case{"a[", "A{", false},  // '[' and '{' are 32 apart, but no letters
           Case{"@", "`", false},
           Case{"\xC3\x84", "\xC3\xA4", false},  // "Ä" and "ä" are not ASCII
       }) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace quarlex
