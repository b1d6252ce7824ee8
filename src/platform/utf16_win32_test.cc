#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/utf16.h"

namespace quarlex {
namespace {

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::wstring wide;
};

// Text each form carries exactly.
const Utf8Case kExact[] = {
    {"empty", "", L""},
    {"ASCII", "C:\\games\\data.grf", L"C:\\games\\data.grf"},
    {"Latin", "caf\xC3\xA9", L"caf\u00E9"},
    {"Hangul", "\xED\x81\xB4\xEB\x9D\xBC", L"\uD074\uB77C"},
    {"the last BMP character", "\xEF\xBF\xBF", std::wstring(1, wchar_t(0xFFFF))},
    {"an emoji", "\xF0\x9F\x98\x80.txt", L"\U0001F600.txt"},
    {"the last character", "\xF4\x8F\xBF\xBF",
     std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
};

TEST(Utf16Win32Test, ValidTextConvertsExactlyBothWays) {
  for (const Utf8Case& c : kExact) {
    const std::optional<std::wstring> strict = Utf16FromUtf8(c.utf8);
    ASSERT_TRUE(strict.has_value()) << c.what;
    EXPECT_EQ(*strict, c.wide) << c.what;
    EXPECT_EQ(Utf16FromUtf8Replacing(c.utf8), c.wide) << c.what;
    EXPECT_EQ(Utf8FromUtf16Replacing(c.wide), c.utf8) << c.what;
    // The system and the window's own encoder agree on valid text.
    EXPECT_EQ(Utf8FromUtf16(c.wide), c.utf8) << c.what;
  }
}

TEST(Utf16Win32Test, BytesThatAreNotUtf8FailStrictlyAndAreReplacedOtherwise) {
  struct Case {
    const char* what;
    std::string utf8;
  };
  const Case cases[] = {
      {"a stray continuation byte",
       "a\x80"
       "b"},
      {"an overlong '/'",
       "a\xC0\xAF"
       "b"},
      {"a three-byte form cut short",
       "a\xE2\x82"
       "b"},
      {"an encoded surrogate",
       "a\xED\xA0\xBD"
       "b"},  // what Utf8FromUtf16 keeps
      {"beyond U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b"},
      {"a byte UTF-8 never uses",
       "a\xFF"
       "b"},
  };
  for (const Case& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(Utf16FromUtf8(c.utf8).has_value()) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
    // How many U+FFFD a bad sequence becomes is the system's choice; the
    // characters around it stand.
    const std::wstring replaced = Utf16FromUtf8Replacing(c.utf8);
    ASSERT_GE(replaced.size(), 3u) << c.what;
    EXPECT_EQ(replaced.front(), L'a') << c.what;
    EXPECT_EQ(replaced.back(), L'b') << c.what;
    EXPECT_EQ(replaced.substr(1, replaced.size() - 2),
              std::wstring(replaced.size() - 2, wchar_t(0xFFFD)))
        << c.what;
  }
}

TEST(Utf16Win32Test, ALoneSurrogateBecomesTheReplacementCharacter) {
  struct Case {
    const char* what;
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {"a high one", std::wstring{L'a', wchar_t(0xD83D), L'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {"a low one", std::wstring{L'a', wchar_t(0xDE00)}, "a\xEF\xBF\xBD"},
      {"a low one before a high one", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8FromUtf16Replacing(c.wide), c.utf8) << c.what;
    // The window's encoder keeps it instead, and the strict way back
    // refuses what it wrote: a path holding one names no file.
    EXPECT_NE(Utf8FromUtf16(c.wide), c.utf8) << c.what;
    EXPECT_FALSE(Utf16FromUtf8(Utf8FromUtf16(c.wide)).has_value()) << c.what;
  }
}

TEST(Utf16Win32Test, CodePagesConvertByTheSystemsTables) {
  // Windows-1252: 0xE9 is e acute, 0x80 the euro sign.
  EXPECT_EQ(Utf16FromCodePage(1252, "caf\xE9 \x80", Invalid::kFail),
            std::wstring(L"caf\u00E9 \u20AC"));
  EXPECT_EQ(CodePageFromUtf16(1252, L"caf\u00E9 \u20AC"), "caf\xE9 \x80");
  // A character the code page lacks becomes its default character.
  EXPECT_EQ(CodePageFromUtf16(1252, L"a\uD55C"), "a?");
  EXPECT_EQ(Utf16FromCodePage(1252, "", Invalid::kFail), std::wstring());
}

}  // namespace
}  // namespace quarlex
