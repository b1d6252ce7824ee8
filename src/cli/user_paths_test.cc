/*
 * Covers separator handling, the conversion of single arguments and that of a whole command line.
 * The separator test expects different results on Windows and elsewhere, so each platform checks
 * only its own half.
 */
#include "cli/user_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex {
namespace {

TEST(NormalizeUserPathTest, SlashIsASeparatorOnlyOnWindows) {
  struct Case {
    std::string in;
    std::string windows;
  } cases[] = {
      {"Z:/games/client/data.grf", "Z:\\games\\client\\data.grf"},
      {"games\\client/data.grf", "games\\client\\data.grf"},
      {"client/", "client\\"},
      {"//server/share/client/", "\\\\server\\share\\client\\"},
      {"C:\\plain\\", "C:\\plain\\"},
      {"", ""},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(NormalizeUserPath(c.in), c.windows) << c.in;
#else
    // Away from Windows the input is its own expected result, backslashes included.
    EXPECT_EQ(NormalizeUserPath(c.in), c.in) << c.in;
#endif
  }
}

TEST(Utf16ToUtf8Test, ConvertsEveryCharacterAndRefusesLoneSurrogates) {
  struct Case {
    std::u16string in;
    bool ok;
    std::string out;
  } cases[] = {
      {u"C:\\games\\", true, "C:\\games\\"},
      {u"\uD074\uB77C\uC774\uC5B8\uD2B8", true,  // "클라이언트"
       "\xED\x81\xB4\xEB\x9D\xBC\xEC\x9D\xB4\xEC\x96\xB8\xED\x8A\xB8"},
      {u"caf\u00E9", true, "caf\xC3\xA9"},
      {u"\U0001F600.txt", true, "\xF0\x9F\x98\x80.txt"},  // a surrogate pair
      {u"", true, ""},
      {std::u16string(u"a") + char16_t(0xD83D) + u"b", false, ""},
      {std::u16string(u"a") + char16_t(0xDE00), false, ""},
      {std::u16string(1, char16_t(0xD83D)), false, ""},
  };
  for (const Case& c : cases) {
    auto out = Utf16ToUtf8(c.in);
    // Must be an ASSERT: going on after a mismatch would read a value or an error that is not
    // there.
    ASSERT_EQ(out.ok(), c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(*out, c.out);
    } else {
      EXPECT_NE(out.error().reason.find("surrogate"), std::string::npos);
    }
  }
}

TEST(ArgumentsAsUtf8Test, NamesTheFirstArgumentThatCannotBeRepresented) {
  const std::u16string bad = std::u16string(u"dir") + char16_t(0xDC01);
  auto all = ArgumentsAsUtf8({u"quarlex-cli", u"unpack", u"\uD55C\\"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<std::string>{"quarlex-cli", "unpack", "\xED\x95\x9C\\"}));
  auto refused = ArgumentsAsUtf8({u"quarlex-cli", u"unpack", bad});
  ASSERT_FALSE(refused.ok());
  // The path holds the text before the bad character, which tells the user which argument was
  // refused.
  EXPECT_EQ(refused.error().path, "dir...");
}

}  // namespace
}  // namespace quarlex
