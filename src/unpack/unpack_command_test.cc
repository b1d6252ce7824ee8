#include "unpack/unpack_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "unpack/entry_names.h"
#include "testkit/fault_injecting_file_services.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "testkit/tree_snapshot.h"

namespace quarlex {
namespace {

using testkit::DirEntry;
using testkit::FaultInjectingFileServices;
using testkit::FileEntry;
using testkit::ListTree;
using testkit::ReadBytes;
using testkit::RecordingWindow;
using testkit::TempDir;
using testkit::WriteArchive;
using testkit::WriteBytes;

// An archive with one file named after the archive, so that the tree shows
// which archives were unpacked.
void WriteMarkedArchive(const std::filesystem::path& dir, const std::string& name) {
  WriteArchive(dir / name, {FileEntry("from-" + name, name)});
}

// An archive whose only file cannot be written (its directory is missing).
void WriteFailingArchive(const std::filesystem::path& dir, const std::string& name) {
  WriteArchive(dir / name, {FileEntry("missing\\x", "x")});
}

class UnpackCommandTest : public ::testing::Test {
 protected:
  CommandResult Run(const std::string& text1) {
    window.set_text1(text1);
    UnpackContext context{&window, files.get(), nullptr, options};
    return RunUnpackCommand(context, [this](const ArchiveOutcome& outcome) {
      order.push_back(outcome.archive_name);
    });
  }

  // The archives that were unpacked, by the marker files they left.
  std::vector<std::string> Markers(const std::filesystem::path& dir) const {
    std::vector<std::string> found;
    for (const auto& [path, content] : ListTree(dir)) {
      if (path.rfind("from-", 0) == 0) found.push_back(content);
    }
    return found;
  }

  TempDir client;
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  UnpackOptions options;
  RecordingWindow window;
  std::vector<std::string> order;  // archives in the order they ran
};

struct DirectoryCase {
  std::string label;
  std::vector<std::string> good;     // archives that unpack
  std::vector<std::string> failing;  // archives that fail
  std::vector<std::string> expected_order;
  bool ok;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }

class DirectoryModeTest : public UnpackCommandTest,
                          public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryModeTest, ProbesInOrderAndStopsAtTheFirstFailure) {
  const DirectoryCase& c = GetParam();
  for (const auto& name : c.good) WriteMarkedArchive(client.path(), name);
  for (const auto& name : c.failing) WriteFailingArchive(client.path(), name);

  CommandResult result = Run(client.text());

  EXPECT_EQ(result.ok(), c.ok);
  EXPECT_EQ(order, c.expected_order);
  ASSERT_EQ(result.archives.size(), c.expected_order.size());
  for (size_t i = 0; i < result.archives.size(); ++i) {
    EXPECT_EQ(result.archives[i].archive_name, c.expected_order[i]);
    EXPECT_EQ(result.archives[i].status.ok(), c.ok || i + 1 < result.archives.size());
  }
  const std::vector<std::string>& shown = window.ShownOps();
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(shown[0], "Caption=Unpacking...");
  EXPECT_EQ(shown[1], "Enabled=false");
  // The ending: the last status text, with a failure's reason as its tool
  // tip, then the button restored.
  std::vector<std::string> ending;
  if (c.expected_order.empty()) {
    ending = {"Status=no data.grf or numbered archives in " + client.text()};
  } else if (c.ok) {
    ending = {"Status=Decoded all Files, have fun"};
  } else {
    ending = {"Status=" + c.expected_order.back() + " : Error, Unpacking Aborted",
              "StatusTip=" + result.archives.back().status.error().ToString()};
  }
  ending.push_back("Caption=Unpack");
  ending.push_back("Enabled=true");
  ASSERT_GE(shown.size(), ending.size() + 2);
  EXPECT_EQ(std::vector<std::string>(shown.end() - static_cast<long>(ending.size()),
                                     shown.end()),
            ending);
  EXPECT_EQ(result.closing_status.has_value(), c.ok);
  if (!c.ok && !c.expected_order.empty()) {
    // The reason names the file that could not be written.
    EXPECT_NE(window.status_tip().find("missing"), std::string::npos)
        << window.status_tip();
  }
  // Archives after the failing one were never opened.
  std::vector<std::string> unpacked_good;
  for (const auto& name : c.expected_order) {
    if (std::find(c.failing.begin(), c.failing.end(), name) == c.failing.end()) {
      unpacked_good.push_back(name);
    }
  }
  std::vector<std::string> markers = Markers(client.path());
  std::sort(markers.begin(), markers.end());
  std::sort(unpacked_good.begin(), unpacked_good.end());
  EXPECT_EQ(markers, unpacked_good);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryModeTest,
    ::testing::Values(DirectoryCase{"NoArchives", {}, {}, {}, false},
                      DirectoryCase{"DataThenNumbered",
                                    {"edata000.grf", "data.grf"},
                                    {},
                                    {"data.grf", "edata000.grf"},
                                    true},
                      DirectoryCase{"NumberThenPrefixOrderWithGaps",
                                    {"gdata005.grf", "jdata000.grf", "edata005.grf",
                                     "gdata000.grf", "edata899.grf", "edata000.grf"},
                                    {},
                                    {"edata000.grf", "jdata000.grf", "gdata000.grf",
                                     "edata005.grf", "gdata005.grf", "edata899.grf"},
                                    true},
                      DirectoryCase{"OtherNamesAreIgnored",
                                    {"data.grf", "edata1000.grf", "xdata000.grf",
                                     "edata00.grf", "kdata001.grf"},
                                    {},
                                    {"data.grf"},
                                    true},
                      DirectoryCase{"FailingDataStopsTheScan",
                                    {"edata000.grf"},
                                    {"data.grf"},
                                    {"data.grf"},
                                    false},
                      DirectoryCase{"FailingJdataSkipsTheRest",
                                    {"edata002.grf", "gdata002.grf", "edata003.grf"},
                                    {"jdata002.grf"},
                                    {"edata002.grf", "jdata002.grf"},
                                    false}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.label; });

TEST_F(UnpackCommandTest, EmptyDirectoryShowsOnlyTheButtonAndWhatWasMissing) {
  CommandResult result = Run(client.text());
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.archives.empty());
  EXPECT_FALSE(result.error.has_value());
  const std::vector<std::string> expected = {
      "Caption=Unpacking...", "Enabled=false",
      "Status=no data.grf or numbered archives in " + client.text(), "Caption=Unpack",
      "Enabled=true"};
  EXPECT_EQ(window.ShownOps(), expected);
  // Text1 is read once for the mode, once for each of the 2701 probes and
  // once for the directory the status line names.
  EXPECT_EQ(std::count(window.ops().begin(), window.ops().end(), "Text1?"),
            1 + 1 + 3 * 900 + 1);
  EXPECT_FALSE(std::filesystem::exists(client.path() / "FS.log"));
}

struct NothingFoundCase {
  std::string label;
  std::string text;    // after the client directory's own text; '/' separates
  std::string status;  // after "Status=", before the text of Text1
  std::string reason;  // of CommandResult::nothing_found
};

void PrintTo(const NothingFoundCase& c, std::ostream* os) { *os << c.label; }

class NothingFoundTest : public UnpackCommandTest,
                         public ::testing::WithParamInterface<NothingFoundCase> {};

// A directory scan that unpacked nothing says why, never "Decoded all
// Files, have fun"; no log is written anywhere.
TEST_P(NothingFoundTest, TheStatusLineSaysWhyNothingWasUnpacked) {
  const NothingFoundCase& c = GetParam();
  WriteBytes(client.path() / "file", "not a directory");
  std::filesystem::create_directory(client.path() / "other");
  WriteMarkedArchive(client.path() / "other", "R&D @home.grf");
  WriteMarkedArchive(client.path() / "other", "edata900.grf");
  const auto before = ListTree(client.path());
  std::string text = client.text() + c.text;
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '/', '\\');
#endif

  CommandResult result = Run(text);

  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.archives.empty());
  EXPECT_FALSE(result.closing_status.has_value());
  ASSERT_TRUE(result.nothing_found.has_value());
  EXPECT_EQ(result.nothing_found->path, text);
  EXPECT_EQ(result.nothing_found->reason, c.reason);
  const std::vector<std::string> shown = window.ShownOps();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[2], "Status=" + c.status + text);
  EXPECT_EQ(window.status_tip(), "");
  EXPECT_EQ(ListTree(client.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingFoundTest,
    ::testing::Values(NothingFoundCase{"NoSuchDirectory", "nothere/",
                                       "directory not found: ", "not found"},
                      // "~" is no directory of the window's: typed, it is a name.
                      NothingFoundCase{"TildeIsAName", "~/client/",
                                       "directory not found: ", "not found"},
                      NothingFoundCase{"AFileWhereTheDirectoryShouldBe", "file/",
                                       "directory not found: ", "not found"},
                      NothingFoundCase{"OnlyOtherArchives", "other/",
                                       "no data.grf or numbered archives in ",
                                       "no data.grf or numbered archives"}),
    [](const ::testing::TestParamInfo<NothingFoundCase>& info) {
      return info.param.label;
    });

// A directory that the system cannot look at is told as one without
// archives, with the system's reason as the status line's tool tip.
TEST_F(UnpackCommandTest, DirectoryThatCannotBeLookedAtGivesTheReason) {
  // Calls 1 to 2701 are the probes; call 2702 looks at the directory.
  FaultInjectingFileServices failing(*files, /*fail_at=*/2702);
  window.set_text1(client.text());
  UnpackContext context{&window, &failing, nullptr, options};
  CommandResult result = RunUnpackCommand(context);
  EXPECT_EQ(failing.failed_call(), "Inspect");
  EXPECT_FALSE(result.ok());
  ASSERT_TRUE(result.nothing_found.has_value());
  EXPECT_EQ(result.nothing_found->reason, testkit::kInjectedFault);
  EXPECT_EQ(window.LastStatus(), "no data.grf or numbered archives in " + client.text());
  EXPECT_EQ(window.status_tip(), result.nothing_found->ToString());
  EXPECT_NE(window.status_tip().find(client.text()), std::string::npos);
}

struct SingleFileCase {
  std::string label;
  NameRules rules;
  std::string text;  // "<D>" stands for the client directory without its '/'
  std::string expected_text1;
  std::string expected_status;
  bool ok;
  std::string reason_part = "";  // of a failure's tool tip, "<D>" expanded
};

void PrintTo(const SingleFileCase& c, std::ostream* os) { *os << c.label; }

class SingleFileModeTest : public UnpackCommandTest,
                           public ::testing::WithParamInterface<SingleFileCase> {};

std::string Expand(std::string text, const std::string& dir) {
  const size_t at = text.find("<D>");
  if (at != std::string::npos) text.replace(at, 3, dir);
  return text;
}

TEST_P(SingleFileModeTest, SplitsAtTheLastSeparatorAndUnpacksThatArchive) {
  const SingleFileCase& c = GetParam();
  WriteMarkedArchive(client.path(), "data.grf");
  WriteMarkedArchive(client.path(), "edata000.grf");
  options.rules = c.rules;
  const std::string dir = client.path().string();

  CommandResult result = Run(Expand(c.text, dir));

  EXPECT_EQ(result.ok(), c.ok);
  EXPECT_EQ(window.text1(), Expand(c.expected_text1, dir));
  const std::vector<std::string>& shown = window.ShownOps();
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(shown[2], "Text1=" + Expand(c.expected_text1, dir));
  // A failure's reason is the status line's tool tip, as Error::ToString
  // spells it, holding the archive's path.
  const size_t tip = c.ok ? 0 : 1;
  EXPECT_EQ(shown[shown.size() - 3 - tip], "Status=" + c.expected_status);
  if (!c.ok) {
    const Error& error = result.archives.back().status.error();
    EXPECT_EQ(shown[shown.size() - 3], "StatusTip=" + error.ToString());
    EXPECT_NE(error.ToString().find(Expand(c.reason_part, dir)), std::string::npos)
        << error.ToString();
  }
  EXPECT_EQ(window.status_tip(), c.ok ? "" : shown[shown.size() - 3].substr(10));
  EXPECT_EQ(shown[shown.size() - 2], "Caption=Unpack");
  EXPECT_EQ(shown[shown.size() - 1], "Enabled=true");
  EXPECT_EQ(Markers(client.path()),
            c.ok ? std::vector<std::string>{"data.grf"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleFileModeTest,
    ::testing::Values(
        SingleFileCase{"SlashPath", NameRules::kPosix, "<D>/data.grf", "<D>/",
                       "Decoded data.grf, have fun", true},
        SingleFileCase{"EmptyText", NameRules::kPosix, "", "",
                       " : Error, Unpacking Aborted", false, "unpack ''"},
        SingleFileCase{"MissingArchive", NameRules::kPosix, "<D>/nothere.grf", "<D>/",
                       "nothere.grf : Error, Unpacking Aborted", false, "nothere.grf': "},
        // Under the Windows rules only '\' separates: a text without one is
        // taken whole as the archive name, and one ending in '/' is no
        // directory.
        SingleFileCase{"WindowsRulesTakeSlashPathsWhole", NameRules::kWindows,
                       "Q:/nowhere/data.grf", "",
                       "Q:/nowhere/data.grf : Error, Unpacking Aborted", false,
                       "'Q:/nowhere/data.grf'"},
        SingleFileCase{"WindowsRulesTrailingSlashIsNoDirectory", NameRules::kWindows,
                       "Q:/nowhere/", "", "Q:/nowhere/ : Error, Unpacking Aborted", false,
                       "'Q:/nowhere/'"}),
    [](const ::testing::TestParamInfo<SingleFileCase>& info) {
      return info.param.label;
    });

struct TypedPathCase {
  std::string label;
  std::string text;
  NameRules rules;
  TypedPathSeparators separators;
  bool names_directory;
  size_t directory_part;
};

void PrintTo(const TypedPathCase& c, std::ostream* os) { *os << c.label; }

class TypedPathTest : public ::testing::TestWithParam<TypedPathCase> {};

TEST_P(TypedPathTest, SeparatorsFollowTheRulesAndWhereThePathWasTyped) {
  const TypedPathCase& c = GetParam();
  EXPECT_EQ(NamesDirectory(c.text, c.rules, c.separators), c.names_directory);
  EXPECT_EQ(DirectoryPartLength(c.text, c.rules, c.separators), c.directory_part);
}

constexpr auto kBox = TypedPathSeparators::kTextBox;
constexpr auto kLine = TypedPathSeparators::kCommandLine;

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedPathTest,
    ::testing::Values(
        TypedPathCase{"PosixSlashDirectory", "g/c/", NameRules::kPosix, kBox, true, 4},
        TypedPathCase{"PosixTrailingBackslashMarksADirectory", "g/c\\", NameRules::kPosix,
                      kBox, true, 4},
        // Inside the text a '\' is part of a name: "c\sub" is one directory.
        TypedPathCase{"PosixInnerBackslashBelongsToTheName", "g/c\\sub/",
                      NameRules::kPosix, kBox, true, 8},
        TypedPathCase{"PosixArchiveSplitsAtTheLastSlashOnly", "g/c\\data.grf",
                      NameRules::kPosix, kBox, false, 2},
        TypedPathCase{"PosixNoSlashIsAllName", "c\\data.grf", NameRules::kPosix, kBox,
                      false, 0},
        TypedPathCase{"PosixCommandLineIsTheSame", "g/c\\data.grf", NameRules::kPosix,
                      kLine, false, 2},
        TypedPathCase{"EmptyText", "", NameRules::kPosix, kBox, false, 0},
        TypedPathCase{"WindowsBoxTakesBackslashOnly", "C:/g\\c/data.grf",
                      NameRules::kWindows, kBox, false, 5},
        TypedPathCase{"WindowsBoxTrailingSlashIsNoDirectory", "C:/g/",
                      NameRules::kWindows, kBox, false, 0},
        TypedPathCase{"WindowsCommandLineTakesBoth", "C:/g\\c/data.grf",
                      NameRules::kWindows, kLine, false, 7},
        TypedPathCase{"WindowsCommandLineTrailingSlashIsADirectory", "C:/g/",
                      NameRules::kWindows, kLine, true, 5},
        TypedPathCase{"WindowsCommandLineTrailingBackslash", "C:\\g\\",
                      NameRules::kWindows, kLine, true, 5}),
    [](const ::testing::TestParamInfo<TypedPathCase>& info) { return info.param.label; });

#ifndef _WIN32
// A directory named "c\sub" beside "c/sub", each with its own data.grf:
// the typed text names the first, whatever the spelling of the entry
// names, and nothing reaches the second.
TEST_F(UnpackCommandTest, PosixBackslashInATypedDirectoryNameIsPartOfIt) {
  std::filesystem::create_directories(client.path() / "c" / "sub");
  std::filesystem::create_directory(client.path() / "c\\sub");
  WriteArchive(client.path() / "c\\sub" / "data.grf",
               {FileEntry("from-literal", "literal")});
  WriteArchive(client.path() / "c" / "sub" / "data.grf",
               {FileEntry("from-nested", "nested")});
  const auto before = ListTree(client.path());

  CommandResult result = Run(client.text() + "c\\sub/");

  ASSERT_TRUE(result.ok());
  ASSERT_EQ(order, std::vector<std::string>{"data.grf"});
  auto expected = before;
  expected["c\\sub/from-literal"] = "literal";
  auto after = ListTree(client.path());
  after.erase("c\\sub/FS.log");
  EXPECT_EQ(after, expected);
}

TEST_F(UnpackCommandTest, PosixTrailingBackslashStillMeansTheDirectory) {
  WriteMarkedArchive(client.path(), "data.grf");
  const std::string text = client.path().string() + "\\";
  CommandResult result = Run(text);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(window.text1(), text);
  EXPECT_EQ(Markers(client.path()), std::vector<std::string>{"data.grf"});
  EXPECT_TRUE(std::filesystem::exists(client.path() / "FS.log"));
}

// A file whose name holds a '\' is one archive, not a path into a
// directory of the name before it.
TEST_F(UnpackCommandTest, PosixSingleFileSplitsAtTheLastSlashOnly) {
  std::filesystem::create_directory(client.path() / "x");
  WriteArchive(client.path() / "x\\data.grf", {FileEntry("from-literal", "literal")});
  WriteArchive(client.path() / "x" / "data.grf", {FileEntry("from-nested", "nested")});

  CommandResult result = Run(client.text() + "x\\data.grf");

  ASSERT_TRUE(result.ok());
  EXPECT_EQ(window.text1(), client.text());
  EXPECT_EQ(order, std::vector<std::string>{"x\\data.grf"});
  EXPECT_EQ(Markers(client.path()), std::vector<std::string>{"literal"});
  EXPECT_FALSE(std::filesystem::exists(client.path() / "x" / "from-nested"));
}
#endif

TEST_F(UnpackCommandTest, CommandLineSeparatorsSplitAtASlashUnderWindowsRules) {
  // The window's text box takes "<D>/data.grf" whole under the Windows
  // rules; from a command line the '/' separates.
  WriteMarkedArchive(client.path(), "data.grf");
  options.rules = NameRules::kWindows;
  window.set_text1(client.path().string() + "/data.grf");
  UnpackContext context{&window, files.get(), nullptr, options};
  CommandResult result = RunUnpackCommand(context, {}, TypedPathSeparators::kCommandLine);
  ASSERT_TRUE(result.ok()) << result.archives.back().status.error().ToString();
  EXPECT_EQ(window.text1(), client.path().string() + "/");
  EXPECT_EQ(Markers(client.path()), std::vector<std::string>{"data.grf"});
}

TEST_F(UnpackCommandTest, SingleFileThenDirectoryModeOnTheSameText) {
  WriteMarkedArchive(client.path(), "data.grf");
  WriteMarkedArchive(client.path(), "edata000.grf");
  ASSERT_TRUE(Run(client.text() + "edata000.grf").ok());
  EXPECT_EQ(order, std::vector<std::string>{"edata000.grf"});
  // The text now names the directory: pressing Unpack again scans it.
  UnpackContext context{&window, files.get(), nullptr, options};
  CommandResult again = RunUnpackCommand(context);
  ASSERT_EQ(again.archives.size(), 2u);
  EXPECT_EQ(again.archives[0].archive_name, "data.grf");
  EXPECT_EQ(again.archives[1].archive_name, "edata000.grf");
}

TEST_F(UnpackCommandTest, Text1EditedDuringARunDirectsTheLaterProbes) {
  TempDir other;
  WriteMarkedArchive(client.path(), "data.grf");
  WriteMarkedArchive(client.path(), "edata000.grf");
  WriteMarkedArchive(other.path(), "gdata001.grf");
  window.on_pump = [&](int pump) {
    if (pump == 1) window.set_text1(other.text());
    return true;
  };
  CommandResult result = Run(client.text());
  ASSERT_TRUE(result.ok());
  // data.grf was opened before the edit; its file and log went to the new
  // directory, and the later probes only saw the new directory.
  EXPECT_EQ(order, (std::vector<std::string>{"data.grf", "gdata001.grf"}));
  EXPECT_EQ(Markers(other.path()),
            (std::vector<std::string>{"data.grf", "gdata001.grf"}));
  EXPECT_TRUE(Markers(client.path()).empty());
}

TEST_F(UnpackCommandTest, UnanswerableExistenceTestEndsTheCommand) {
  WriteMarkedArchive(client.path(), "gdata000.grf");
  // Call 1 probes data.grf, call 2 edata000.grf.
  FaultInjectingFileServices failing(*files, /*fail_at=*/2);
  window.set_text1(client.text());
  UnpackContext context{&window, &failing, nullptr, options};
  CommandResult result = RunUnpackCommand(context);
  EXPECT_FALSE(result.ok());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->path, client.text() + "edata000.grf");
  EXPECT_TRUE(result.archives.empty());
  const std::vector<std::string> expected = {
      "Caption=Unpacking...",
      "Enabled=false",
      "Status=edata000.grf : Error, Unpacking Aborted",
      "StatusTip=" + result.error->ToString(),
      "Caption=Unpack",
      "Enabled=true"};
  EXPECT_EQ(window.ShownOps(), expected);
  EXPECT_NE(window.status_tip().find(testkit::kInjectedFault), std::string::npos);
  EXPECT_TRUE(Markers(client.path()).empty());
}

// The tree with the scratch directory's own path, which FS.log records,
// replaced by "<D>", so that runs in different directories compare equal.
std::map<std::string, std::string> Normalized(const TempDir& dir) {
  return testkit::WithPathReplaced(ListTree(dir.path()), dir.text(), "<D>");
}

// Fails every failable file operation of a single-archive command in turn,
// from the first to the last, until a run goes through.
TEST(UnpackCommandFaultTest, EveryFailureEndsCleanly) {
  const std::string replaced_old = "old content of a replaced file";
  const std::string data_file = std::string(3000, 'd') + "tail";
  const std::string old_log = "earlier log\r\n";
  auto set_up = [&](const std::filesystem::path& dir) {
    WriteArchive(dir / "data.grf",
                 {DirEntry("data"), FileEntry("data\\new.txt", data_file),
                  FileEntry("data\\replaced.txt", "replacement"), DirEntry("more"),
                  FileEntry("more\\m.txt", "m")});
    std::filesystem::create_directory(dir / "data");
    WriteBytes(dir / "data/replaced.txt", replaced_old);
    WriteBytes(dir / "FS.log", old_log);
  };
  std::unique_ptr<FileServices> real = NewDefaultFileServices();

  std::map<std::string, std::string> before, after;
  std::string full_log;
  {
    TempDir dir;
    set_up(dir.path());
    before = ListTree(dir.path());
    RecordingWindow window(dir.text() + "data.grf");
    UnpackContext context{&window, real.get(), nullptr, {}};
    ASSERT_TRUE(RunUnpackCommand(context).ok());
    after = Normalized(dir);
    full_log = after["FS.log"];
  }

  int k = 1;
  for (;; ++k) {
    ASSERT_LT(k, 1000) << "the runs never stopped failing";
    SCOPED_TRACE("failing call " + std::to_string(k));
    TempDir dir;
    set_up(dir.path());
    RecordingWindow window(dir.text() + "data.grf");
    FaultInjectingFileServices files(*real, k);
    UnpackContext context{&window, &files, nullptr, {}};
    CommandResult result = RunUnpackCommand(context);
    const std::vector<std::string> shown = window.ShownOps();

    EXPECT_EQ(files.open_files(), 0);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 2], "Caption=Unpack");
    EXPECT_EQ(shown[shown.size() - 1], "Enabled=true");
    SCOPED_TRACE("which was " + files.failed_call());
    if (result.ok()) {
      // Only a failed directory creation may go unnoticed, when the
      // directory is there already.
      if (files.fault_fired()) {
        EXPECT_EQ(files.failed_call(), "MakeDirectory");
      }
      EXPECT_EQ(Normalized(dir), after);
      if (!files.fault_fired()) break;
      continue;
    }
    ASSERT_TRUE(files.fault_fired());
    ASSERT_EQ(result.archives.size(), 1u);
    const Error& error = result.archives.back().status.error();
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown[shown.size() - 4], "Status=data.grf : Error, Unpacking Aborted");
    EXPECT_EQ(shown[shown.size() - 3], "StatusTip=" + error.ToString());
    // A directory that failed to appear is not a failure by itself; the
    // file written into it is.
    if (files.failed_call() != "MakeDirectory") {
      EXPECT_NE(error.reason.find(testkit::kInjectedFault), std::string::npos)
          << error.ToString();
    }
    // Every file is as it was before or as a complete run leaves it; no
    // temporary or partial file is left.
    auto tree = Normalized(dir);
    for (const auto& [path, content] : tree) {
      if (path == "FS.log") continue;
      const bool as_before = before.count(path) && before[path] == content;
      const bool as_after = after.count(path) && after[path] == content;
      EXPECT_TRUE(as_before || as_after) << path << " holds " << content;
    }
    // The log keeps what the failed run wrote: always a beginning of what a
    // complete run writes.
    const std::string& log = tree["FS.log"];
    EXPECT_EQ(full_log.compare(0, log.size(), log), 0) << log;
  }
  EXPECT_GT(k, 1);
}

}  // namespace
}  // namespace quarlex
