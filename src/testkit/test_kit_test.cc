// The test kit's own builders and snapshots: a fault here would let the
// tests that rely on them pass over a real fault, or fail for none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/decompress.h"
#include "testkit/recording_window.h"
#include "testkit/sandbox.h"
#include "testkit/test_tree.h"
#include "testkit/tree_snapshot.h"

namespace quarlex::testkit {
namespace {

namespace fs = std::filesystem;

// The sizes sit on the edges of the builder's groups: 8 is the literal run alone, 9 needs a first
// group of references, 144 = 8 + 136 uses exactly that one group, and 145 needs a second. The
// last, 4 MiB, runs the group loop thousands of times.
TEST(RepeatedZStreamTest, DecodesToExactlyItsSizeAtEightBytesAnInputByte) {
  for (const int32_t size : {8, 9, 144, 145, 4 << 20}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> stream = RepeatedZStream(size);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    ASSERT_TRUE(DecompressEntryReference(stream, out).ok());
    // The size bound below is exact at 145: 145 / 136 + 1 = 2 groups, so 9 + 2 * 17 = 43 bytes. At
    // 144 it allows 43 while the stream takes 26.
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(size, 'z'));
    // Nine input bytes give the first eight; each further 17 give 136.
    EXPECT_LE(stream.size(), 9 + (static_cast<size_t>(size) / 136 + 1) * 17);
  }
}

// The three numbers differ so that two swapped arguments, which all have the same type, would fail
// here.
TEST(TableEntryTest, CarriesWhatItIsGiven) {
  const ArchiveEntry file = TableFile("data\\a.txt", 12, 34, 56);
  EXPECT_EQ(file.Kind, kEntryFile);
  EXPECT_EQ(file.Name, "data\\a.txt");
  EXPECT_EQ(file.Offset, 12);
  EXPECT_EQ(file.CompressedSize, 34);
  EXPECT_EQ(file.Size, 56);
  const ArchiveEntry dir = TableDir("data");
  EXPECT_EQ(dir.Kind, kEntryDirectory);
  EXPECT_EQ(dir.Name, "data");
}

TEST(RepeatedTest, RepeatsThePiece) {
  EXPECT_EQ(Repeated("ab", 3), "ababab");
  EXPECT_EQ(Repeated("ab", 0), "");
}

// The whole map is compared, so a stray entry fails as surely as a missing one. That "client" has
// no entries below it is what shows it to be empty.
TEST(SandboxTest, LaysOutTheSentinelsAndAnEmptyClient) {
  const Sandbox box;
  EXPECT_EQ(Snapshot(box.root()),
            (std::map<std::string, std::string>{
                {"client", "dir"},
                {"outside", "dir"},
                {"outside/sentinel.txt", std::string("file:") + kSentinel},
                {"sentinel.txt", std::string("file:") + kSentinel}}));
  EXPECT_EQ(box.client_text(), box.client().string() + "/");
}

#ifndef _WIN32
TEST(SnapshotTest, RecordsLinksWithoutFollowingThem) {
  const TempDir dir;
  WriteBytes(dir.path() / "file", "bytes");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("file", dir.path() / "link");
  fs::create_directory_symlink("sub", dir.path() / "dirlink");
  // Gives the directory link something to lead to: if Snapshot followed it, an extra
  // "dirlink/inner" would appear. The empty content also shows that an empty file still gets its
  // "file:" tag.
  WriteBytes(dir.path() / "sub" / "inner", "");
  EXPECT_EQ(Snapshot(dir.path()),
            (std::map<std::string, std::string>{{"dirlink", "link:sub"},
                                                {"file", "file:bytes"},
                                                {"link", "link:file"},
                                                {"sub", "dir"},
                                                {"sub/inner", "file:"}}));
}
#endif

// One path for each case: equal, changed, only in the first tree, only in the second. The lines
// can be checked by index because Differences reports paths in sorted order.
TEST(DifferencesTest, NamesEveryChangedPathUpToTheLimit) {
  const std::map<std::string, std::string> before = {
      {"same", "file:x"}, {"changed", "file:old"}, {"gone", "dir"}};
  const std::map<std::string, std::string> after = {
      {"same", "file:x"},
      {"changed", "file:new"},
      {"new", "file:" + std::string(100, 'n')}};
  EXPECT_TRUE(Differences(before, before).empty());
  const std::vector<std::string> lines = Differences(before, after);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "changed: expected file:old, found file:new");
  EXPECT_EQ(lines[1], "gone: expected dir, found (absent)");
  // The cut counts the tag: "file:" takes 5 of the 60 characters kept, leaving 55 of the 100 n's,
  // and the size shown is 5 + 100 = 105.
  EXPECT_EQ(lines[2], "new: expected (absent), found file:" + std::string(55, 'n') +
                          "... (105 bytes)");
  // With three differences and a limit of 1, the summary line comes on top of the limit, so two
  // lines return.
  const std::vector<std::string> cut = Differences(before, after, 1);
  EXPECT_EQ(cut, (std::vector<std::string>{"changed: expected file:old, found file:new",
                                           "... and 2 more"}));
}

// The second entry has the searched text as its path, which must stay as it is: only contents are
// rewritten.
TEST(WithPathReplacedTest, ReplacesEveryOccurrenceInEveryContent) {
  const std::map<std::string, std::string> tree = {{"FS.log", "file:/t/x/\r\n/t/x/\r\n"},
                                                   {"/t/x/", "file:kept"}};
  EXPECT_EQ(WithPathReplaced(tree, "/t/x/", "<D>"),
            (std::map<std::string, std::string>{{"FS.log", "file:<D>\r\n<D>\r\n"},
                                                {"/t/x/", "file:kept"}}));
  // A replacement that holds what it replaces is not replaced again.
  EXPECT_EQ(WithPathReplaced({{"a", "xx"}}, "x", "<x>"),
            (std::map<std::string, std::string>{{"a", "<x><x>"}}));
}

TEST(RecordingWindowTest, LastStatusIsTheLatestStatusShown) {
  RecordingWindow window("dir/");
  EXPECT_EQ(window.LastStatus(), "");
  window.SetStatus("first");
  // The progress line here and the Text1 read below put other operations after each status, so
  // LastStatus has to pick out status lines rather than take the newest one.
  window.SetProgress(0.5f);
  window.SetStatus("second");
  window.Text1Text();
  EXPECT_EQ(window.LastStatus(), "second");
}

}  // namespace
}  // namespace quarlex::testkit
