/*
 * Checks the text of the progress line, its cutting to a terminal's width, the window that draws
 * it, and the listing of a client's archive sizes. The text functions are run on prepared
 * snapshots or strings and compared with the exact line expected. The window tests share a fixture
 * in which output goes to a temporary file and time comes from a clock moved by hand, so nothing
 * sleeps. A typical one sets status and counts, calls PumpEvents to let the line be drawn, and
 * looks at the bytes in the file.
 */
#include "cli/terminal_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace quarlex {
namespace {

// Fields not passed here, such as total_bytes, path and the client's, keep their defaults until a
// test sets them. The index counts from 0: 7 of 121 prints as file 8/121.
ProgressSnapshot Snapshot(std::string status, int64_t index, int64_t count,
                          float fraction, int64_t bytes, double seconds) {
  ProgressSnapshot s;
  s.status = std::move(status);
  s.file_index = index;
  s.file_count = count;
  s.fraction = fraction;
  s.bytes = bytes;
  s.seconds = seconds;
  return s;
}

// Percent is cut, not rounded: 7/120 is 5.83% and shows as 5%. Time left is seconds * (1 -
// fraction) / fraction, so 150 s at 1% gives 150 * 0.99 / 0.01 = 14850 s, or 247:30. A fraction of
// 1.0 drops the time left, and control bytes in a name come out as visible escapes.
TEST(FormatProgressLineTest, ShowsWhatIsKnown) {
  struct Case {
    ProgressSnapshot snapshot;
    std::string line;
  };
  std::vector<Case> cases = {
      {Snapshot("data.grf : Analyzing Structure", -1, 0, 0, 0, 0),
       "data.grf : Analyzing Structure"},
      {Snapshot("data.grf : Unpacking a.txt", 7, 121, 7.0f / 120, 0, 0),
       "  5%  file 8/121  data.grf : Unpacking a.txt"},
      // 10 MiB in 2 s, a quarter done: 6 s to go.
      {Snapshot("data.grf : Unpacking b.bmp", 30, 121, 0.25f, 10 << 20, 2.0),
       " 25%  file 31/121  5.0 MB/s  0:06 left  data.grf : Unpacking b.bmp"},
      {Snapshot("x.grf : Unpacking c", 0, 1, 1.0f, 1 << 20, 0.5),
       "100%  file 1/1  2.0 MB/s  x.grf : Unpacking c"},
      {Snapshot("x.grf : Unpacking d", 1, 10, 0.01f, 1, 150.0),
       "  1%  file 2/10  0.0 MB/s  247:30 left  x.grf : Unpacking d"},
      {Snapshot("x.grf : Unpacking \033]0;t\a", -1, 0, 0, 0, 0),
       "x.grf : Unpacking \\033]0;t\\a"},
  };
  // Bytes, when their total is known, rule over the entry count: the
  // second entry of two is 90% of the bytes in.
  ProgressSnapshot by_bytes = Snapshot("x.grf : Unpacking e", 1, 2, 1.0f, 9 << 20, 1.0);
  // One second for 90% leaves about 0.11 s, which prints as 0:00.
  by_bytes.total_bytes = 10 << 20;
  cases.push_back({by_bytes, " 90%  file 2/2  9.0 MB/s  0:00 left  x.grf : Unpacking e"});
  // A command that counts bytes only.
  ProgressSnapshot bytes_only = Snapshot("x.grf : Testing f", -1, 0, 0, 1 << 20, 1.0);
  bytes_only.total_bytes = 4 << 20;
  cases.push_back({bytes_only, " 25%  1.0 MB/s  0:03 left  x.grf : Testing f"});
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgressLine(c.snapshot), c.line);
  }
}

// At most columns - 1 cells are used, and 0 columns means no limit. With 4 columns, "a" and the
// two-cell character fill the 3 cells allowed; with 3 columns the wide one no longer fits and is
// dropped whole.
TEST(FitToWidthTest, CutsBetweenCharactersBeforeTheLastColumn) {
  const std::string hangul = "\xED\x95\x9C";  // one character, two cells
  struct Case {
    std::string line;
    int columns;
    std::string fitted;
  };
  // The emoji strings are split before "b" because a hex escape would otherwise take that letter
  // as one more digit.
  const std::vector<Case> cases = {
      {"abcdef", 0, "abcdef"},
      {"abcdef", 7, "abcdef"},
      {"abcdef", 6, "abcde"},
      {"abcdef", 1, ""},
      {"a" + hangul + "b", 4, "a" + hangul},
      {"a" + hangul + "b", 3, "a"},
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},  // e acute: one cell, two bytes
      {"a\xF0\x9F\x98\x80"
       "b",
       3, "a"},  // an emoji takes two cells
      {"a\xF0\x9F\x98\x80"
       "b",
       4, "a\xF0\x9F\x98\x80"},
      {"e\xCC\x81xy", 3, "e\xCC\x81x"},  // a combining mark takes none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitToWidth(c.line, c.columns), c.fitted) << c.line << " " << c.columns;
  }
}

// The head stays whole while some of the path fits. At 58 columns, 57 - 39 - 3 leaves 15 cells,
// just enough for the wide character and the 13 after it; at 57 columns it would need one more.
TEST(FitProgressLineTest, ShortensThePathFromItsLeft) {
  ProgressSnapshot s = Snapshot("data.grf : Unpacking ", 7, 121, 7.0f / 120, 0, 0);
  s.path = "data/texture/\xEB\xB0\xB0\xEA\xB2\xBD/effect/a.bmp";
  const struct {
    int columns;
    std::string line;
  } cases[] = {
      {0,
       "  5%  file 8/121  data.grf : Unpacking "
       "data/texture/\xEB\xB0\xB0\xEA\xB2\xBD/effect/a.bmp"},
      {80,
       "  5%  file 8/121  data.grf : Unpacking "
       "data/texture/\xEB\xB0\xB0\xEA\xB2\xBD/effect/a.bmp"},
      // 39 cells for the head, "..." and the path's end: 12 of its cells.
      {55, "  5%  file 8/121  data.grf : Unpacking ...effect/a.bmp"},
      // A wide character that would cross the limit is left out whole.
      {58, "  5%  file 8/121  data.grf : Unpacking ...\xEA\xB2\xBD/effect/a.bmp"},
      {57, "  5%  file 8/121  data.grf : Unpacking .../effect/a.bmp"},
      // No room for a path at all: the head is cut at its end.
      {30, "  5%  file 8/121  data.grf : "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitProgressLine(s, c.columns), c.line) << c.columns;
  }
}

// The client's part has its own clock: 40% after 20 s leaves 20 * 0.6 / 0.4 = 30 s, while the
// archive's half after 10 s leaves 10 s.
TEST(FormatProgressLineTest, ShowsTheWholeClientBeforeTheArchive) {
  ProgressSnapshot s = Snapshot("edata000.grf : Unpacking a", 0, 4, 0.5f, 0, 10.0);
  s.archive_index = 1;
  s.archive_count = 3;
  s.client_fraction = 0.4;
  s.client_seconds = 20.0;
  EXPECT_EQ(
      FormatProgressLine(s),
      "all 2/3  40%  0:30 left | 50%  file 1/4  0:10 left  edata000.grf : Unpacking a");
}

// A clock the test moves by hand.
struct FakeClock {
  TerminalWindow::Clock::time_point now{};
  void Advance(int ms) { now += std::chrono::milliseconds(ms); }
};

// The window under test is a local of the test body, so it is destroyed before TearDown closes the
// file it writes to.
class TerminalWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err = std::tmpfile();
    ASSERT_NE(err, nullptr);
  }
  void TearDown() override { std::fclose(err); }

  // Gives all that was written since the test began, not just the latest draw. Reading up to
  // end-of-file leaves the stream where the window can go on appending, so a test may draw again
  // and call this again.
  std::string Written() {
    std::fflush(err);
    std::rewind(err);
    std::string s;
    // An int keeps EOF apart from a 0xFF byte.
    for (int c; (c = std::fgetc(err)) != EOF;) s += static_cast<char>(c);
    return s;
  }

  std::FILE* err = nullptr;
  FakeClock clock;
};

// A draw needs 100 ms since the last one: at steps of 30 ms, 90 is too soon and 120 is the first
// that counts.
TEST_F(TerminalWindowTest, RedrawsAtMostTenTimesASecond) {
  TerminalWindow window("dir/", err, /*live=*/true, 0, [this] { return clock.now; });
  window.SetStatus("a.grf : Unpacking x");
  // Pumps every 30 ms for one second: draws at 0, 120, 240, ... 960 ms.
  for (int t = 0; t <= 1000; t += 30) {
    EXPECT_TRUE(window.PumpEvents());
    clock.Advance(30);
  }
  EXPECT_EQ(window.redraws(), 9);
  const std::string written = Written();
  EXPECT_NE(written.find("\r\033[Ka.grf : Unpacking x"), std::string::npos);
}

// PumpEvents still returns true, so work driven by it goes on without a line.
TEST_F(TerminalWindowTest, DrawsNothingWhenNotLive) {
  TerminalWindow window("dir/", err, /*live=*/false, 0, [this] { return clock.now; });
  window.SetStatus("a.grf : Unpacking x");
  window.SetProgressToolTip("0/0");
  EXPECT_TRUE(window.PumpEvents());
  window.ArchiveDone();
  EXPECT_EQ(window.redraws(), 0);
  EXPECT_EQ(Written(), "");
}

TEST_F(TerminalWindowTest, KeepsText1AndTheLastStatus) {
  TerminalWindow window("dir/a.grf", err, false);
  EXPECT_EQ(window.Text1Text(), "dir/a.grf");
  window.SetText1Text("dir/");
  EXPECT_EQ(window.Text1Text(), "dir/");
  window.SetStatus("a.grf : Analyzing Structure");
  window.SetStatus("a.grf : Done Unpacking");
  window.ArchiveDone();
  EXPECT_EQ(window.status(), "a.grf : Done Unpacking");
}

// Both numbers of the tool tip count from 0, the second being the last index: "7/120" is file 8 of
// 121.
TEST_F(TerminalWindowTest, ToolTipGivesFileIOfN) {
  TerminalWindow window("", err, /*live=*/true, 0, [this] { return clock.now; });
  window.SetStatus("a.grf : Unpacking x");
  window.SetProgressToolTip("7/120");
  window.SetProgress(7.0f / 120);
  EXPECT_TRUE(window.PumpEvents());
  EXPECT_NE(Written().find("  5%  file 8/121  a.grf : Unpacking x"), std::string::npos);
}

// The sums have one more element than the names: element i is the bytes before entry i, and the
// last is the total. Entry 2 has 1000 of 4000 before it, hence 25% in spite of SetProgress(1.0f).
TEST_F(TerminalWindowTest, APlanGivesBytesAndTheWholePath) {
  TerminalWindow window("", err, /*live=*/true, 0, [this] { return clock.now; });
  window.SetPlan({"data", "data/a.txt", "data/sub/b.bin"}, {0, 0, 1000, 4000});
  window.SetStatus("a.grf : Unpacking b.bin");
  window.SetProgressToolTip("2/2");
  window.SetProgress(1.0f);
  EXPECT_TRUE(window.PumpEvents());
  EXPECT_NE(Written().find(" 25%  file 3/3  a.grf : Unpacking data/sub/b.bin"),
            std::string::npos)
      << Written();
}

// Of the 59 usable cells the head takes 34 and the dots 3, which leaves 22 for the end of the
// path.
TEST_F(TerminalWindowTest, ANarrowTerminalKeepsTheEndOfThePath) {
  TerminalWindow window("", err, /*live=*/true, 60, [this] { return clock.now; });
  window.SetPlan({"data", "data/texture/effect/sub/long_name.bmp"}, {0, 0, 100});
  window.SetStatus("a.grf : Unpacking long_name.bmp");
  window.SetProgressToolTip("1/1");
  EXPECT_TRUE(window.PumpEvents());
  const std::string written = Written();
  EXPECT_TRUE(written.ends_with("  a.grf : Unpacking ...fect/sub/long_name.bmp"))
      << written;
  // Bytes can stand for cells here because the line is all ASCII.
  EXPECT_EQ(written.size(), std::string("\r\033[K").size() + 59);
  EXPECT_NE(written.find("a.grf : Unpacking ..."), std::string::npos) << written;
}

// After the narrowing the cursor is on the last of three rows (30 + 30 + 19 cells), so the redraw
// goes up two and clears to the end of the screen; clearing one row would leave the others behind.
TEST_F(TerminalWindowTest, FollowsTheWidthAndErasesAWrappedLine) {
  TerminalWindow window("", err, /*live=*/true, 0, [this] { return clock.now; });
  int width = 80;
  window.SetColumnsSource([&width] { return width; });
  window.SetStatus("a.grf : Unpacking " + std::string(70, 'x'));
  EXPECT_TRUE(window.PumpEvents());  // 79 cells on 80 columns
  width = 30;                        // the 79 cells now take three rows
  // Gets past the 100 ms between draws; without it the next pump would draw nothing.
  clock.Advance(200);
  EXPECT_TRUE(window.PumpEvents());
  const std::string written = Written();
  const std::string second = "\r\033[2A\033[Ja.grf : Unpacking " + std::string(11, 'x');
  EXPECT_TRUE(written.ends_with(second)) << written;
  width = 60;  // wider: nothing wraps
  clock.Advance(200);
  EXPECT_TRUE(window.PumpEvents());
  EXPECT_TRUE(Written().ends_with("\r\033[Ka.grf : Unpacking " + std::string(41, 'x')));
}

// Archives weigh by their sizes, 1000 and 3000. Half of the first is 500 of 4000, or 12.5%, and
// one second at that rate leaves 7 s.
TEST_F(TerminalWindowTest, TheClientsProgressGoesOnAcrossArchives) {
  TerminalWindow window("dir/", err, /*live=*/true, 0, [this] { return clock.now; });
  window.SetClient({1000, 3000});
  window.SetPlan({"a"}, {0, 1000});
  window.SetStatus("data.grf : Unpacking a");
  window.SetProgressToolTip("0/0");
  window.AddBytes(500);  // half of the first archive: an eighth of the client
  clock.Advance(1000);
  EXPECT_TRUE(window.PumpEvents());
  EXPECT_TRUE(
      Written().ends_with("all 1/2  12%  0:07 left | 50%  file 1/1  0.0 MB/s  0:01 left  "
                          "data.grf : Unpacking a"))
      << Written();
  // Counts the first archive's whole weight as done, though only 500 of its bytes were added.
  window.ArchiveDone();
  // This second between the archives runs on the client's clock but not on the next archive's.
  clock.Advance(1000);
  window.SetPlan({"b"}, {0, 3000});
  window.SetStatus("edata000.grf : Unpacking b");
  window.SetProgressToolTip("0/0");
  window.AddBytes(1500);  // half of the second: 2500 of 4000 bytes' weight
  clock.Advance(1000);
  EXPECT_TRUE(window.PumpEvents());
  // Three seconds since the client began, 62.5% done: 1.8 s to go; the
  // archive's own clock began one second ago.
  EXPECT_TRUE(
      Written().ends_with("all 2/2  62%  0:02 left | 50%  file 1/1  0.0 MB/s  0:01 left  "
                          "edata000.grf : Unpacking b"))
      << Written();
}

// Each size marks its file, so the result shows the order: data, jdata, gdata, edata, which is
// neither alphabetical nor the order of creation. The file of 9 bytes has a name that is not a
// client archive's and must not appear.
TEST(ClientArchiveSizesTest, InTheOrderTheCommandUnpacks) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quarlex-sizes-" +
                    std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    size_t size;
  } files[] = {{"gdata000.grf", 3},
               {"edata001.grf", 4},
               {"data.grf", 1},
               {"jdata000.grf", 2},
               {"other.grf", 9}};
  for (const auto& f : files) {
    std::FILE* out = std::fopen((dir / f.name).string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(std::string(f.size, 'x').data(), 1, f.size, out);
    std::fclose(out);
  }
  std::filesystem::create_directories(dir / "edata000.grf");  // not a file
  // Appending an empty path gives the directory a trailing separator.
  EXPECT_EQ(ClientArchiveSizes((dir / "").string()), (std::vector<int64_t>{1, 2, 3, 4}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarlex
