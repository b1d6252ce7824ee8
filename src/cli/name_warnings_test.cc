#include "cli/name_warnings.h"

#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarlex {
namespace {

// What the merge warning says unpack does with merged names on this host.
#ifdef _WIN32
const std::string kMergedOutcome = "the last one listed wins";
#else
const std::string kMergedOutcome = "unpack refuses the archive, test fails it";
#endif

// What a code page makes of a few names, as a table.
class TableConverter : public NameConverter {
 public:
  explicit TableConverter(std::map<std::string, ConvertedName> table)
      : table_(std::move(table)) {}
  std::string ToSystem(std::string_view text) override { return Convert(text).text; }
  ConvertedName Convert(std::string_view text) override {
    auto it = table_.find(std::string(text));
    return it == table_.end() ? ConvertedName{std::string(text), true} : it->second;
  }
  std::string ToLogText(std::string_view text) override {
    return "log:" + std::string(text);
  }
  std::string SystemToLogText(std::string_view text) override {
    return "dir:" + std::string(text);
  }
  Result<std::string> ToArchive(std::string_view text) override {
    return "archive:" + std::string(text);
  }

 private:
  std::map<std::string, ConvertedName> table_;
};

const std::string kDot = "m\xE3\x83\xBB.txt";  // "m・.txt"

TableConverter Cp932Like() {
  return TableConverter({
      {"m\x81\x45.txt", {kDot, true}},   // the middle dot itself
      {"m\x82\x40.txt", {kDot, false}},  // undefined: the default character
      {"m\x82\x41.txt", {kDot, false}},
      {"n\x82\x42.txt", {"n\xE3\x83\xBB.txt", false}},
  });
}

// A name that becomes itself merges with another name that becomes the
// same text, whichever comes first.
TEST(NameWarningsTest, MergesANameThatBecomesItselfWithOneThatBecomesItsText) {
  TableConverter inner(
      {{"q\x82\x43.txt", {"q.txt", false}}, {"r\x82\x44.txt", {"r.txt", true}}});
  NameWarnings names(inner);
  for (const char* stored :
       {"r\x82\x44.txt", "q.txt", "x.txt", "q\x82\x43.txt", "r.txt", "q.txt"}) {
    (void)names.Convert(stored);
  }
  const NameReport report = names.TakeReport();
  ASSERT_EQ(report.merged.size(), 2u);
  EXPECT_EQ(report.merged[0].converted, "r.txt");
  EXPECT_EQ(report.merged[0].stored,
            (std::vector<std::string>{"r\x82\x44.txt", "r.txt"}));
  EXPECT_EQ(report.merged[1].converted, "q.txt");
  EXPECT_EQ(report.merged[1].stored,
            (std::vector<std::string>{"q.txt", "q\x82\x43.txt"}));
  ASSERT_EQ(report.inexact.size(), 1u);
  EXPECT_EQ(report.inexact[0].stored, "q\x82\x43.txt");
  EXPECT_TRUE(names.TakeReport().empty());
}

TEST(NameWarningsTest, PassesEveryCallOnUnchanged) {
  TableConverter inner = Cp932Like();
  NameWarnings names(inner);
  EXPECT_EQ(names.ToSystem("m\x82\x40.txt"), kDot);
  EXPECT_FALSE(names.Convert("m\x82\x41.txt").exact);
  EXPECT_TRUE(names.Convert("m\x81\x45.txt").exact);
  EXPECT_EQ(names.ToLogText("m\x82\x40.txt"), "log:m\x82\x40.txt");
  EXPECT_EQ(names.SystemToLogText("C:\\x\\"), "dir:C:\\x\\");
  auto stored = names.ToArchive("a.txt");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "archive:a.txt");
}

TEST(NameWarningsTest, ReportsInexactNamesAndNamesThatMerge) {
  TableConverter inner = Cp932Like();
  NameWarnings names(inner);
  for (const char* stored :
       {"a.txt", "m\x81\x45.txt", "m\x82\x40.txt", "A.TXT", "m\x82\x41.txt",
        "n\x82\x42.txt", "m\x82\x40.txt", "a.txt"}) {
    (void)names.ToSystem(stored);
  }
  const NameReport report = names.TakeReport();
  ASSERT_EQ(report.inexact.size(), 3u);
  EXPECT_EQ(report.inexact[0].stored, "m\x82\x40.txt");
  EXPECT_EQ(report.inexact[1].stored, "m\x82\x41.txt");
  EXPECT_EQ(report.inexact[2].stored, "n\x82\x42.txt");
  EXPECT_EQ(report.inexact[2].converted, "n\xE3\x83\xBB.txt");
  // One merge: the three stored names of kDot. A name seen twice is one
  // name; names that differ in letter case only are not merged.
  ASSERT_EQ(report.merged.size(), 1u);
  EXPECT_EQ(report.merged[0].converted, kDot);
  EXPECT_EQ(
      report.merged[0].stored,
      (std::vector<std::string>{"m\x81\x45.txt", "m\x82\x40.txt", "m\x82\x41.txt"}));
}

// Everything a report holds, in order, for comparing two.
std::string Describe(const NameReport& report) {
  std::string out;
  for (const NameReport::Inexact& i : report.inexact) {
    out += "inexact " + i.stored + " " + i.converted + "\n";
  }
  for (const NameReport::Merge& m : report.merged) {
    out += "merged " + m.converted + ":";
    for (const std::string& s : m.stored) out += " " + s;
    out += "\n";
  }
  return out;
}

// A table converted at once, on threads, is converted and recorded as its
// names one by one in table order: the same texts, the same report. The
// merges here hold ASCII names that became themselves, which must be seen
// where they stand among the others: "q.txt" before the name that becomes
// it, "r.txt" after.
TEST(NameWarningsTest, ATableConvertedAtOnceIsConvertedAsNameByName) {
  TableConverter inner({
      {"m\x81\x45.txt", {kDot, true}},
      {"m\x82\x40.txt", {kDot, false}},
      {"q\x82\x43.txt", {"q.txt", false}},
      {"r\x82\x44.txt", {"r.txt", true}},
  });
  const char* names[] = {"q.txt",         "a.txt",         "m\x81\x45.txt",
                         "r\x82\x44.txt", "q\x82\x43.txt", "m\x82\x40.txt",
                         "r.txt",         "A.TXT"};
  std::vector<ArchiveEntry> entries;
  for (int round = 0; round < 700; ++round) {
    for (const char* name : names) {
      ArchiveEntry e;
      // Most names are ASCII and differ from round to round; some repeat.
      e.Name = round % 97 == 0 || !IsAsciiText(name) ? std::string(name)
                                                     : std::to_string(round) + name;
      entries.push_back(e);
    }
  }
  NameWarnings one_by_one(inner);
  std::vector<std::string> expected;
  for (const ArchiveEntry& e : entries) expected.push_back(one_by_one.ToSystem(e.Name));
  const std::string expected_report = Describe(one_by_one.TakeReport());
  ASSERT_NE(expected_report.find("merged q.txt: q.txt q\x82\x43.txt\n"),
            std::string::npos)
      << expected_report;
  ASSERT_NE(expected_report.find("merged r.txt: r\x82\x44.txt r.txt\n"),
            std::string::npos)
      << expected_report;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    NameWarnings at_once(inner);
    EXPECT_EQ(at_once.ConvertAll(entries, threads), expected);
    EXPECT_EQ(Describe(at_once.TakeReport()), expected_report);
  }
}

TEST(NameWarningsTest, EachReportCoversOnlyTheNamesSinceTheLast) {
  TableConverter inner = Cp932Like();
  NameWarnings names(inner);
  (void)names.ToSystem("m\x82\x40.txt");
  EXPECT_EQ(names.TakeReport().inexact.size(), 1u);
  // The next archive's names are not compared with the last one's.
  (void)names.ToSystem("m\x81\x45.txt");
  const NameReport next = names.TakeReport();
  EXPECT_TRUE(next.empty());
  (void)names.ToSystem("plain.txt");
  EXPECT_TRUE(names.TakeReport().empty());
}

TEST(FormatNameWarningsTest, NamesTheEntriesAndPointsAtTheCodePageOption) {
  NameReport report;
  report.inexact = {{"m\x82\x40.txt", kDot}, {"m\x82\x41.txt", kDot}};
  report.merged = {{kDot, {"m\x81\x45.txt", "m\x82\x40.txt", "m\x82\x41.txt"}}};
  const std::vector<std::string> lines = FormatNameWarnings("data.grf", "932", report);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "warning: data.grf: entry 'm\x82\x40.txt' has characters that "
            "code page 932 does not define; it becomes '" +
                kDot + "'");
  EXPECT_EQ(lines[2],
            "warning: data.grf: entries 'm\x81\x45.txt', 'm\x82\x40.txt', "
            "'m\x82\x41.txt' all become '" +
                kDot + "', one file: " + kMergedOutcome);
  EXPECT_EQ(lines[3],
            "warning: data.grf: 2 names converted inexactly, 3 entries merged "
            "into 1 file; if the names look wrong, give the archives' code "
            "page with --codepage");
  EXPECT_TRUE(FormatNameWarnings("data.grf", "932", NameReport{}).empty());
}

// The lines hold names as they are; shown once (DisplayName, as the
// console shows every error), they have the host's separators and one
// style of escapes, tar's octal ("\202", never "/x82" or "\x82").
TEST(FormatNameWarningsTest, ShownOnceTheyHaveTheHostsSeparatorsAndOctalEscapes) {
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  struct Case {
    const char* what;
    NameReport report;
    std::string line;  // the first line
  };
  const std::vector<Case> cases = {
      {"an inexact name",
       {{{"data\\m\x82\x40.txt", "data\\" + kDot}}, {}},
       "warning: data.grf: entry 'data" + sep +
           "m\\202@.txt' has characters "
           "that code page 932 does not define; it becomes 'data" +
           sep + kDot + "'"},
      {"a merge",
       {{}, {{"d\\" + kDot, {"d\\m\x81\x45.txt", "d\\m\x82\x40.txt"}}}},
       "warning: data.grf: entries 'd" + sep + "m\\201E.txt', 'd" + sep +
           "m\\202@.txt' all become 'd" + sep + kDot + "', one file: " + kMergedOutcome},
      {"a control character in what a name becomes",
       {{{"m\x82\x40.txt", "m\x1b[2J.txt"}}, {}},
       "warning: data.grf: entry 'm\\202@.txt' has characters that code page "
       "932 does not define; it becomes 'm\\033[2J.txt'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines =
        FormatNameWarnings("data.grf", "932", c.report);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(DisplayName(lines[0]), c.line);
  }
}

}  // namespace
}  // namespace quarlex
