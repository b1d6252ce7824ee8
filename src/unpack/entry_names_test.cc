#include "unpack/entry_names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/host_paths.h"

namespace quarlex {
namespace {

struct NameCase {
  std::string name;
  bool posix_ok;
  bool windows_ok;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CheckEntryNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(CheckEntryNameTest, RefusesExactlyTheUnsafeNames) {
  const NameCase& c = GetParam();
  Status posix = CheckEntryName(c.name, NameRules::kPosix);
  Status windows = CheckEntryName(c.name, NameRules::kWindows);
  EXPECT_EQ(posix.ok(), c.posix_ok) << "POSIX rules, name " << c.name;
  EXPECT_EQ(windows.ok(), c.windows_ok) << "Windows rules, name " << c.name;
  for (const Status* s : {&posix, &windows}) {
    if (s->ok()) continue;
    EXPECT_EQ(s->error().path, c.name);
    EXPECT_FALSE(s->error().reason.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CheckEntryNameTest,
    testing::Values(
        // Ordinary names, including ones that merely look like the unsafe
        // kinds as string prefixes.
        NameCase{"data\\texture\\a.bmp", true, true},
        NameCase{"data/texture/a.bmp", true, true}, NameCase{"", true, true},
        NameCase{"..x\\a", true, true},
        NameCase{"a\\..b\\c..", true, false},  // "c.." ends in '.'
        NameCase{"a\\b..\\c", true, false}, NameCase{"CONSOLE\\COM10.txt", true, true},
        NameCase{"LPT00", true, true}, NameCase{"COM0x.txt", true, true},
        NameCase{"dataC:", true, false}, NameCase{"1:\\x", true, false},
        // A ".." component, wherever it is and whichever separator.
        NameCase{"..", false, false}, NameCase{"..\\evil.txt", false, false},
        NameCase{"data\\..\\..\\evil.txt", false, false},
        NameCase{"data/../evil.txt", false, false}, NameCase{"data\\..", false, false},
        // Rooted names and device prefixes.
        NameCase{"\\evil.txt", false, false}, NameCase{"/etc/passwd", false, false},
        NameCase{"\\\\?\\C:\\evil.txt", false, false},
        NameCase{"\\\\.\\PhysicalDrive0", false, false},
        NameCase{"//server/share/x", false, false},
        // Drive prefixes, absolute or drive-relative.
        NameCase{"C:\\evil.txt", false, false}, NameCase{"c:evil.txt", false, false},
        NameCase{"Z:", false, false},
        // Windows only: ':' anywhere (alternate data streams).
        NameCase{"data\\a.txt:stream", true, false},
        // Windows only: reserved device names in any case and extension.
        NameCase{"CON", true, false}, NameCase{"data\\nul.txt", true, false},
        NameCase{"Aux.tar.gz\\x", true, false}, NameCase{"prn", true, false},
        NameCase{"COM1", true, false}, NameCase{"data\\com9.log", true, false},
        NameCase{"lpt5\\a", true, false}, NameCase{"CON .txt", true, false},
        // Port 0 of either kind, which current Windows reserves too.
        NameCase{"LPT0", true, false}, NameCase{"com0", true, false},
        NameCase{"data\\Com0.tar.gz", true, false}, NameCase{"lPt0 .txt\\x", true, false},
        // The console's own names, and the ports with a superscript digit
        // (U+00B9, U+00B2, U+00B3 in UTF-8).
        NameCase{"CONOUT$.txt", true, false}, NameCase{"conin$", true, false},
        NameCase{"data\\ConOut$ .log", true, false}, NameCase{"COM\xC2\xB9", true, false},
        NameCase{"data\\lpt\xC2\xB2.txt", true, false},
        NameCase{"Com\xC2\xB3.tar.gz", true, false}, NameCase{"CONOUT$x.txt", true, true},
        NameCase{"CONIN", true, true}, NameCase{"COM\xC2\xB9\xC2\xB9", true, true},
        NameCase{"COM\xC2\xB4", true, true},  // an acute accent, no digit
        NameCase{"LPT\xB9", true, true},      // not UTF-8: no superscript
        // Windows only: a component ending in '.' or ' '.
        NameCase{"data.\\a.txt", true, false}, NameCase{"data\\a.txt ", true, false},
        NameCase{".\\a.txt", true, false}));

struct SeparatorCase {
  char c;
  bool posix;
  bool windows;
};

TEST(IsEntryNameSeparatorTest, SlashSeparatesOnlyUnderPosixRules) {
  for (SeparatorCase s :
       {SeparatorCase{'\\', true, true}, SeparatorCase{'/', true, false},
        SeparatorCase{':', false, false}, SeparatorCase{'a', false, false}}) {
    EXPECT_EQ(IsEntryNameSeparator(s.c, NameRules::kPosix), s.posix) << s.c;
    EXPECT_EQ(IsEntryNameSeparator(s.c, NameRules::kWindows), s.windows) << s.c;
  }
}

TEST(SamePathTest, ComparesComponents) {
  struct Case {
    std::string a, b;
    bool posix, windows;
  };
  for (const Case& c : {
           Case{"/c/client/data.grf", "/c/client/data.grf", true, true},
           Case{"/c/client/.\\data.grf", "/c/client/data.grf", true, true},
           Case{"/c/client//data.grf", "/c\\client\\data.grf", true, true},
           Case{"/c/client/DATA.GRF", "/c/client/data.grf", false, true},
           Case{"/c/client/data.grf", "/c/client/data.grf2", false, false},
           Case{"/c/client/sub/data.grf", "/c/client/data.grf", false, false},
           Case{"c/client/data.grf", "/c/client/data.grf", false, false},
           Case{"FS.log", "./FS.log", true, true},
       }) {
    EXPECT_EQ(SamePath(c.a, c.b, NameRules::kPosix), c.posix) << c.a << " " << c.b;
    EXPECT_EQ(SamePath(c.a, c.b, NameRules::kWindows), c.windows) << c.a << " " << c.b;
  }
}

TEST(PathKeyTest, KeepsOnlyWhatTellsFilesApart) {
  struct Case {
    std::string path, posix, windows;
  };
  for (const Case& c : {
           Case{"data\\Tex/a.BMP", "data/Tex/a.BMP", "DATA/TEX/A.BMP"},
           Case{"/t//./data\\\\x", "/t/data/x", "/T/DATA/X"},
           Case{"\\t\\", "/t", "/T"},
           Case{"./a/.", "a", "A"},
           Case{"a..b/..c", "a..b/..c", "A..B/..C"},
           Case{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},
           Case{"", "", ""},
       }) {
    EXPECT_EQ(PathKey(c.path, NameRules::kPosix), c.posix) << c.path;
    EXPECT_EQ(PathKey(c.path, NameRules::kWindows), c.windows) << c.path;
  }
}

// Spellings a folding file system may take for one file share a key;
// letters without case, and bytes that are not UTF-8, stay as they are.
TEST(FoldedPathKeyTest, MakesEveryLetterThatMayFoldAlike) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : {
           Case{"data\\a.bmp", "DATA/A.BMP", true},
           Case{"\xD0\xB6\\f", "\xD0\x96/F", true},               // Cyrillic
           Case{"\xCE\xB1", "\xCE\x91", true},                    // Greek
           Case{"\xEF\xBD\x81", "\xEF\xBC\xA1", true},            // full-width
           Case{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},  // Latin-1
           Case{"\xC5\xBF.txt", "S.TXT", true},                   // long s
           Case{"\xC4\xB1", "i", true},                           // dotless i
           Case{"\xEA\xB0\x80", "\xEB\x82\x98", false},           // Hangul
           Case{"\xE4\xB8\x80", "\xE4\xB8\x81", false},           // CJK
           Case{"a\x80", "a\x81", false},                         // not UTF-8
           Case{"a.txt", "b.txt", false},
       }) {
    EXPECT_EQ(FoldedPathKey(c.a) == FoldedPathKey(c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(JoinEntryPathTest, UsesTheHostSeparatorBetweenDirectoryAndNameOnly) {
  const std::string s(1, kHostSeparator);
  struct Case {
    std::string directory, name, expected;
  };
  const Case cases[] = {
      {"client/", "data\\a.txt", "client" + s + "data" + s + "a.txt"},
      {"client\\", "data/a.txt", "client" + s + "data" + s + "a.txt"},
      {"", "a.txt", "a.txt"},
      {"dir", "a.txt", "dira.txt"},  // no separator is inserted
#ifndef _WIN32
      // A '\' inside the directory's own name stays part of that name.
      {"t/x\\..\\../", "a", "t/x\\..\\../a"},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinEntryPath(c.directory, c.name), c.expected)
        << c.directory << " + " << c.name;
  }
}

}  // namespace
}  // namespace quarlex
