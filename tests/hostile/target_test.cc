// Hostile targets: what already sits where the run writes, and the rules of
// the file system it writes to. An entry that spells the log or the archive
// being read, in any letter case on a file system that folds case; an
// output directory named in another spelling of the archive's own; a '\' in
// the user's own directory names on Linux; stored names that become one
// path; tables that claim more bytes than the disk has. Every run goes
// through the real command or archive run, the POSIX file services and the
// CP949 converter, onto a real disk; the case-folding cases onto a fresh
// exFAT mount each, skipped with the reason where the machine cannot mount.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "tests/hostile/case_folding_mount.h"
#include "tests/hostile/private_mounts.h"
#include "tests/hostile/sandbox.h"
#include "testkit/case_folding_file_services.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/unpack_archive.h"
#include "unpack/unpack_command.h"

namespace quarlex::hostile {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::ReadBytes;
using testkit::WriteArchive;
using testkit::WriteBytes;

constexpr char kHistory[] = "D /earlier/run/\r\ndata.grf\r\nF kept.txt\r\n\r\n";

// The identity of whatever is at `path`, links not followed.
std::optional<std::pair<dev_t, ino_t>> IdentityAt(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// One archive's run from `directory` (a Text1 text), with the real file
// services and the CP949 converter.
Status RunArchive(const std::string& directory, const std::string& archive, int jobs,
                  const std::optional<std::string>& output_directory = std::nullopt) {
  testkit::RecordingWindow window(directory);
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  auto names = NewNameConverter(kDefaultCodePage);
  EXPECT_TRUE(names.ok());
  UnpackContext context{&window, files.get(), names->get(), {}};
  context.options.rules = NameRules::kPosix;
  context.options.jobs = jobs;
  context.options.output_directory = output_directory;
  const Status status = UnpackArchive(archive, context);
  EXPECT_EQ(window.LastStatus(), archive + (status.ok() ? " : Done Unpacking"
                                                        : " : Error, Unpacking Aborted"));
  return status;
}

// The Unpack command on `text`, as quarlex-cli runs it.
CommandResult RunCommand(const std::string& text, int jobs,
                         const std::optional<std::string>& output_directory) {
  testkit::RecordingWindow window(text);
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  auto names = NewNameConverter(kDefaultCodePage);
  EXPECT_TRUE(names.ok());
  UnpackContext context{&window, files.get(), names->get(), {}};
  context.options.jobs = jobs;
  context.options.output_directory = output_directory;
  return RunUnpackCommand(context, {}, TypedPathSeparators::kCommandLine);
}

std::string Describe(const CommandResult& result) {
  if (result.error) return result.error->ToString();
  for (const ArchiveOutcome& a : result.archives) {
    if (!a.status.ok()) return a.archive_name + ": " + a.status.error().ToString();
  }
  return "ok";
}

// ------------------------------------------------- an entry named FS.log

struct LogEntryCase {
  std::string label;
  std::string entry;  // the entry that spells the log
  bool case_folding;  // on an exFAT mount, else on the ordinary disk
};

void PrintTo(const LogEntryCase& c, std::ostream* os) { *os << c.label; }

class LogEntryTest : public ::testing::TestWithParam<std::tuple<LogEntryCase, int>> {};

// The log keeps its history and this run's block: the entry that would
// replace it is refused, and nothing after it is written.
TEST_P(LogEntryTest, NeverReplacesTheLog) {
  const LogEntryCase& c = std::get<0>(GetParam());
  const int jobs = std::get<1>(GetParam());
  CaseFoldingMount mount;
  std::optional<testkit::TempDir> plain;
  fs::path client;
  if (c.case_folding) {
    SKIP_IF_REFUSED(mount.Mount());
    client = mount.root() / "client";
  } else {
    plain.emplace();
    client = plain->path() / "client";
  }
  fs::create_directory(client);
  WriteBytes(client / "FS.log", kHistory);
  const std::vector<uint8_t> archive =
      WriteArchive(client / "data.grf", {FileEntry("first.txt", "first"),
                                         FileEntry(c.entry, "a forged log\r\n"),
                                         FileEntry("last.txt", "last")});
  const auto log_identity = IdentityAt(client / "FS.log");

  const Status status = RunArchive(client.string() + "/", "data.grf", jobs);

  EXPECT_FALSE(status.ok()) << "an entry that reaches the log must be refused";
  const std::string log = ReadBytes(client / "FS.log");
  EXPECT_EQ(log.rfind(kHistory, 0), 0u) << "the log lost its history: " << log;
  EXPECT_NE(log.find("F " + c.entry + "\r\n"), std::string::npos)
      << "the log lost this run's block: " << log;
  EXPECT_EQ(IdentityAt(client / "FS.log"), log_identity) << "the log was replaced";
  std::error_code error;  // a FUSE daemon that died answers with an error
  EXPECT_FALSE(fs::exists(client / "last.txt", error));
  EXPECT_EQ(ReadBytes(client / "data.grf"), std::string(archive.begin(), archive.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEntryTest,
    ::testing::Combine(::testing::Values(LogEntryCase{"ExactName", "FS.log", false},
                                         LogEntryCase{"ExactNameFolding", "FS.log", true},
                                         LogEntryCase{"LowerCaseFolding", "fs.log", true},
                                         LogEntryCase{"MixedCaseFolding", "Fs.Log", true},
                                         LogEntryCase{"InADotDirectory", ".\\FS.log",
                                                      false}),
                       ::testing::Values(1, 4)),
    [](const ::testing::TestParamInfo<std::tuple<LogEntryCase, int>>& info) {
      return std::get<0>(info.param).label + "_Jobs" +
             std::to_string(std::get<1>(info.param));
    });

// --------------------------- the archive under another spelling of itself

class ArchiveSpellingTest : public ::testing::TestWithParam<int> {};

// On a file system that folds case, "fs.log" is the log's own file: the log
// would be appended to the archive.
TEST_P(ArchiveSpellingTest, AnArchiveNamedLikeTheLogOnAFoldingDisk) {
  CaseFoldingMount mount;
  SKIP_IF_REFUSED(mount.Mount());
  const fs::path client = mount.root() / "client";
  fs::create_directory(client);
  const std::vector<uint8_t> archive =
      WriteArchive(client / "fs.log", {FileEntry("a.txt", "a")});

  const Status status = RunArchive(client.string() + "/", "fs.log", GetParam());

  EXPECT_FALSE(status.ok()) << "the log would be the archive being read";
  EXPECT_EQ(ReadBytes(client / "fs.log"), std::string(archive.begin(), archive.end()));
  std::error_code error;
  EXPECT_FALSE(fs::exists(client / "a.txt", error));
}

// An entry DATA.GRF inside data.grf renames over the open archive where the
// file system folds case.
TEST_P(ArchiveSpellingTest, AnEntrySpellingTheArchiveInOtherCaseOnAFoldingDisk) {
  for (const char* entry : {"DATA.GRF", "Data.grf"}) {
    SCOPED_TRACE(entry);
    CaseFoldingMount mount;
    SKIP_IF_REFUSED(mount.Mount());
    const fs::path client = mount.root() / "client";
    fs::create_directory(client);
    const std::vector<uint8_t> archive = WriteArchive(
        client / "data.grf", {FileEntry("a.txt", "a"), FileEntry(entry, "forged")});
    const auto identity = IdentityAt(client / "data.grf");

    const Status status = RunArchive(client.string() + "/", "data.grf", GetParam());

    EXPECT_FALSE(status.ok()) << "the entry would replace the archive being read";
    EXPECT_EQ(ReadBytes(client / "data.grf"),
              std::string(archive.begin(), archive.end()));
    EXPECT_EQ(IdentityAt(client / "data.grf"), identity);
  }
}

// The same through a directory whose name folds outside ASCII: the archive
// in "Ж" (Cyrillic), unpacked into its parent, holding "ж\data.grf" (the
// lower-case letter, stored in CP949).
TEST_P(ArchiveSpellingTest, AnEntryReachingTheArchiveThroughAFoldedCyrillicDirectory) {
  CaseFoldingMount mount;
  SKIP_IF_REFUSED(mount.Mount());
  const fs::path client = mount.root() / "client";
  const fs::path folder = client / "\xD0\x96";
  fs::create_directories(folder);
  const std::vector<uint8_t> archive =
      WriteArchive(folder / "data.grf",
                   {FileEntry("a.txt", "a"), FileEntry("\xAC\xD8\\data.grf", "forged")});
  const auto identity = IdentityAt(folder / "data.grf");

  const Status status =
      RunArchive(folder.string() + "/", "data.grf", GetParam(), client.string() + "/");

  EXPECT_FALSE(status.ok()) << "the entry would replace the archive being read";
  EXPECT_EQ(ReadBytes(folder / "data.grf"), std::string(archive.begin(), archive.end()));
  EXPECT_EQ(IdentityAt(folder / "data.grf"), identity);
}

INSTANTIATE_TEST_SUITE_P(Threads, ArchiveSpellingTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Jobs" + std::to_string(info.param);
                         });

// `unpack -C DIR` where DIR is the archive's own directory in another
// spelling: absolute against relative, or through a link.
struct OutputSpellingCase {
  std::string label;
  // Text1 and the output directory; "<R>" stands for the scratch
  // directory's absolute path, which is also the working directory.
  std::string text1;
  std::string output;
};

void PrintTo(const OutputSpellingCase& c, std::ostream* os) { *os << c.label; }

class OutputSpellingTest
    : public ::testing::TestWithParam<std::tuple<OutputSpellingCase, int>> {
 protected:
  void SetUp() override { old_directory_ = fs::current_path(); }
  void TearDown() override { fs::current_path(old_directory_); }
  fs::path old_directory_;
};

TEST_P(OutputSpellingTest, NeverReplacesTheArchiveBeingRead) {
  const OutputSpellingCase& c = std::get<0>(GetParam());
  testkit::TempDir scratch;
  fs::create_directory(scratch.path() / "wb");
  fs::create_directory_symlink("wb", scratch.path() / "alias");
  const std::vector<uint8_t> archive =
      WriteArchive(scratch.path() / "wb" / "data.grf",
                   {FileEntry("a.txt", "a"), FileEntry("data.grf", "forged archive")});
  const auto identity = IdentityAt(scratch.path() / "wb" / "data.grf");
  fs::current_path(scratch.path());
  auto expand = [&](std::string text) {
    if (const size_t at = text.find("<R>"); at != std::string::npos) {
      text.replace(at, 3, scratch.path().string());
    }
    return text;
  };

  const CommandResult result =
      RunCommand(expand(c.text1), std::get<1>(GetParam()), expand(c.output));

  EXPECT_FALSE(result.ok()) << "the entry would replace the archive being read";
  EXPECT_EQ(ReadBytes(scratch.path() / "wb" / "data.grf"),
            std::string(archive.begin(), archive.end()))
      << Describe(result);
  EXPECT_EQ(IdentityAt(scratch.path() / "wb" / "data.grf"), identity);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputSpellingTest,
    ::testing::Combine(
        ::testing::Values(OutputSpellingCase{"AbsoluteAgainstRelative", "wb/", "<R>/wb/"},
                          OutputSpellingCase{"ThroughALink", "wb/", "<R>/alias/"},
                          OutputSpellingCase{"DotDotDetour", "<R>/wb/",
                                             "<R>/alias/../wb/"}),
        ::testing::Values(1, 4)),
    [](const ::testing::TestParamInfo<std::tuple<OutputSpellingCase, int>>& info) {
      return std::get<0>(info.param).label + "_Jobs" +
             std::to_string(std::get<1>(info.param));
    });

// ------------------------------------- a '\' in the user's own directories

#ifndef _WIN32
const std::vector<WriterEntry> kTree = {DirEntry("d"), FileEntry("d\\x.txt", "x"),
                                        FileEntry("y.txt", "y")};

class BackslashDirectoryTest : public ::testing::TestWithParam<int> {};

// `unpack 'client\sub/'`: the directory "client\sub", not client/sub/.
TEST_P(BackslashDirectoryTest, ATypedClientDirectoryKeepsItsBackslash) {
  Sandbox box;
  const fs::path literal = box.root() / "client\\sub";
  fs::create_directory(literal);
  fs::create_directories(box.client() / "sub");
  WriteArchive(literal / "data.grf", kTree);
  WriteArchive(box.client() / "sub" / "data.grf", {FileEntry("other.txt", "other")});
  const auto before = Snapshot(box.root());

  const CommandResult result =
      RunCommand(box.root().string() + "/client\\sub/", GetParam(), std::nullopt);

  ASSERT_TRUE(result.ok()) << Describe(result);
  ASSERT_EQ(result.archives.size(), 1u);
  auto expected = before;
  expected["client\\sub/d"] = "dir";
  expected["client\\sub/d/x.txt"] = "file:x";
  expected["client\\sub/y.txt"] = "file:y";
  auto after = Snapshot(box.root());
  EXPECT_EQ(after.erase("client\\sub/FS.log"), 1u) << "the log is not where asked";
  for (const std::string& line : Differences(expected, after)) ADD_FAILURE() << line;
}

// `-C 't/x\..\..'`: a real directory of that name, not two levels up.
TEST_P(BackslashDirectoryTest, AnOutputDirectoryKeepsItsBackslashes) {
  Sandbox box;
  fs::create_directories(box.root() / "t" / "x");
  fs::create_directory(box.root() / "t" / "x\\..\\..");
  fs::create_directory(box.root() / "src");
  WriteArchive(box.root() / "src" / "data.grf", kTree);
  const auto before = Snapshot(box.root());

  const CommandResult result = RunCommand(box.root().string() + "/src/", GetParam(),
                                          box.root().string() + "/t/x\\..\\../");

  ASSERT_TRUE(result.ok()) << Describe(result);
  auto expected = before;
  const std::string inside = "t/x\\..\\../";
  expected[inside + "d"] = "dir";
  expected[inside + "d/x.txt"] = "file:x";
  expected[inside + "y.txt"] = "file:y";
  auto after = Snapshot(box.root());
  EXPECT_EQ(after.erase(inside + "FS.log"), 1u) << "the log is not where asked";
  for (const std::string& line : Differences(expected, after)) ADD_FAILURE() << line;
}

INSTANTIATE_TEST_SUITE_P(Threads, BackslashDirectoryTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Jobs" + std::to_string(info.param);
                         });
#endif

// ------------------------------------------ stored names that become one

class MergedNameTest : public ::testing::TestWithParam<int> {};

// 0x80 does not convert from CP949 and is kept as "%80": the stored literal
// "x%80.txt" would be the same file.
TEST_P(MergedNameTest, TwoStoredNamesOfOnePathFailTheArchiveBeforeAnyFile) {
  Sandbox box;
  WriteArchive(box.client() / "data.grf",
               {FileEntry("first.txt", "first"), FileEntry("x\x80.txt", "escaped"),
                FileEntry("x%80.txt", "literal")});
  const auto before = Snapshot(box.root());

  const Status status = RunArchive(box.client_text(), "data.grf", GetParam());

  ASSERT_FALSE(status.ok()) << "one file would silently replace the other";
  const std::string reason = status.error().ToString();
  EXPECT_NE(reason.find("x%80.txt"), std::string::npos) << reason;
  EXPECT_NE(reason.find("x\x80.txt"), std::string::npos) << reason;
  auto after = Snapshot(box.root());
  after.erase("client/FS.log");
  for (const std::string& line : Differences(before, after)) ADD_FAILURE() << line;
}

TEST_P(MergedNameTest, AnEscapedNameAloneStillUnpacks) {
  Sandbox box;
  WriteArchive(box.client() / "data.grf",
               {FileEntry("x\x80.txt", "escaped"), FileEntry("x\x80.txt", "again")});
  const Status status = RunArchive(box.client_text(), "data.grf", GetParam());
  ASSERT_TRUE(status.ok()) << status.error().ToString();
  EXPECT_EQ(ReadBytes(box.client() / "x%80.txt"), "again");
}

INSTANTIATE_TEST_SUITE_P(Threads, MergedNameTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Jobs" + std::to_string(info.param);
                         });

// ------------------------------------------------ more than the disk holds

class FreeSpaceTest : public ::testing::TestWithParam<int> {};

// A 2.7 MB archive whose 32767 entries all point at one 2 MiB stream: 512
// GiB to write. It is refused with both figures before any file is written.
TEST_P(FreeSpaceTest, ATableThatCannotFitIsRefusedBeforeAnyFile) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  Sandbox box;
  const fs::path source = box.root() / "source";
  fs::create_directory(source);
  if (::mount("tmpfs", box.client().c_str(), "tmpfs", 0, "size=8388608") != 0) {
    GTEST_SKIP() << "the machine refuses: mounting a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{box.client()};

  constexpr int32_t kSize = 16 << 20;
  std::vector<WriterEntry> entries;
  WriterEntry shared;
  shared.name = "0";
  // 2 MiB of back-references that decode to 16 MiB, the format's largest
  // ratio.
  shared.data = testkit::RepeatedZStream(kSize);
  shared.compressed = true;
  shared.size = kSize;
  entries.push_back(shared);
  for (int i = 1; i < 32767; ++i) {
    WriterEntry e;
    e.name = std::to_string(i);
    e.compressed = true;
    entries.push_back(e);
  }
  auto built = BuildArchive(entries);
  ASSERT_TRUE(built.ok()) << built.error().ToString();
  std::vector<uint8_t> image = std::move(*built);
  // Every record takes the first one's data region.
  size_t record = static_cast<size_t>(testkit::TableOffsetOf(image));
  const int32_t offset = testkit::LoadInt32At(image, record + 2);
  const int32_t compressed = testkit::LoadInt32At(image, record + 6);
  for (int i = 0; i < 32767; ++i) {
    testkit::StoreInt32At(image, record + 2, offset);
    testkit::StoreInt32At(image, record + 6, compressed);
    testkit::StoreInt32At(image, record + 10, kSize);
    record += 15 + image.at(record);
  }
  ASSERT_LT(image.size(), 2'800'000u);
  WriteBytes(source / "data.grf", image);

  const Status status =
      RunArchive(source.string() + "/", "data.grf", GetParam(), box.client_text());

  ASSERT_FALSE(status.ok());
  const std::string reason = status.error().ToString();
  EXPECT_NE(reason.find("549739036672 bytes (512.0 GiB)"), std::string::npos) << reason;
  EXPECT_NE(reason.find("free"), std::string::npos) << reason;
  std::vector<std::string> written;
  for (const auto& item : fs::directory_iterator(box.client())) {
    if (item.path().filename() != "FS.log") written.push_back(item.path().filename());
  }
  EXPECT_TRUE(written.empty()) << written.size() << " files were written first, e.g. "
                               << written.front();
}

INSTANTIATE_TEST_SUITE_P(Threads, FreeSpaceTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Jobs" + std::to_string(info.param);
                         });

// ------------------------------------------- another process in the target

// For a forked process: returns once `path` is there (polled every 50 µs).
void WaitUntilPresent(const std::string& path) {
  struct stat st;
  while (::lstat(path.c_str(), &st) != 0) ::usleep(50);
}

// Runs data.grf of `box` on `jobs` threads while another process exchanges
// `a` and `b` as fast as it can, from when `started` is there (the run has
// written that file: a swap before the run begins is the tree the user
// gave it). Whatever comes of the run, outside/ and the sentinel must hold
// what they held; `label` names the run in the failures.
Status RunWhileExchanging(const Sandbox& box, const std::string& a, const std::string& b,
                          const std::string& started, int jobs,
                          const std::string& label) {
  const auto before = Snapshot(box.root() / "outside");
  const pid_t other = ::fork();
  if (other < 0) return Error{"fork", "", std::strerror(errno)};
  if (other == 0) {
    WaitUntilPresent(started);
    for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  const Status status = RunArchive(box.client_text(), "data.grf", jobs);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  const auto after = Snapshot(box.root() / "outside");
  for (const std::string& line : Differences(before, after)) {
    ADD_FAILURE() << label << ": outside/" << line;
  }
  EXPECT_EQ(testkit::ReadBytes(box.root() / "sentinel.txt"), kSentinel) << label;
  // A run that a swap met ends on its failure path, with one of the reasons
  // a swapped directory gives.
  if (!status.ok()) {
    const std::string& reason = status.error().reason;
    bool known = false;
    for (const char* part :
         {"a symbolic link appeared at", "was moved or replaced during the run",
          "No such file or directory", "Not a directory", "a file is in the way"}) {
      known = known || reason.find(part) != std::string::npos;
    }
    EXPECT_TRUE(known) << label << ": " << reason;
  }
  return status;
}

// Another process exchanges the directory the run writes into with a link to
// a directory outside the target, again and again, while the run writes
// 2000 files into it. Wherever the run is when a swap comes, nothing lands
// outside: the writes below a link that appeared during the run fail, and
// the run ends on its failure path with the reason, or before any swap hit.
TEST(TargetSwapTest, ADirectorySwappedForALinkNeverLeadsOutside) {
  std::vector<WriterEntry> entries = {DirEntry("d")};
  for (int f = 0; f < 2000; ++f) {
    entries.push_back(FileEntry("d\\f" + std::to_string(f), std::string(64, 'x')));
  }
  int swapped_runs = 0;
  for (const int jobs : {1, 8}) {
    for (int round = 0; round < 6; ++round) {
      Sandbox box;
      WriteArchive(box.client() / "data.grf", entries);
      fs::create_directory(box.client() / "d");
      fs::create_directory_symlink("../outside", box.client() / "l");
      const std::string d = (box.client() / "d").string();
      const std::string l = (box.client() / "l").string();
      // From a later file each round, so that the swaps meet the run at
      // other points.
      const Status status = RunWhileExchanging(
          box, d, l, d + "/f" + std::to_string(round * 40), jobs,
          std::to_string(jobs) + " threads, round " + std::to_string(round));
      if (!status.ok()) ++swapped_runs;
    }
  }
  // The swaps met the runs: most rounds fail; were none to, the test
  // would show nothing.
  EXPECT_GT(swapped_runs, 0);
}

// Another process swaps the directory the run writes into for a directory of
// its own that holds a link made before the run began, so that the link's
// own change time says nothing of the swap; the link leads outside, at the
// path the run writes below (`d/l`), or one directory further (`d/x/l`).
// The run never writes through it: a link is followed only where every
// directory on the way is the one that was there when the run began, or one
// the run itself has made or used at that path.
struct PlantedLinkCase {
  const char* name;
  const char* link_path;  // below the swapped-in directory
  const char* target;     // the link's text
  friend void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }
};

class PlantedLinkSwapTest : public ::testing::TestWithParam<PlantedLinkCase> {};

TEST_P(PlantedLinkSwapTest, AnOldLinkInASwappedInDirectoryNeverLeadsOutside) {
  const PlantedLinkCase& c = GetParam();
  // The run makes d, then each directory down to where the link will be.
  std::vector<WriterEntry> entries = {DirEntry("d")};
  std::string path_so_far = "d";
  const std::string parts = c.link_path;
  for (size_t at = 0; at <= parts.size();) {
    const size_t slash = std::min(parts.find('/', at), parts.size());
    path_so_far += "\\" + parts.substr(at, slash - at);
    entries.push_back(DirEntry(path_so_far));
    at = slash + 1;
  }
  for (int f = 0; f < 2000; ++f) {
    entries.push_back(
        FileEntry(path_so_far + "\\f" + std::to_string(f), std::string(64, 'x')));
  }
  int swapped_runs = 0;
  for (const int jobs : {1, 8}) {
    for (int round = 0; round < 4; ++round) {
      Sandbox box;
      WriteArchive(box.client() / "data.grf", entries);
      fs::create_directory(box.client() / "d");
      // The other process's directory, with its link, made before the run.
      const fs::path s = box.root() / "prep" / "s";
      const fs::path link = s / c.link_path;
      fs::create_directories(link.parent_path());
      fs::create_directory_symlink(c.target, link);
      const std::string d = (box.client() / "d").string();
      // From when the run has written a file below d/l.
      std::string started = d;
      for (const char& ch : path_so_far.substr(1))
        started.push_back(ch == '\\' ? '/' : ch);
      started += "/f" + std::to_string(round * 40);
      const Status status =
          RunWhileExchanging(box, d, s.string(), started, jobs,
                             std::string(c.name) + ", " + std::to_string(jobs) +
                                 " threads, round " + std::to_string(round));
      if (!status.ok()) ++swapped_runs;
    }
  }
  EXPECT_GT(swapped_runs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinkSwapTest,
    ::testing::Values(PlantedLinkCase{"AtTheDirectoryWritten", "l", "../../outside"},
                      PlantedLinkCase{"OneDirectoryFurther", "x/l", "../../../outside"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client of two archives: the first writes 2000 files into a/, the second
// writes below d/. Another process plants a link to outside/ at d while the
// first archive is written. The run is the whole command, so the link
// appeared during it and no archive writes through it.
TEST(TargetSwapTest, ALinkMadeDuringTheFirstArchiveLeadsNoLaterArchiveOutside) {
  std::vector<WriterEntry> first = {DirEntry("a")};
  for (int f = 0; f < 2000; ++f) {
    first.push_back(FileEntry("a\\f" + std::to_string(f), std::string(64, 'x')));
  }
  std::vector<WriterEntry> second = {DirEntry("d")};
  for (int f = 0; f < 50; ++f) {
    second.push_back(FileEntry("d\\g" + std::to_string(f), "g"));
  }
  for (const int jobs : {1, 8}) {
    Sandbox box;
    WriteArchive(box.client() / "data.grf", first);
    WriteArchive(box.client() / "edata000.grf", second);
    const std::string d = (box.client() / "d").string();
    const std::string started = (box.client() / "a" / "f100").string();
    const auto before = Snapshot(box.root() / "outside");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0) << std::strerror(errno);
    if (other == 0) {
      WaitUntilPresent(started);
      ::_exit(::symlink("../outside", d.c_str()) == 0 ? 0 : 1);
    }
    const CommandResult result = RunCommand(box.client_text(), jobs, std::nullopt);
    int wait_status = 0;
    ::waitpid(other, &wait_status, 0);
    // The link was there before the second archive made d: its directory
    // pass found it in place.
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    ASSERT_TRUE(fs::is_symlink(d));
    for (const std::string& line :
         Differences(before, Snapshot(box.root() / "outside"))) {
      ADD_FAILURE() << jobs << " threads (" << Describe(result) << "): outside/" << line;
    }
  }
}

// The same client written under out/ (-C): once the first archive is
// written, another process moves out/ away and puts a link to outside/ at
// its path, while the second archive (20,000 entries, so that its table
// takes a while) is read. The target was moved away during the run: it is
// written to no more, and nothing lands in outside/.
TEST(TargetSwapTest, ATargetMovedAwayBetweenArchivesIsWrittenToNoMore) {
  std::vector<WriterEntry> first = {DirEntry("a")};
  for (int f = 0; f < 200; ++f) {
    first.push_back(FileEntry("a\\f" + std::to_string(f), std::string(64, 'x')));
  }
  std::vector<WriterEntry> second = {DirEntry("d")};
  for (int f = 0; f < 20000; ++f) {
    second.push_back(FileEntry("d\\g" + std::to_string(f), "g"));
  }
  for (const int jobs : {1, 8}) {
    Sandbox box;
    WriteArchive(box.client() / "data.grf", first);
    WriteArchive(box.client() / "edata000.grf", second);
    const fs::path out = box.root() / "out";
    fs::create_directory(out);
    const std::string out_text = out.string();
    const std::string moved = out_text + ".moved";
    const std::string last_of_first = (out / "a" / "f199").string();
    const auto before = Snapshot(box.root() / "outside");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0) << std::strerror(errno);
    if (other == 0) {
      WaitUntilPresent(last_of_first);
      const bool done = ::rename(out_text.c_str(), moved.c_str()) == 0 &&
                        ::symlink("outside", out_text.c_str()) == 0;
      ::_exit(done ? 0 : 1);
    }
    const CommandResult result = RunCommand(box.client_text(), jobs, out_text + "/");
    int wait_status = 0;
    ::waitpid(other, &wait_status, 0);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    const auto after = Snapshot(box.root() / "outside");
    const auto differences = Differences(before, after);
    EXPECT_TRUE(differences.empty())
        << jobs << " threads (" << Describe(result) << "): outside/"
        << differences.front() << " (" << differences.size() << " lines)";
  }
}

// The user's link d leads to a directory of its own (`link_text`; a text
// starting with '/' is below the sandbox's root, outside the target). While
// the run writes 2000 files into a/ and then 50 below d, another process
// puts a link to outside/ in place of the directory the user's link names
// (`swapped`, exchanged once for a link it has just made). The user's link
// is as the user made it, but what its text leads through appeared during
// the run: nothing may land in outside/.
struct LinkedDirectorySwapCase {
  const char* name;
  const char* link_text;  // of the user's link client/d
  const char* swapped;    // the directory it names, relative to client/ (or root)
  const char* planted;    // the text of the other process's link
  friend void PrintTo(const LinkedDirectorySwapCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class LinkedDirectorySwapTest : public ::testing::TestWithParam<LinkedDirectorySwapCase> {
};

TEST_P(LinkedDirectorySwapTest, WhatAUserLinkLeadsThroughNeverLeadsOutside) {
  const LinkedDirectorySwapCase& c = GetParam();
  std::vector<WriterEntry> entries = {DirEntry("a")};
  for (int f = 0; f < 2000; ++f) {
    entries.push_back(FileEntry("a\\f" + std::to_string(f), std::string(64, 'x')));
  }
  entries.push_back(DirEntry("d"));
  for (int f = 0; f < 50; ++f)
    entries.push_back(FileEntry("d\\g" + std::to_string(f), "g"));
  for (const int jobs : {1, 8}) {
    Sandbox box;
    WriteArchive(box.client() / "data.grf", entries);
    const bool from_root = c.link_text[0] == '/';
    const fs::path swapped =
        from_root ? box.root() / (c.swapped + 1) : box.client() / c.swapped;
    fs::create_directories(swapped);
    const std::string link_text =
        from_root ? (box.root() / (c.link_text + 1)).string() : c.link_text;
    fs::create_directory_symlink(link_text, box.client() / "d");
    const std::string swapped_text = swapped.string();
    const std::string fresh = swapped_text + ".new";
    const std::string started = (box.client() / "a" / "f100").string();
    const auto before = Snapshot(box.root() / "outside");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0) << std::strerror(errno);
    if (other == 0) {
      WaitUntilPresent(started);
      const bool done = ::symlink(c.planted, fresh.c_str()) == 0 &&
                        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD,
                                    swapped_text.c_str(), RENAME_EXCHANGE) == 0;
      ::_exit(done ? 0 : 1);
    }
    const Status status = RunArchive(box.client_text(), "data.grf", jobs);
    int wait_status = 0;
    ::waitpid(other, &wait_status, 0);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    ASSERT_TRUE(fs::is_symlink(swapped));
    for (const std::string& line :
         Differences(before, Snapshot(box.root() / "outside"))) {
      ADD_FAILURE() << c.name << ", " << jobs << " threads ("
                    << (status.ok() ? "ok" : status.error().ToString()) << "): outside/"
                    << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedDirectorySwapTest,
    ::testing::Values(
        LinkedDirectorySwapCase{"ASiblingInTheTarget", "e", "e", "../outside"},
        LinkedDirectorySwapCase{"DeeperInTheTarget", "x/e", "x/e", "../../outside"},
        LinkedDirectorySwapCase{"OnAnotherDisk", "/shared/e", "/shared/e", "../outside"}),
    [](const auto& info) { return std::string(info.param.name); });

// Links the user set up before the run, with no other process at work, are
// followed as they were made: through a second name of a directory the run
// has already written into (`data` -> `Data`, as made for archives that
// spell one directory in two cases), and on a second run over the tree.
struct UserLinkCase {
  const char* name;
  std::vector<Existing> before;  // in the client directory
  std::vector<WriterEntry> entries;
  const char* reached;  // below the sandbox's root: what the link leads to
  int runs;
  friend void PrintTo(const UserLinkCase& c, std::ostream* os) { *os << c.name; }
};

class UserLinkTest : public ::testing::TestWithParam<UserLinkCase> {};

TEST_P(UserLinkTest, FollowedAsTheUserMadeThem) {
  const UserLinkCase& c = GetParam();
  for (const int jobs : {1, 8}) {
    Sandbox box;
    fs::create_directories(box.root() / "shared" / "sprite");
    box.Lay(c.before);
    WriteArchive(box.client() / "data.grf", c.entries);
    // The links' change times are earlier than the run's start.
    ::usleep(20 * 1000);
    for (int run = 0; run < c.runs; ++run) {
      const Status status = RunArchive(box.client_text(), "data.grf", jobs);
      ASSERT_TRUE(status.ok()) << c.name << ", " << jobs << " threads, run " << run
                               << ": " << status.error().ToString();
      EXPECT_EQ(ReadBytes(box.root() / c.reached), "y");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, UserLinkTest,
    ::testing::Values(
        UserLinkCase{"ThroughASecondNameOfAWrittenDirectory",
                     {Existing{Existing::kDirectory, "Data", ""},
                      Existing{Existing::kSymlink, "data", "Data"},
                      Existing{Existing::kSymlink, "Data/sprite", "../../shared/sprite"}},
                     {DirEntry("Data"), DirEntry("Data\\new"),
                      FileEntry("Data\\new\\n", "n"), DirEntry("data"),
                      DirEntry("data\\sprite"), FileEntry("data\\sprite\\y", "y")},
                     "shared/sprite/y",
                     1},
        UserLinkCase{
            "DeepBelowAWrittenDirectoryOnASecondRun",
            {Existing{Existing::kDirectory, "data", ""},
             Existing{Existing::kDirectory, "data/texture", ""},
             Existing{Existing::kSymlink, "data/texture/sprite",
                      "../../../shared/sprite"}},
            {DirEntry("data"), DirEntry("data\\texture"),
             FileEntry("data\\texture\\t", "t"), DirEntry("data\\texture\\sprite"),
             FileEntry("data\\texture\\sprite\\y", "y")},
            "shared/sprite/y",
            2}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------- folding by Unicode rules, on threads

// Unicode folding services that hold back the staging of `first` until
// `second` has been staged (300 ms at most, as where the plan orders them
// the second waits for the first's commit).
class HeldBackUnicodeFiles : public testkit::CaseFoldingFileServices {
 public:
  HeldBackUnicodeFiles(FileServices& inner, std::string first, std::string second)
      : CaseFoldingFileServices(inner, Folding::kUnicode),
        first_(std::move(first)),
        second_(std::move(second)) {}

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    if (path == first_) {
      std::unique_lock<std::mutex> lock(mutex_);
      staged_second_.wait_for(lock, std::chrono::milliseconds(300),
                              [&] { return second_staged_; });
    }
    std::lock_guard<std::mutex> lock(stage_mutex_);
    auto staged = CaseFoldingFileServices::BeginStage(path);
    if (path == second_) {
      std::lock_guard<std::mutex> held(mutex_);
      second_staged_ = true;
      staged_second_.notify_all();
    }
    return staged;
  }

 private:
  const std::string first_, second_;
  std::mutex mutex_, stage_mutex_;
  std::condition_variable staged_second_;
  bool second_staged_ = false;
};

// Two names that a file system folding by Unicode rules takes for one file,
// a large file under the first, small ones between, then a small one under
// the second: on eight threads the file ends holding the second, as on one.
TEST(UnicodeFoldingTest, NamesJoinedByUnicodeRulesEndAsOnOneThread) {
  struct Pair {
    const char* what;
    std::string first, second;
  };
  const Pair pairs[] = {
      {"sharp s and ss",
       "stra\xC3\x9F"
       "e.txt",
       "STRASSE.txt"},
      {"Kelvin sign and k", "\xE2\x84\xAA.txt", "k.txt"},
      {"ligature fi and fi", "\xEF\xAC\x81le", "file"},
      {"precomposed and decomposed e acute", "caf\xC3\xA9", "cafe\xCC\x81"},
      {"Angstrom sign and A ring", "\xE2\x84\xAB", "\xC3\xA5"},
      {"precomposed and decomposed Hangul", "\xEA\xB0\x81.bmp",
       "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8.bmp"},
      {"directories sharp s and ss",
       "stra\xC3\x9F"
       "e\\f",
       "STRASSE\\f"},
  };
  for (const Pair& pair : pairs) {
    std::vector<WriterEntry> entries;
    if (pair.first.find('\\') != std::string::npos) {
      entries.push_back(
          DirEntry("stra\xC3\x9F"
                   "e"));
      entries.push_back(DirEntry("STRASSE"));
    }
    entries.push_back(FileEntry(pair.first, std::string(2 << 20, 'L')));
    for (int f = 0; f < 70; ++f)
      entries.push_back(FileEntry("s" + std::to_string(f), "s"));
    entries.push_back(FileEntry(pair.second, "the later entry"));
    auto run = [&](int jobs) {
      Sandbox box;
      WriteArchive(box.client() / "data.grf", entries);
      auto disk = NewDefaultFileServices();
      auto slash = [](std::string name) {
        for (char& c : name)
          if (c == '\\') c = '/';
        return name;
      };
      HeldBackUnicodeFiles files(*disk, box.client_text() + slash(pair.first),
                                 box.client_text() + slash(pair.second));
      testkit::RecordingWindow window(box.client_text());
      UnpackContext context{&window, &files, nullptr, {}};
      context.options.rules = NameRules::kPosix;
      context.options.jobs = jobs;
      const Status status = UnpackArchive("data.grf", context);
      EXPECT_TRUE(status.ok()) << pair.what << ": " << status.error().ToString();
      return testkit::WithPathReplaced(Snapshot(box.root()), box.root().string(),
                                       "<root>");
    };
    const auto one = run(1);
    const auto eight = run(8);
    for (const std::string& line : Differences(one, eight)) {
      ADD_FAILURE() << pair.what << ", 8 threads: " << line;
    }
  }
}

// The same pairs on ext4 with casefold, whose directories fold by Unicode
// rules themselves: eight threads end as one. Skipped with the reason where
// the kernel or the machine cannot (no casefold, not root, no loop device).
TEST(UnicodeFoldingTest, OnExt4CasefoldEightThreadsEndAsOne) {
  const std::pair<std::string, std::string> pairs[] = {
      {"stra\xC3\x9F"
       "e.txt",
       "STRASSE.txt"},
      {"\xE2\x84\xAA.txt", "k.txt"},
      {"\xEF\xAC\x81le", "file"},
      {"caf\xC3\xA9", "cafe\xCC\x81"},
  };
  for (const auto& [first, second] : pairs) {
    std::vector<WriterEntry> entries = {FileEntry(first, std::string(2 << 20, 'L'))};
    for (int f = 0; f < 70; ++f)
      entries.push_back(FileEntry("s" + std::to_string(f), "s"));
    entries.push_back(FileEntry(second, "the later entry"));
    auto run = [&](int jobs) -> std::optional<std::map<std::string, std::string>> {
      CaseFoldingMount mount;
      if (const std::string why = mount.MountExt4Casefold(); !why.empty()) {
        ADD_FAILURE() << "skip: " << why;
        return std::nullopt;
      }
      const fs::path client = mount.root() / "client";
      fs::create_directory(client);
      WriteArchive(client / "data.grf", entries);
      const Status status = RunArchive(client.string() + "/", "data.grf", jobs);
      EXPECT_TRUE(status.ok()) << status.error().ToString();
      return testkit::WithPathReplaced(Snapshot(client), client.string(), "<client>");
    };
    {
      CaseFoldingMount probe;
      if (const std::string why = probe.MountExt4Casefold(); !why.empty()) {
        GTEST_SKIP() << "the machine refuses: " << why;
      }
    }
    const auto one = run(1);
    const auto eight = run(8);
    ASSERT_TRUE(one && eight);
    for (const std::string& line : Differences(*one, *eight)) {
      ADD_FAILURE() << first << ", 8 threads: " << line;
    }
  }
}

// ------------------------------------------------ a stop in the directory pass

// A stop asked for while the directory pass runs (quarlex-cli's Ctrl-C)
// ends the run there, on its failure path with the reason, on one thread
// and on eight: the directories after the request are not made, and no
// file is written.
TEST(DirectoryPassStopTest, AStopDuringTheDirectoryPassEndsTheRun) {
  std::vector<WriterEntry> entries;
  for (int d = 0; d < 3000; ++d) entries.push_back(DirEntry("d" + std::to_string(d)));
  entries.push_back(FileEntry("d0\\f.txt", "f"));
  for (const int jobs : {1, 8}) {
    Sandbox box;
    WriteArchive(box.client() / "data.grf", entries);
    testkit::RecordingWindow window(box.client_text());
    auto files = NewDefaultFileServices();
    UnpackContext context{&window, files.get(), nullptr, {}};
    context.options.rules = NameRules::kPosix;
    context.options.jobs = jobs;
    // Asked once before each directory: the request comes at the 100th.
    std::atomic<int> asked{0};
    context.options.stop_requested = [&] { return asked.fetch_add(1) >= 100; };
    const Status status = UnpackArchive("data.grf", context);
    ASSERT_FALSE(status.ok()) << jobs << " threads";
    EXPECT_EQ(status.error().reason, "stopped at the user's request");
    EXPECT_EQ(window.LastStatus(), "data.grf : Error, Unpacking Aborted");
    size_t made = 0;
    for (const auto& entry : fs::directory_iterator(box.client()))
      made += entry.is_directory();
    EXPECT_LE(made, 100u + static_cast<size_t>(jobs)) << jobs << " threads";
    EXPECT_FALSE(fs::exists(box.client() / "d0" / "f.txt"));
  }
}

}  // namespace
}  // namespace quarlex::hostile
