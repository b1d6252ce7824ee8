/*
 * Runs the Windows name converter against the system's own conversion tables, so the code pages
 * named here (949, 932, 1252, 65001) must be installed. The two conversion tests walk tables in
 * which each row opens a converter of its own, converts, and compares bytes; rows that store a
 * name also read it back. Where the result depends on the machine's ANSI code page, the expected
 * value is computed at run time instead of written down.
 */
#include "platform/name_converter.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace quarlex {
namespace {

// A null return marks failure, and callers stop on it with ASSERT_NE. ASSERT_TRUE cannot be used
// here, because gtest's ASSERT macros return without a value and so need a void function.
std::unique_ptr<NameConverter> Open(std::string_view code_page) {
  auto conv = NewNameConverter(code_page);
  EXPECT_TRUE(conv.ok()) << code_page << ": " << conv.error().ToString();
  return conv.ok() ? std::move(*conv) : nullptr;
}

// The same four bytes appear under 949 and under 1252: two Hangul syllables in one, four Latin
// letters in the other. That shows the named code page decides the reading, not the system's.
TEST(Win32NameConverterTest, ConvertsFromTheNamedCodePageToUtf8) {
  const std::string hangul_cp949 = "\xC7\xD1\xB1\xDB";  // "한글"
  const std::string hangul_utf8 = "\xED\x95\x9C\xEA\xB8\x80";
  const std::string dot = "\xE3\x83\xBB";  // U+30FB, CP932's default
  struct Case {
    std::string code_page;
    std::string in;
    std::string out;
    bool exact;
  } cases[] = {
      {"CP949", "data\\texture\\a.bmp", "data\\texture\\a.bmp", true},
      {"CP949", hangul_cp949 + ".txt", hangul_utf8 + ".txt", true},
      {"949", hangul_cp949, hangul_utf8, true},
      {"cp1252", "caf\xE9", "caf\xC3\xA9", true},
      {"1252", hangul_cp949, "\xC3\x87\xC3\x91\xC2\xB1\xC3\x9B", true},
      {"UTF-8", hangul_utf8, hangul_utf8, true},
      {"65001", hangul_utf8 + ".txt", hangul_utf8 + ".txt", true},
      {"utf8", "a\xFF", "a\xEF\xBF\xBD", false},  // not UTF-8: U+FFFD
      // CP932: 81 45 is the middle dot itself; 82 40 and 82 41 are undefined
      // and become the same default character.
      {"932", "m\x81\x45.txt", "m" + dot + ".txt", true},
      {"CP932", "m\x82\x40.txt", "m" + dot + ".txt", false},
      {"932", "m\x82\x41.txt", "m" + dot + ".txt", false},
      {"CP949", "", "", true},
  };
  for (const auto& c : cases) {
    auto conv = Open(c.code_page);
    ASSERT_NE(conv, nullptr);
    const ConvertedName name = conv->Convert(c.in);
    EXPECT_EQ(name.text, c.out) << c.code_page << ": " << c.in;
    // Rows with equal text can differ here: under 932, 81 45 and 82 40 both give the middle dot,
    // but only the first passes the strict conversion, so only the first is exact.
    EXPECT_EQ(name.exact, c.exact) << c.code_page << ": " << c.in;
    EXPECT_EQ(conv->ToSystem(c.in), c.out) << c.code_page << ": " << c.in;
    // FS.log keeps the stored bytes.
    EXPECT_EQ(conv->ToLogText(c.in), c.in) << c.code_page;
  }
}

// Names being stored: exactly in the code page, or refused, never a
// default or best-fit character.
TEST(Win32NameConverterTest, ToArchiveIsExactOrFails) {
  const std::string user_utf8 = "\xEC\x9C\xA0\xEC\xA0\x80";  // "유저"
  const std::string user_cp949 = "\xC0\xAF\xC0\xFA";
  struct Case {
    std::string code_page;
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"CP949", "data\\" + user_utf8, true, "data\\" + user_cp949},
      {"cp1252", "caf\xC3\xA9", true, "caf\xE9"},
      {"UTF-8", user_utf8, true, user_utf8},
      {"CP949", "", true, ""},
      {"CP949",
       "a\xFF"
       "b",
       false, ""},                             // not UTF-8
      {"CP949", "a\xEC\x9C", false, ""},       // cut off
      {"CP1252", "x" + user_utf8, false, ""},  // no such character
      {"1252", "\xE2\x88\x9E", false, ""},     // "∞": only a best fit ("8")
      {"932", "m\xE3\x83\xBB.txt", true, "m\x81\x45.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page + ": " + c.in);
    auto conv = Open(c.code_page);
    ASSERT_NE(conv, nullptr);
    auto stored = conv->ToArchive(c.in);
    ASSERT_EQ(stored.ok(), c.ok);
    // A refused name has no value to compare, so the row ends once the error is seen to carry the
    // name as it was given.
    if (!stored.ok()) {
      EXPECT_EQ(stored.error().path, c.in);
      continue;
    }
    EXPECT_EQ(*stored, c.out);
    // Reading the stored bytes back must give the input again; a default or best-fit character
    // would break this even if the call had succeeded.
    EXPECT_EQ(conv->ToSystem(*stored), c.in);
  }
}

TEST(Win32NameConverterTest, DefaultIsTheAnsiCodePage) {
  auto by_default = Open(kDefaultCodePage);
  // GetACP's number as decimal text takes the digit-parsing path, while "ACP" is matched by name;
  // both must end at the same code page.
  auto by_number = Open(std::to_string(GetACP()));
  ASSERT_NE(by_default, nullptr);
  ASSERT_NE(by_number, nullptr);
  for (std::string name : {std::string("\xC7\xD1\xB1\xDB.txt"), std::string("caf\xE9"),
                           std::string("m\x82\x40")}) {
    // What these bytes become varies with the machine, so the two converters are compared with
    // each other. The names all hold a byte of 0x80 or above, since pure ASCII would return before
    // the code page is consulted.
    EXPECT_EQ(by_default->Convert(name).text, by_number->Convert(name).text);
  }
}

TEST(Win32NameConverterTest, LogDirectoryLineIsInTheAnsiCodePage) {
  // Opened for UTF-8 on purpose: the directory line must follow the ANSI code page, not the
  // converter's own.
  auto conv = Open("UTF-8");
  ASSERT_NE(conv, nullptr);
  const std::string utf8 = "C:\\caf\xC3\xA9\\";  // "C:\café\"
  std::string expected;
  wchar_t wide[] = L"C:\\caf\u00E9\\";
  char ansi[32];
  // With a length of -1 the count includes the terminating null, which is why n - 1 bytes are kept
  // below and n must exceed 1.
  const int n =
      WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr);
  ASSERT_GT(n, 1);
  expected.assign(ansi, static_cast<size_t>(n - 1));
  EXPECT_EQ(conv->SystemToLogText(utf8), expected);
  EXPECT_EQ(conv->SystemToLogText("C:\\plain\\"), "C:\\plain\\");
}

// The refused names fail at different steps. "CP" is too short to lose its prefix, so 'C' fails
// the digit check; "CP12a" stops at 'a'; the long name exceeds five characters; "CP99999" parses
// to 99999 and is turned down by the system.
TEST(Win32NameConverterTest, AcceptsOnlyCodePagesTheSystemKnows) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"CP949", true},
      {"cp1252", true},
      {"1252", true},
      {"949", true},
      {"UTF-8", true},
      {"utf-8", true},
      {"65001", true},
      {"ACP", true},
      {"CP", false},
      {"", false},
      {"NO-SUCH-CODEPAGE-42", false},
      {"CP99999", false},
      {"CP12a", false},
  };
  for (const auto& c : cases) {
    auto conv = NewNameConverter(c.name);
    EXPECT_EQ(conv.ok(), c.ok) << c.name;
    if (!conv.ok()) {
      EXPECT_EQ(conv.error().path, c.name);
    }
  }
}

}  // namespace
}  // namespace quarlex
