/*
 * Runs MatchPattern and MemberSelector over tables of patterns and names and compares the results
 * with each row's expected values. The first table fixes what one pattern means against one whole
 * name: stars, sets, separators, case folding and bytes outside UTF-8. The two selector tables
 * then fix how such patterns combine into include and exclude lists over a small archive listing.
 * A selector is built afresh for each row, so rows share no state.
 */
#include "cli/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlex {
namespace {

// The row with a star before a negated set guards the step by whole characters. Its name is one
// three-byte syllable that the set refuses. A star that could stop after two of the three bytes
// would leave \xB0, a character of its own outside the set, and the row would match.
TEST(MatchPatternTest, ShellRules) {
  const struct {
    const char* pattern;
    const char* name;
    bool fold_case;
    // True needs the whole name matched: "a.txt" does not match "a.txtx". A lone '[' stands for
    // itself, while an unknown class such as [:nope:] fails the set even when it is negated.
    bool matches;
  } cases[] = {
      {"a.txt", "a.txt", false, true},
      {"a.txt", "a.txtx", false, false},
      {"*.gat", "data\\prontera.gat", false, true},
      {"data/*.gat", "data\\prontera.gat", false, true},
      {"data\\*.gat", "data/prontera.gat", false, true},
      {"data/*.gat", "data\\prontera.gnd", false, false},
      {"data/*", "data", false, false},
      {"*", "", false, true},
      {"", "", false, true},
      {"", "a", false, false},
      {"?.txt", "a.txt", false, true},
      {"?.txt", "ab.txt", false, false},
      {"?.txt", "\xED\x95\x9C.txt", false, true},  // one Hangul syllable
      {"[abc].txt", "b.txt", false, true},
      {"[a-c].txt", "d.txt", false, false},
      {"[!a-c].txt", "d.txt", false, true},
      {"[^a-c].txt", "a.txt", false, false},
      {"[]].txt", "].txt", false, true},
      {"[a.txt", "[a.txt", false, true},
      {"*a*b*c", "xaybzc", false, true},
      {"*a*b*c", "xaybz", false, false},
      {"DATA/*.BMP", "data\\x.bmp", false, false},
      {"DATA/*.BMP", "data\\x.bmp", true, true},
      {"**", "a\\b", false, true},
      {"*.txt", "dir/a.txt", false, true},  // '*' takes separators
      {"a?c", "a/c", false, true},
      {"a?c", "ac", false, false},
      {"[!abc]x", "bx", false, false},
      {"[", "[", false, true},
      {"[*]", "*", false, true},
      {"[*]", "a", false, false},
      {"\\*", "*", false, false},  // no escape: '\' is a separator
      {"[/]", "\\", false, true},
      // Sets of characters, not bytes: Hangul syllables are three bytes.
      {"data/texture/[\xEB\xB0\xB0]\xEA\xB2\xBD/*",
       "data\\texture\\\xEB\xB0\xB0\xEA\xB2\xBD\\a.bmp", false, true},
      {"[\xEA\xB0\x80-\xED\x9E\xA3]*", "\xEB\xB0\xB0.txt", false, true},
      {"[\xEA\xB0\x80-\xED\x9E\xA3]*", "a.txt", false, false},
      {"[\xEA\xB0\x80-\xED\x9E\xA3].txt", "\xEB\xB0\xB0.txt", false, true},
      {"[!\xEA\xB0\x80-\xED\x9E\xA3].txt", "\xEB\xB0\xB0.txt", false, false},
      {"[!\xEA\xB0\x80-\xED\x9E\xA3].txt", "a.txt", false, true},
      {"*[!\xEB\xB0\xB0]", "\xEB\xB0\xB0", false,
       false},  // a star takes whole characters
      {"[[:alpha:]]*", "\xEB\xB0\xB0", false, true},
      {"[[:alpha:]]*", "1a", false, false},
      {"[[:digit:]][[:digit:]].bmp", "07.bmp", false, true},
      {"[[:upper:]]*", "Abc", false, true},
      {"[[:upper:]]*", "abc", false, false},
      {"[[:upper:]]*", "\xC3\x89t\xC3\xA9", false, true},  // E with acute
      {"x[[:space:][:punct:]]y", "x y", false, true},
      {"x[[:space:][:punct:]]y", "x-y", false, true},
      {"x[[:space:][:punct:]]y", "xay", false, false},
      {"[[:nope:]]", "a", false, false},
      {"[![:nope:]]", "a", false, false},
      {"[[:alpha:]", "[:alpha:", false, false},
      {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true, true},
      {"[\xC3\x89]*", "\xC3\xA9", true, true},
      {"[A-C]x", "bx", true, true},
      // Bytes that are not UTF-8 are characters of their own.
      {"a?b",
       "a\x80"
       "b",
       false, true},
      {"a\x80"
       "b",
       "a\x80"
       "b",
       false, true},
      {"a\x80"
       "b",
       "a\x81"
       "b",
       false, false},
      {"[\x80]", "\x80", false, true},
      {"[!\x80]", "\x81", false, true},
      {"?", "\xEB\xB0", false, false},  // a cut sequence is two bytes
      {"??", "\xEB\xB0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(MatchPattern(c.pattern, c.name, c.fold_case), c.matches);
  }
}

TEST(MemberSelectorTest, IncludesExcludesAndDirectories) {
  // "data" is an entry itself, but there is no entry "data\sub". Including "data" therefore picks
  // the directory's own entry as well, while "data/sub" picks just the file below it.
  const std::vector<std::string> names = {
      "data",     "data\\a.gat", "data\\b.gnd", "data\\sub\\c.gat", "data\\Thumbs.db",
      "other.txt"};
  const struct {
    const char* what;
    // An empty include list picks everything, and an exclude wins over an include: with "data"
    // included, excluding "data/sub/" still drops data\sub\c.gat.
    std::vector<std::string> includes, excludes;
    std::vector<std::string> picked;
    // The includes that matched no name, spelled as given: "*.spr" here, but not "other.txt"
    // beside it.
    std::vector<std::string> unmatched;
  } cases[] = {
      {"everything", {}, {}, names, {}},
      {"by suffix", {"*.gat"}, {}, {"data\\a.gat", "data\\sub\\c.gat"}, {}},
      {"a directory", {"data/sub"}, {}, {"data\\sub\\c.gat"}, {}},
      {"a directory with its separator", {"data/sub/"}, {}, {"data\\sub\\c.gat"}, {}},
      {"a directory with the other separator",
       {"data\\sub\\"},
       {},
       {"data\\sub\\c.gat"},
       {}},
      {"exclude a directory with its separator",
       {"data"},
       {"data/sub/", "Thumbs.db/"},
       {"data", "data\\a.gat", "data\\b.gnd"},
       {}},
      {"exclude a base name",
       {},
       {"Thumbs.db"},
       {"data", "data\\a.gat", "data\\b.gnd", "data\\sub\\c.gat", "other.txt"},
       {}},
      {"exclude a directory",
       {"data"},
       {"data/sub"},
       {"data", "data\\a.gat", "data\\b.gnd", "data\\Thumbs.db"},
       {}},
      {"a pattern that matches nothing",
       {"*.spr", "other.txt"},
       {},
       {"other.txt"},
       {"*.spr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The constructor is given patterns but no names; the selector learns of those through Picks
    // and Selects, so Unmatched is asked after the loop.
    MemberSelector selector(c.includes, c.excludes, false);
    std::vector<std::string> picked;
    for (const std::string& name : names) {
      const bool picks = selector.Picks(name);
      EXPECT_EQ(selector.Selects(name), picks) << name;
      if (picks) picked.push_back(name);
    }
    EXPECT_EQ(picked, c.picked);
    EXPECT_EQ(selector.Unmatched(), c.unmatched);
  }
}

// --exclude works as tar's does for every command: anywhere in the tree,
// not only at the top.
TEST(MemberSelectorTest, ExcludesAsTarDoes) {
  // The lua directory stands at the top and below data, with xlua as a near miss: a pattern has to
  // begin at the start of a component to drop an entry.
  const std::vector<std::string> names = {
      "lua\\a.bin",       "data\\lua\\b.bin",  "data\\lua\\sub\\c.bin",
      "data\\lua\\d.txt", "data\\xlua\\e.bin", "data\\\xEB\xB0\xB0\xEA\xB2\xBD\\f.bmp"};
  const struct {
    std::vector<std::string> excludes;
    std::vector<std::string> picked;
  } cases[] = {
      {{"lua/*.bin"},
       {"data\\lua\\d.txt", "data\\xlua\\e.bin",
        "data\\\xEB\xB0\xB0\xEA\xB2\xBD\\f.bmp"}},
      {{"/lua/*.bin"},
       {"data\\lua\\b.bin", "data\\lua\\sub\\c.bin", "data\\lua\\d.txt",
        "data\\xlua\\e.bin", "data\\\xEB\xB0\xB0\xEA\xB2\xBD\\f.bmp"}},
      {{"[\xEB\xB0\xB0]\xEA\xB2\xBD"},
       {"lua\\a.bin", "data\\lua\\b.bin", "data\\lua\\sub\\c.bin", "data\\lua\\d.txt",
        "data\\xlua\\e.bin"}},
      {{"data/lua"},
       {"lua\\a.bin", "data\\xlua\\e.bin", "data\\\xEB\xB0\xB0\xEA\xB2\xBD\\f.bmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excludes[0]);
    // With no includes everything starts out picked, so an entry absent from the result was
    // dropped by the exclude.
    const MemberSelector selector({}, c.excludes, false);
    std::vector<std::string> picked;
    for (const std::string& name : names) {
      if (selector.Picks(name)) picked.push_back(name);
    }
    EXPECT_EQ(picked, c.picked);
  }
}

}  // namespace
}  // namespace quarlex
