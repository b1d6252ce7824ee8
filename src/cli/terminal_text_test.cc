/*
 * Checks the escaping of control characters and malformed UTF-8 through a table of inputs and
 * exact outputs, then the order of separators and escapes in DisplayName, whose expected text
 * depends on the host system.
 */
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex {
namespace {

TEST(EscapeForTerminalTest, EscapesEveryControlAndKeepsPrintableText) {
  const struct {
    // std::string rather than const char*, so that the row with a NUL keeps all 7 bytes of its
    // input.
    std::string in, out;
    Backslash backslash = Backslash::kKeep;
  } cases[] = {
      {"data/a.txt", "data/a.txt"},
      {"\xED\x95\x9C\xEA\xB8\x80.txt", "\xED\x95\x9C\xEA\xB8\x80.txt"},
      {"a\033]0;title\007b", "a\\033]0;title\\ab"},
      {"line\rover", "line\\rover"},
      {"x\ny\tz", "x\\ny\\tz"},
      {"\b\v\f", "\\b\\v\\f"},
      {std::string("nul\0end", 7), "nul\\000end"},
      {"del\x7F", "del\\177"},
      {"c1\xC2\x9B"
       "2J",
       "c1\\302\\2332J"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"lone\x9B", "lone\\233"},
      {"cut\xED\x95", "cut\\355\\225"},
      {"overlong\xC0\xAF", "overlong\\300\\257"},
      {"surrogate\xED\xA0\x80", "surrogate\\355\\240\\200"},
      {"", ""},
      {"a\\b", "a\\b"},
      {"a\\b\\033\x1b", "a\\\\b\\\\033\\033", Backslash::kEscape},
      {"not UTF-8 \xFF\\", "not UTF-8 \\377\\\\", Backslash::kEscape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(EscapeForTerminal(c.in, c.backslash), c.out);
  }
}

TEST(DisplayNameTest, UsesTheHostsSeparatorAndEscapes) {
#ifdef _WIN32
  EXPECT_EQ(DisplayName("data\\a\rb"), "data\\a\\rb");
#else
  // The '\' between data and sub turns into '/', while the one written for the carriage return
  // stays.
  EXPECT_EQ(DisplayName("data\\sub/a\rb"), "data/sub/a\\rb");
#endif
}

}  // namespace
}  // namespace quarlex
