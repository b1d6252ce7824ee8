#include "cli/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlex {
namespace {

TEST(MatchPatternTest, ShellRules) {
  const struct {
    const char* pattern;
    const char* name;
    bool fold_case;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(MatchPattern(c.pattern, c.name, c.fold_case), c.matches);
  }
}

TEST(MemberSelectorTest, IncludesExcludesAndDirectories) {
  const std::vector<std::string> names = {
      "data", "data\\a.gat", "data\\b.gnd", "data\\sub\\c.gat",
      "data\\Thumbs.db", "other.txt"};
  const struct {
    const char* what;
    std::vector<std::string> includes, excludes;
    std::vector<std::string> picked;
    std::vector<std::string> unmatched;
  } cases[] = {
      {"everything", {}, {}, names, {}},
      {"by suffix", {"*.gat"}, {}, {"data\\a.gat", "data\\sub\\c.gat"}, {}},
      {"a directory", {"data/sub"}, {}, {"data\\sub\\c.gat"}, {}},
      {"a directory with its separator", {"data/sub/"}, {}, {"data\\sub\\c.gat"}, {}},
      {"a directory with the other separator", {"data\\sub\\"}, {},
       {"data\\sub\\c.gat"}, {}},
      {"exclude a directory with its separator", {"data"}, {"data/sub/", "Thumbs.db/"},
       {"data", "data\\a.gat", "data\\b.gnd"}, {}},
      {"exclude a base name", {}, {"Thumbs.db"},
       {"data", "data\\a.gat", "data\\b.gnd", "data\\sub\\c.gat", "other.txt"}, {}},
      {"exclude a directory", {"data"}, {"data/sub"},
       {"data", "data\\a.gat", "data\\b.gnd", "data\\Thumbs.db"}, {}},
      {"a pattern that matches nothing", {"*.spr", "other.txt"}, {},
       {"other.txt"}, {"*.spr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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

}  // namespace
}  // namespace quarlex
