/*
 * Runs UnpackArchive on small archives written into a scratch directory and checks what it leaves
 * behind: files, FS.log, window operations and the returned Status. The fixture builds a context
 * from a recording window, real file services, a name converter and an options member that tests
 * adjust before calling Unpack(). Tests compare the recorded operations with exact lists, so a
 * change in the order of status, tooltip, progress, event pumping or Text1 reads shows up. Pump
 * callbacks act in the middle of a run, to edit Text1, probe the log or ask for a stop.
 * Table-driven cases cover damaged archives, refused names and links to the archive or log, and
 * several tests repeat the run with one and with four jobs.
 */
#include "unpack/unpack_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

using testkit::DirEntry;
using testkit::FileEntry;
using testkit::ListTree;
using testkit::ReadBytes;
using testkit::RecordingWindow;
using testkit::Repeated;
using testkit::TempDir;
using testkit::WriteArchive;
using testkit::WriteBytes;

// The final texts are spelled out in full, rather than built from kAbortedStatus, so that a change
// to the constant fails these tests. Both assume the archive name data.grf, which is Unpack()'s
// default.
constexpr char kAborted[] = "Status=data.grf : Error, Unpacking Aborted";
constexpr char kDone[] = "Status=data.grf : Done Unpacking";

// A client directory "client/" inside a scratch directory, so that a name
// that escapes the client directory lands somewhere the test can see.
class UnpackArchiveTest : public ::testing::Test {
 protected:
  // The client directory must exist before a test writes an archive into it. The converter is made
  // here and not in a member initializer because making it can fail, and a fatal assertion in
  // SetUp keeps the test body from running with null names.
  void SetUp() override {
    std::filesystem::create_directory(client());
    // Text1 gets the directory with its trailing slash; the log's first line is expected to repeat
    // exactly this text.
    window.set_text1(D());
    auto converter = NewNameConverter(kDefaultCodePage);
    ASSERT_TRUE(converter.ok()) << converter.error().ToString();
    names = std::move(*converter);
  }

  std::filesystem::path client() const { return scratch.path() / "client"; }
  // The slash is part of the expected log text as well as of paths built by appending a name, so
  // it can't be dropped in one place alone.
  std::string D() const { return client().string() + "/"; }
  std::string Log() const { return ReadBytes(client() / "FS.log"); }

  // Builds a fresh context for each call, with a copy of options as they stand at that moment; a
  // test must therefore set its options before calling. The initializers follow the member order
  // of UnpackContext, and continues_run keeps its default of false.
  Status Unpack(const std::string& archive_name = "data.grf") {
    UnpackContext context{&window, files.get(), names.get(), options};
    return UnpackArchive(archive_name, context);
  }

  // The client directory without the archive and the log.
  std::map<std::string, std::string> Unpacked() const {
    // The result maps a path relative to the client directory to the file's content, or to "<dir>"
    // for a directory. Erasing a key that is absent does nothing, so this also works when a run
    // made no log.
    auto tree = ListTree(client());
    tree.erase("data.grf");
    tree.erase("FS.log");
    return tree;
  }

  // Declared first and so destroyed last, after the services and the window that work inside it.
  TempDir scratch;
  // The same services object serves each run of a test, including repeated runs and the log probe
  // made from a pump callback.
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  std::unique_ptr<NameConverter> names;
  UnpackOptions options;
  // Supplies the text of Text1 and records the operations a run makes. Its on_pump callback gets
  // the pump's number, counted from 1, and the value it returns decides whether the run goes on.
  RecordingWindow window;
};

// The table has N = 5 entries, so tooltips and progress divide by N - 1 = 4. The first file is
// entry 1 and shows 1/4 and 0.25; c.bin is entry 4 and shows 4/4 and 1. Directory entries count in
// the index although they show no status of their own, which is why 3/4 is missing.
TEST_F(UnpackArchiveTest, UnpacksATableInOrderWithEveryWindowOperation) {
  const std::string c_bin = Repeated("\x01\x02\x03 binary\0", 40);
  WriteArchive(
      client() / "data.grf",
      {DirEntry("data"), FileEntry("data\\a.txt", "alpha"), FileEntry("data\\b.txt", ""),
       DirEntry("data\\sub"), FileEntry("data\\sub\\c.bin", c_bin)});
  // A longer file to be replaced, and one that a size-0 entry leaves alone.
  std::filesystem::create_directory(client() / "data");
  WriteBytes(client() / "data/a.txt", "an older and longer content");
  WriteBytes(client() / "data/b.txt", "kept");

  ASSERT_TRUE(Unpack().ok());

  // Text1 is read once per path built: for the archive, the log, both directories and the two
  // files with data, plus once for the log's first line. b.txt shows its status but has no read
  // after its pump, since an entry without data gets no path.
  const std::vector<std::string> expected = {
      "Text1?",  // the archive's path
      "Text1?",  // the log's path
      "Status=data.grf : Analyzing Structure",
      "Pump",
      "Text1?",  // the log's first line
      "Text1?",  // data
      "Text1?",  // data\sub
      "Status=data.grf : Unpacking a.txt",
      "ToolTip=1/4",
      "Progress=0.25",
      "Pump",
      "Text1?",  // data\a.txt
      "Status=data.grf : Unpacking b.txt",
      "ToolTip=2/4",
      "Progress=0.5",
      "Pump",
      "Status=data.grf : Unpacking c.bin",
      "ToolTip=4/4",
      "Progress=1",
      "Pump",
      "Text1?",  // data\sub\c.bin
      "Progress=0",
      kDone,
  };
  EXPECT_EQ(window.ops(), expected);
  // The block lists the entries in table order, directories and files mixed, although the
  // directories are made before the first file is written. Names keep their backslashes, and a
  // blank line ends the block.
  EXPECT_EQ(Log(), D() + "\r\n" +
                       "data.grf\r\n"
                       "D data\r\n"
                       "F data\\a.txt\r\n"
                       "F data\\b.txt\r\n"
                       "D data\\sub\r\n"
                       "F data\\sub\\c.bin\r\n"
                       "\r\n");
  const std::map<std::string, std::string> expected_tree = {{"data", "<dir>"},
                                                            {"data/a.txt", "alpha"},
                                                            {"data/b.txt", "kept"},
                                                            {"data/sub", "<dir>"},
                                                            {"data/sub/c.bin", c_bin}};
  EXPECT_EQ(Unpacked(), expected_tree);
}

// The second run meets its own output: existing directories must not make it fail, existing files
// are replaced by the same content, and the log is appended to and not started over.
TEST_F(UnpackArchiveTest, RunningTwiceAppendsTwoIdenticalBlocks) {
  WriteArchive(client() / "data.grf",
               {DirEntry("d"), FileEntry("d\\x.txt", "x"), FileEntry("y", "yy")});
  ASSERT_TRUE(Unpack().ok());
  const std::string block = Log();
  const auto tree = Unpacked();
  ASSERT_TRUE(Unpack().ok());
  EXPECT_EQ(Log(), block + block);
  EXPECT_EQ(Unpacked(), tree);
}

// With N = 1 the divisor N - 1 is 0. The tooltip still shows 0/0, while the progress must be 1 and
// not the result of a division by zero.
TEST_F(UnpackArchiveTest, OneFileTableShowsFullProgress) {
  WriteArchive(client() / "data.grf", {FileEntry("only.txt", "1")});
  ASSERT_TRUE(Unpack().ok());
  const std::vector<std::string> expected = {"Status=data.grf : Analyzing Structure",
                                             "Pump",
                                             "Status=data.grf : Unpacking only.txt",
                                             "ToolTip=0/0",
                                             "Progress=1",
                                             "Pump",
                                             "Progress=0",
                                             kDone};
  // ShownOps leaves out the Text1 reads that ops() includes, so tests that use it don't depend on
  // how often a path is built.
  EXPECT_EQ(window.ShownOps(), expected);
}

// Neither kind yields a directory or a file. The names "odd" and "other" appear in the log with
// the letter D, yet the tree afterwards holds just f.
TEST_F(UnpackArchiveTest, KindsOtherThanFileAndDirectoryAreLoggedAsDAndSkipped) {
  auto odd = FileEntry("odd", "");
  odd.kind = 3;
  auto odd_too = DirEntry("other");
  odd_too.kind = 255;
  WriteArchive(client() / "data.grf", {odd, odd_too, FileEntry("f", "f")});
  ASSERT_TRUE(Unpack().ok());
  EXPECT_EQ(Log(), D() + "\r\ndata.grf\r\nD odd\r\nD other\r\nF f\r\n\r\n");
  const std::map<std::string, std::string> expected_tree = {{"f", "f"}};
  EXPECT_EQ(Unpacked(), expected_tree);
}

TEST_F(UnpackArchiveTest, NamesAreConvertedFromTheCodePageForPathsLogAndStatus) {
#ifdef _WIN32
  GTEST_SKIP() << "names stay in the ANSI code page on Windows";
#endif
  // CP949 bytes of a Hangul directory and file name, and a byte (0xFF) that
  // is no character in CP949.
  const std::string hangul = "\xC7\xD1\xB1\xDB";  // U+D55C U+AE00
  const std::string hangul_utf8 = "\xED\x95\x9C\xEA\xB8\x80";
  // The literal for the second file is split after \xFF because a hexadecimal escape takes as many
  // hex digits as follow; unsplit, the A of "A.txt" would become part of the escape. The byte that
  // can't be converted comes out as the text %FF in both log and path.
  WriteArchive(client() / "data.grf",
               {DirEntry(hangul), FileEntry(hangul + "\\" + hangul + ".txt", "k"),
                FileEntry("\xFF"
                          "A.txt",
                          "ff")});
  ASSERT_TRUE(Unpack().ok());
  // The log keeps the archive's backslash between directory and file name, while on disk the same
  // name has become a directory and a file inside it.
  EXPECT_EQ(Log(), D() + "\r\ndata.grf\r\nD " + hangul_utf8 + "\r\nF " + hangul_utf8 +
                       "\\" + hangul_utf8 + ".txt\r\nF %FFA.txt\r\n\r\n");
  const std::map<std::string, std::string> expected_tree = {
      {hangul_utf8, "<dir>"},
      {hangul_utf8 + "/" + hangul_utf8 + ".txt", "k"},
      {"%FFA.txt", "ff"}};
  EXPECT_EQ(Unpacked(), expected_tree);
  // The status line must show the converted last component, without the directory in front of it.
  // The operation is searched for because its place in the list doesn't matter here.
  const auto& ops = window.ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(),
                      "Status=data.grf : Unpacking " + hangul_utf8 + ".txt"),
            ops.end());
}

// A file's path is built after its pump. The edit made during pump 3 therefore already moves
// second.txt, while first.txt, whose path was built after pump 2, stays in the client directory.
// The archive goes on being read although Text1 no longer names its directory.
TEST_F(UnpackArchiveTest, Text1EditedAtAnEventPointDirectsTheLaterPaths) {
  WriteArchive(client() / "data.grf",
               {FileEntry("first.txt", "1"), FileEntry("second.txt", "2")});
  const std::filesystem::path elsewhere = scratch.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // Pump 1 is the table's, pump 2 the first file's, pump 3 the second's.
  window.on_pump = [&](int pump) {
    if (pump == 3) window.set_text1(elsewhere.string() + "/");
    return true;
  };
  ASSERT_TRUE(Unpack().ok());
  EXPECT_EQ(ReadBytes(client() / "first.txt"), "1");
  EXPECT_FALSE(std::filesystem::exists(client() / "second.txt"));
  EXPECT_EQ(ReadBytes(elsewhere / "second.txt"), "2");
}

// The log is held only while its block is written: at the table's event
// point a second writer is refused, once the files are written nothing
// holds it (another run may append; it may be moved away), and an entry
// still may not replace it, on one thread or on several.
TEST_F(UnpackArchiveTest, TheLogIsHeldOnlyWhileItsBlockIsWritten) {
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    // Without this the second pass would append to the first pass's log, and the comparison with a
    // single block would fail.
    std::filesystem::remove(client() / "FS.log");
    WriteArchive(client() / "data.grf",
                 {FileEntry("first.txt", "1"), FileEntry("second.txt", "2"),
                  FileEntry("FS.log", "replaced")});
    options.jobs = jobs;
    std::string while_table, while_files;
    // Counted afresh for each value of jobs, since the window object outlives the loop's passes;
    // the number that the callback receives is ignored for that reason.
    int pump = 0;  // 1 is the table's, 2 the first file's
    window.on_pump = [&](int) {
      if (++pump > 2) return true;
      // Plays the second writer from inside the run. At pump 1 the open is refused, because the
      // run holds the log; at pump 2 it succeeds, because the block is already complete.
      auto other = files->OpenForAppending(D() + "FS.log");
      std::string& seen = pump == 1 ? while_table : while_files;
      if (!other.ok()) {
        seen = other.error().reason;
        return true;
      }
      seen = "opened";
      EXPECT_TRUE((*other)->WriteLine("another run").ok());
      // Closed before the renames, so that the probe's own handle can't be what keeps the file
      // from being moved.
      EXPECT_TRUE((*other)->Close().ok());
      // Nothing holds it: it can be moved away and back.
      std::filesystem::rename(client() / "FS.log", client() / "moved.log");
      std::filesystem::rename(client() / "moved.log", client() / "FS.log");
      return true;
    };
    Status s = Unpack();
    // The run has to fail at its third entry, which is named like the log. By then both other
    // files are written, and the log still lists FS.log because names are logged before they are
    // checked.
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().reason.find("would replace the extraction log"),
              std::string::npos)
        << s.error().ToString();
    EXPECT_EQ(while_table, "FS.log is in use by another run");
    EXPECT_EQ(while_files, "opened");
    // The probe's line comes after the block's closing blank line, which shows that the run had
    // written its whole block before the first file's pump and added nothing later.
    EXPECT_EQ(Log(), D() +
                         "\r\ndata.grf\r\nF first.txt\r\nF second.txt\r\nF FS.log\r\n"
                         "\r\nanother run\r\n");
    EXPECT_EQ(ReadBytes(client() / "second.txt"), "2");
  }
}

TEST_F(UnpackArchiveTest, OutputDirectoryReceivesLogAndFiles) {
  WriteArchive(client() / "data.grf", {DirEntry("d"), FileEntry("d\\f", "f")});
  const std::filesystem::path out = scratch.path() / "out";
  std::filesystem::create_directory(out);
  // The option expects a directory text that ends in a separator, and that text becomes the log's
  // first line. The archive is still looked up through Text1, in the client directory.
  options.output_directory = out.string() + "/";
  ASSERT_TRUE(Unpack().ok());
  EXPECT_EQ(ReadBytes(out / "FS.log"),
            out.string() + "/\r\ndata.grf\r\nD d\r\nF d\\f\r\n\r\n");
  EXPECT_EQ(ReadBytes(out / "d/f"), "f");
  // The extra parentheses keep the macro from taking the comma between the template arguments as a
  // separator of its own arguments.
  EXPECT_EQ(Unpacked(), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(std::filesystem::exists(client() / "FS.log"));
}

// Pump 3 belongs to the second file. Its status, tooltip and progress are shown before the pump,
// so they appear in the list even though the file is not written. The file finished earlier stays
// in place.
TEST_F(UnpackArchiveTest, ClosingTheWindowEndsTheRunOnItsFailurePath) {
  WriteArchive(client() / "data.grf",
               {FileEntry("first.txt", "1"), FileEntry("second.txt", "2")});
  window.on_pump = [](int pump) { return pump != 3; };
  Status s = Unpack();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().reason, "stopped at the user's request");
  const std::vector<std::string> expected = {"Status=data.grf : Analyzing Structure",
                                             "Pump",
                                             "Status=data.grf : Unpacking first.txt",
                                             "ToolTip=0/1",
                                             "Progress=0",
                                             "Pump",
                                             "Status=data.grf : Unpacking second.txt",
                                             "ToolTip=1/1",
                                             "Progress=1",
                                             "Pump",
                                             "Progress=0",
                                             kAborted};
  EXPECT_EQ(window.ShownOps(), expected);
  const std::map<std::string, std::string> expected_tree = {{"first.txt", "1"}};
  EXPECT_EQ(Unpacked(), expected_tree);
}

// A failing run: what the archive holds, how it is damaged, and what must
// stand afterwards.
struct FailureCase {
  // Also becomes the suffix of the test's name, so it must be unique among the cases and hold
  // nothing but characters that GoogleTest accepts in a name.
  std::string label;
  std::vector<WriterEntry> entries;  // empty: no archive at all
  // Edits the archive's bytes after they were written correctly; left unset, the archive is used
  // as it is.
  std::function<void(std::vector<uint8_t>&)> damage;
  // The log's content; "D" stands for the directory's line.
  std::vector<std::string> log_lines;
  // Tells an empty log from an absent one, since log_lines is empty in both cases. A zero entry
  // count leaves an empty log behind, whereas a missing archive leaves none.
  bool log_exists;
  // What the scratch directory holds besides client/data.grf, client/FS.log.
  std::map<std::string, std::string> tree;
  // Searched for in the whole error text, so it may match the operation, with its entry name, as
  // well as the reason.
  std::string reason_part;  // found in the failure's Error::ToString()
  // The last shown operations before the failure path's two.
  std::vector<std::string> shown_before_failure;
};

// GoogleTest finds this by argument-dependent lookup and prints the label; otherwise it would dump
// the struct's raw bytes in failure messages.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class UnpackArchiveFailureTest : public UnpackArchiveTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

// Checks four things after a failed run: the error's text, the last window operations, the log and
// the files on disk. Files completed before the failure are expected to remain.
TEST_P(UnpackArchiveFailureTest, EndsOnTheFailurePathLeavingWhatWasWritten) {
  const FailureCase& c = GetParam();
  if (!c.entries.empty()) {
    // WriteArchive returns the bytes it wrote, so a damage function can patch a valid image, which
    // then replaces the file.
    auto image = WriteArchive(client() / "data.grf", c.entries);
    if (c.damage) {
      c.damage(image);
      WriteBytes(client() / "data.grf", image);
    }
  }
  Status s = Unpack();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().ToString().find(c.reason_part), std::string::npos)
      << s.error().ToString();
  // rfind with position 0 can match at the very start alone, which makes this a test for a prefix.
  EXPECT_EQ(s.error().operation.rfind("unpack 'data.grf'", 0), 0u) << s.error().operation;

  const std::vector<std::string> shown = window.ShownOps();
  // Must be fatal: with fewer operations than expected, the iterator arithmetic below would start
  // before the beginning of the vector.
  ASSERT_GE(shown.size(), 2 + c.shown_before_failure.size());
  // Compares just the end of the list. For CountZero that is four operations: the analyzing
  // status, its pump, and the two that the failure path adds.
  std::vector<std::string> tail(shown.end() - 2 - c.shown_before_failure.size(),
                                shown.end());
  std::vector<std::string> expected_tail = c.shown_before_failure;
  expected_tail.push_back("Progress=0");
  expected_tail.push_back(kAborted);
  EXPECT_EQ(tail, expected_tail);

  EXPECT_EQ(std::filesystem::exists(client() / "FS.log"), c.log_exists);
  std::string log;
  for (const std::string& line : c.log_lines) {
    // A directory line can't be written into the case table, because the scratch directory is not
    // known until the test runs.
    log += (line == "D" ? D() : line) + "\r\n";
  }
  EXPECT_EQ(Log(), log);

  // Lists the scratch directory and not just the client directory, so that a file made by a name
  // such as ..\evil.txt would appear as an unexpected entry.
  auto tree = ListTree(scratch.path());
  tree.erase("client");
  tree.erase("client/data.grf");
  tree.erase("client/FS.log");
  EXPECT_EQ(tree, c.tree);
}

// The entry count is a 16-bit value that starts three bytes before the end of the image. It is
// captured by value because the returned function runs long after this call has ended.
std::function<void(std::vector<uint8_t>&)> SetCount(int16_t count) {
  return [count](std::vector<uint8_t>& image) {
    testkit::StoreInt16At(image, image.size() - 3, count);
  };
}

// Sets the Offset field of the first record.
std::function<void(std::vector<uint8_t>&)> SetFirstOffset(int32_t offset) {
  return [offset](std::vector<uint8_t>& image) {
    testkit::StoreInt32At(image, testkit::TableOffsetOf(image) + 2, offset);
  };
}

// The smallest offset that lies outside the file: for an image of n bytes the last valid position
// is n - 1. It needs the image's size, so it can't be a constant passed to SetFirstOffset.
void PointFirstOffsetPastTheEnd(std::vector<uint8_t>& image) {
  testkit::StoreInt32At(image, testkit::TableOffsetOf(image) + 2,
                        static_cast<int32_t>(image.size()));
}

// Makes an entry whose stored data stops halfway while its size still states the full content. For
// "0123456789abcdef" the size is 16, but the stored form is cut to half its length, so decoding
// runs out of input before the entry is complete.
WriterEntry Truncated(std::string name, std::string_view content) {
  WriterEntry e = FileEntry(std::move(name), "");
  std::vector<uint8_t> data(content.begin(), content.end());
  e.data = StoreEntry(data);
  e.data.resize(e.data.size() / 2);
  e.compressed = true;
  e.size = static_cast<int32_t>(content.size());
  return e;
}

// Remains the last status when a run fails in the table or in the directory pass, because the next
// status is shown when the first file entry begins.
const std::string kPast = "Status=data.grf : Analyzing Structure";

// The expected logs show how far a run got. A bad count fails before the first line is written, a
// bad table offset after the two heading lines, a short table after the records already read.
// Failures in the directory or file pass leave the complete block with its blank line, refused
// names included.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackArchiveFailureTest,
    ::testing::Values(
        FailureCase{"MissingArchive", {}, {}, {}, false, {}, "open for reading", {}},
        FailureCase{"ShorterThanTheFooter",
                    {FileEntry("a", "a")},
                    [](std::vector<uint8_t>& image) { image.resize(8); },
                    {},
                    true,
                    {},
                    "",
                    {kPast, "Pump"}},
        FailureCase{"CountZero",
                    {FileEntry("a", "a")},
                    SetCount(0),
                    {},
                    true,
                    {},
                    "",
                    {kPast, "Pump"}},
        FailureCase{"CountNegative",
                    {FileEntry("a", "a")},
                    SetCount(-1),
                    {},
                    true,
                    {},
                    "",
                    {kPast, "Pump"}},
        FailureCase{"TableOffsetZero",
                    {FileEntry("a", "a")},
                    [](std::vector<uint8_t>& image) {
                      // The table's offset is a 32-bit value that starts nine bytes before the end
                      // of the image, ahead of the entry count.
                      testkit::StoreInt32At(image, image.size() - 9, 0);
                    },
                    {"D", "data.grf"},
                    true,
                    {},
                    "",
                    {kPast, "Pump"}},
        // The records are read one by one: a table cut short has logged
        // the entries read before it fails.
        FailureCase{"TableCutShort",
                    {DirEntry("d"), FileEntry("d\\a.txt", "a")},
                    SetCount(3),
                    {"D", "data.grf", "D d", "F d\\a.txt"},
                    true,
                    {},
                    "record 2",
                    {kPast, "Pump"}},
        FailureCase{
            "DirectoryNeitherListedNorPresent",
            {FileEntry("a.txt", "a"), FileEntry("nodir\\b.txt", "b")},
            {},
            {"D", "data.grf", "F a.txt", "F nodir\\b.txt", ""},
            true,
            {{"client/a.txt", "a"}},
            "entry 'nodir\\b.txt'",
            {"Status=data.grf : Unpacking b.txt", "ToolTip=1/1", "Progress=1", "Pump"}},
        FailureCase{
            "NegativeOffset",
            {FileEntry("a.txt", "a")},
            SetFirstOffset(-1),
            {"D", "data.grf", "F a.txt", ""},
            true,
            {},
            "entry 'a.txt'",
            {"Status=data.grf : Unpacking a.txt", "ToolTip=0/0", "Progress=1", "Pump"}},
        FailureCase{"OffsetPastTheEnd",
                    {FileEntry("a.txt", "a")},
                    PointFirstOffsetPastTheEnd,
                    {"D", "data.grf", "F a.txt", ""},
                    true,
                    {},
                    "entry 'a.txt'",
                    {"ToolTip=0/0", "Progress=1", "Pump"}},
        FailureCase{"CompressedDataEndsEarly",
                    {FileEntry("a.txt", "a"), Truncated("b.txt", "0123456789abcdef")},
                    {},
                    {"D", "data.grf", "F a.txt", "F b.txt", ""},
                    true,
                    {{"client/a.txt", "a"}},
                    "entry 'b.txt'",
                    {"ToolTip=1/1", "Progress=1", "Pump"}},
        FailureCase{"FileNameWithParentComponent",
                    {FileEntry("..\\evil.txt", "evil")},
                    {},
                    {"D", "data.grf", "F ..\\evil.txt", ""},
                    true,
                    {},
                    "'..' component",
                    {"Status=data.grf : Unpacking evil.txt", "ToolTip=0/0", "Progress=1",
                     "Pump"}},
        FailureCase{"DirectoryNameWithParentComponent",
                    {DirEntry("sub\\..\\..\\outside"), FileEntry("f", "f")},
                    {},
                    {"D", "data.grf", "D sub\\..\\..\\outside", "F f", ""},
                    true,
                    {},
                    "'..' component",
                    {kPast, "Pump"}},
        FailureCase{"RootedFileName",
                    {FileEntry("\\rooted.txt", "r")},
                    {},
                    {"D", "data.grf", "F \\rooted.txt", ""},
                    true,
                    {},
                    "rooted",
                    {"ToolTip=0/0", "Progress=1", "Pump"}},
        FailureCase{"DevicePrefixedDirectory",
                    {DirEntry("\\\\?\\C:\\x")},
                    {},
                    {"D", "data.grf", "D \\\\?\\C:\\x", ""},
                    true,
                    {},
                    "rooted",
                    {kPast, "Pump"}},
        FailureCase{"DriveLetterFileName",
                    {FileEntry("C:evil.txt", "c")},
                    {},
                    {"D", "data.grf", "F C:evil.txt", ""},
                    true,
                    {},
                    "drive prefix",
                    {"ToolTip=0/0", "Progress=1", "Pump"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

// a.txt is complete before b.txt fails, so it keeps its new content. The cut-off data of b.txt is
// never put in place of the old file, which stays as it was.
TEST_F(UnpackArchiveTest, AFailedReplacementKeepsTheExistingFile) {
  WriteArchive(client() / "data.grf",
               {FileEntry("a.txt", "new a"), Truncated("b.txt", "0123456789")});
  WriteBytes(client() / "a.txt", "old a");
  WriteBytes(client() / "b.txt", "old b");
  ASSERT_FALSE(Unpack().ok());
  const std::map<std::string, std::string> expected_tree = {{"a.txt", "new a"},
                                                            {"b.txt", "old b"}};
  EXPECT_EQ(Unpacked(), expected_tree);
}

// Counterpart to the FileNameWithParentComponent case: the same kind of name fails the run when
// the entry has data and is passed over when it has none.
TEST_F(UnpackArchiveTest, UnsafeNamesOfEmptyFilesAreNeverUsed) {
  // Nothing is written for an entry with no data, so its name is harmless.
  WriteArchive(client() / "data.grf",
               {FileEntry("..\\empty.txt", ""), FileEntry("ok.txt", "ok")});
  ASSERT_TRUE(Unpack().ok());
  const std::map<std::string, std::string> expected_tree = {{"ok.txt", "ok"}};
  EXPECT_EQ(Unpacked(), expected_tree);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "empty.txt"));
}

TEST_F(UnpackArchiveTest, SelectedEntriesOnlyAndTheTableBeforeAnythingIsMade) {
  WriteArchive(client() / "data.grf",
               {DirEntry("d"), DirEntry("d\\sub"), DirEntry("e"), DirEntry("d\\other"),
                FileEntry("d\\sub\\keep.txt", "k"), FileEntry("d\\drop.txt", "x"),
                FileEntry("e\\drop.txt", "y")});
  // Filled by on_table with names from the whole table, selected or not, which is why seven are
  // expected although one file is written.
  std::vector<std::string> tabled;
  bool made_before_table = false;
  options.on_table = [&](std::span<const ArchiveEntry> entries,
                         std::span<const std::string> names) {
    EXPECT_EQ(entries.size(), names.size());
    tabled.assign(names.begin(), names.end());
    // Evaluated during the callback; checked after the run, it would find the directory that the
    // directory pass has made by then.
    made_before_table = std::filesystem::exists(client() / "d");
  };
  options.select = [](std::string_view name) { return name.find("keep") != name.npos; };
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    // The second pass must start without d, or made_before_table would report the directory left
    // by the first pass.
    std::filesystem::remove_all(client() / "d");
    std::filesystem::remove_all(client() / "e");
    options.jobs = jobs;
    ASSERT_TRUE(Unpack().ok());
    EXPECT_FALSE(made_before_table);
    EXPECT_EQ(tabled.size(), 7u);
    // Index 4 is the first file, after the four directory entries. The name handed to the callback
    // still has its backslashes.
    EXPECT_EQ(tabled[4], "d\\sub\\keep.txt");
    // Only the directories on the way to a selected file are made.
    const std::map<std::string, std::string> expected_tree = {
        {"d", "<dir>"}, {"d/sub", "<dir>"}, {"d/sub/keep.txt", "k"}};
    EXPECT_EQ(Unpacked(), expected_tree);
  }
}

#ifndef _WIN32
// Nothing may replace the archive being read or the log, whatever the
// spelling: the files are told apart by identity, not by name.
TEST_F(UnpackArchiveTest, NeitherTheArchiveNorTheLogIsReplacedUnderAnotherName) {
  namespace fs = std::filesystem;
  // One way of making a name lead to the archive or the log. The setup function runs once the
  // archive exists, since most of the links need it as their target.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string entry;
    bool output_elsewhere;
    const char* reason;  // null: the run succeeds
  };
  const fs::path out = scratch.path() / "out";
  const Case cases[] = {
      {"a hard link to the archive",
       [&] { fs::create_hard_link(client() / "data.grf", client() / "alias.grf"); },
       "alias.grf", false, "the entry would replace the archive being read"},
      {"a hard link to the log",
       [&] {
         // A hard link needs an existing file, so an empty log is created first. The run then
         // appends to that same file, and log.txt still shares its identity when the entry is
         // about to replace it.
         WriteBytes(client() / "FS.log", "");
         fs::create_hard_link(client() / "FS.log", client() / "log.txt");
       },
       "log.txt", false, "the entry would replace the extraction log"},
      {"a log that is a hard link to the archive",
       [&] { fs::create_hard_link(client() / "data.grf", out / "FS.log"); }, "a.txt",
       true, "the extraction log would be the archive being read"},
      {"a log that is a link to itself",
       [&] { fs::create_symlink("FS.log", out / "FS.log"); }, "a.txt", true,
       "a symbolic link is at its name; the log is never written through a link"},
      {"a log that is a link to the archive",
       [&] { fs::create_symlink(client() / "data.grf", out / "FS.log"); }, "a.txt", true,
       "a symbolic link is at its name; the log is never written through a link"},
      {"a symbolic link to the archive, replaced by a file",
       [&] { fs::create_symlink("data.grf", client() / "link.grf"); }, "link.grf", false,
       nullptr},
  };
  // The last case is the one that succeeds: replacing a symbolic link swaps the link itself for a
  // regular file and leaves the archive it pointed to untouched.
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(jobs) + " threads");
      // Links and files left by the previous pass would make the setup fail or change its meaning,
      // so both directories are rebuilt. Text1 still fits because the path stays the same.
      fs::remove_all(client());
      fs::remove_all(out);
      fs::create_directory(client());
      fs::create_directory(out);
      const std::vector<uint8_t> image =
          WriteArchive(client() / "data.grf",
                       {FileEntry(c.entry, "entry content"), FileEntry("b", "b")});
      c.setup();
      options.jobs = jobs;
      // The options object lives through the whole loop, so an output directory set for one case
      // has to be cleared before the next.
      options.output_directory.reset();
      if (c.output_elsewhere) options.output_directory = out.string() + "/";
      const Status status = Unpack();
      // Checked for failing and succeeding runs alike: whatever the outcome, the archive's bytes
      // must equal those that were written.
      EXPECT_EQ(ReadBytes(client() / "data.grf"),
                std::string(image.begin(), image.end()));
      if (c.reason) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().reason, c.reason) << status.error().ToString();
      } else {
        // The streamed message is evaluated just when the expectation fails, so error() is not
        // called on a successful status.
        EXPECT_TRUE(status.ok()) << status.error().ToString();
        EXPECT_FALSE(fs::is_symlink(client() / c.entry));
        EXPECT_EQ(ReadBytes(client() / c.entry), "entry content");
      }
    }
  }
}
#endif

}  // namespace
}  // namespace quarlex
