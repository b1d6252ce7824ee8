// quarlex-cli as a user runs it: the binary on generated client directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/name_converter.h"
#include "tools/client_corpus.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;
using testkit::ListTree;
using testkit::ReadBytes;
using testkit::TempDir;
using testkit::WriteArchive;
using testkit::WriteBytes;

// An exit code of -1 means that the program did not exit by itself, for example because a signal
// killed it. Real exit statuses run from 0 to 255, so the two cannot be confused.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// quarlex-cli's path and `args`, null-terminated, as execv takes them.
class CliArgv {
 public:
  // The path is inserted before any pointer is taken, because inserting moves the strings, and a
  // short string keeps its characters inside the object. After that strings_ must not change. A
  // copy of the object would still point into the original's strings, so it is used in place.
  explicit CliArgv(const std::vector<std::string>& args) : strings_(args) {
    strings_.insert(strings_.begin(), QUARLEX_CLI_PATH);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  // Element 0 serves as the file to execute as well as the program's own name. execv does not
  // search PATH, so QUARLEX_CLI_PATH has to lead to the binary itself.
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Runs quarlex-cli with `args`, stdin closed, stdout and stderr captured.
Outcome RunCli(const std::vector<std::string>& args) {
  // The captured streams go to a directory of their own, so they never show up when a test lists
  // the client's tree.
  TempDir capture;
  const fs::path out = capture.path() / "out", err = capture.path() / "err";
  CliArgv argv(args);
  const pid_t pid = ::fork();
  // Standard input is /dev/null, so a read ends at once instead of waiting. The last line is
  // reached only if execv fails: 127 is then seen as the exit code, and _exit leaves without
  // running the test process's exit handlers or flushing its copied buffers a second time.
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  }
  // The files are read after the wait, when the program has written all it is going to write.
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadBytes(out);
  o.err = ReadBytes(err);
  return o;
}

// Runs quarlex-cli with stderr on a pseudo-terminal and stdout captured;
// returns stdout and everything the terminal received. `term` is the TERM
// the program sees; null leaves the test's own.
Outcome RunCliOnTerminal(const std::vector<std::string>& args,
                         const char* term = nullptr) {
  // Keeps the same result type as RunCli, but `err` holds what arrived at the terminal.
  TempDir capture;
  const fs::path out = capture.path() / "out";
  CliArgv argv(args);
  int master = -1;
  // The child starts with the terminal as its standard input, output and error; output alone is
  // then redirected to the file. No window size is passed, so the program finds a terminal that
  // does not tell its width, which the eighty-column test relies on.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, 1);
    // Set in the child, so the environment of the test process and of later runs stays as it was.
    if (term != nullptr) ::setenv("TERM", term, 1);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  }
  Outcome o;
  char buffer[4096];
  // The terminal is drained before waiting for the child. The other way round, a program that
  // filled the terminal's buffer would block in its write while the test waited for it to end.
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    o.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadBytes(out);
  return o;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// What unpacking `entries` must leave on disk: paths in UTF-8 with '/',
// files with their data, directories as "<dir>".
std::map<std::string, std::string> ExpectedTree(const std::vector<WriterEntry>& entries) {
  // Names are converted first and split at separators afterwards. In a double-byte code page such
  // as CP932 the byte of a backslash can be the second half of a character; once the text is
  // UTF-8, each such byte is a real backslash.
  auto names = NewNameConverter(kDefaultCodePage);
  std::map<std::string, std::string> tree;
  for (const WriterEntry& e : entries) {
    std::string path = (*names)->ToSystem(e.name);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Kind 2 is a directory. An entry without data gets no element, as unpacking leaves no file
    // for it. When a path occurs twice, the later entry replaces the earlier one, as it does on
    // disk.
    if (e.kind == 2) {
      tree[path] = "<dir>";
    } else if (!e.data.empty()) {
      tree[path] = std::string(e.data.begin(), e.data.end());
    }
  }
  return tree;
}

std::map<std::string, std::string> Merged(
    std::vector<std::map<std::string, std::string>> trees) {
  // insert keeps the value already there, so for a path in two trees the earlier argument wins,
  // the reverse of what unpacking does. Use it for trees whose shared paths agree, such as common
  // directories.
  std::map<std::string, std::string> all;
  for (auto& t : trees) all.insert(t.begin(), t.end());
  return all;
}

// The tree under `dir` without its archives and log.
std::map<std::string, std::string> Unpacked(const fs::path& dir) {
  // FS.log is dropped at the top level only, archives at any depth. Whatever else a run leaves
  // behind, a temporary file for instance, stays in the map and makes the comparison fail.
  auto tree = ListTree(dir);
  std::erase_if(tree, [](const auto& item) {
    return item.first == "FS.log" || item.first.ends_with(".grf");
  });
  return tree;
}

// A small generated client, split over `names.size()` archives.
class GeneratedClient {
 public:
  // The seed is fixed, so each run gets the same 40 files of about 300 KiB together. The resize
  // gives each name a part, even an empty one, so that the loop can index parts_ by name. The
  // expected trees come from the very entries the archives are written from.
  explicit GeneratedClient(const std::vector<std::string>& names) {
    CorpusOptions options;
    options.seed = 7;
    options.file_count = 40;
    options.total_bytes = 300 << 10;
    options.large_files = 0;
    parts_ = SplitCorpus(GenerateClientCorpus(options), static_cast<int>(names.size()));
    parts_.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      WriteArchive(dir_.path() / names[i], parts_[i]);
      trees_[names[i]] = ExpectedTree(parts_[i]);
    }
  }

  const fs::path& path() const { return dir_.path(); }
  std::string text() const { return dir_.text(); }
  // A name that was not passed to the constructor gives an empty tree instead of an error, so a
  // misspelt name here would compare against nothing.
  const std::map<std::string, std::string>& tree(const std::string& archive) {
    return trees_[archive];
  }

 private:
  TempDir dir_;
  std::vector<std::vector<WriterEntry>> parts_;
  std::map<std::string, std::map<std::string, std::string>> trees_;
};

TEST(CliUnpackTest, DirectoryModeUnpacksInNumberOrderAcrossGaps) {
  // The names are given out of order and use the numbers 0, 3 and 10. The output shows what
  // decides: data.grf first, then the number, and within number 3 jdata before gdata. The gaps at
  // 1, 2 and 4 to 9 must not end the search.
  GeneratedClient client(
      {"gdata003.grf", "data.grf", "edata010.grf", "edata000.grf", "jdata003.grf"});
  Outcome o = RunCli({"unpack", client.text()});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            Lines({"data.grf : Done Unpacking", "edata000.grf : Done Unpacking",
                   "jdata003.grf : Done Unpacking", "gdata003.grf : Done Unpacking",
                   "edata010.grf : Done Unpacking", "Decoded all Files, have fun"}));
  EXPECT_EQ(o.err, "");  // no terminal, no progress line
  EXPECT_EQ(Unpacked(client.path()),
            Merged({client.tree("data.grf"), client.tree("edata000.grf"),
                    client.tree("jdata003.grf"), client.tree("gdata003.grf"),
                    client.tree("edata010.grf")}));
  // One log block per archive, in the same order.
  const std::string log = ReadBytes(client.path() / "FS.log");
  // Each search starts where the last header was found, so a block that stands too early in the
  // log is not found and the order is checked along with the presence.
  size_t at = 0;
  for (const char* name :
       {"data.grf", "edata000.grf", "jdata003.grf", "gdata003.grf", "edata010.grf"}) {
    const std::string header = client.text() + "\r\n" + name + "\r\n";
    at = log.find(header, at);
    ASSERT_NE(at, std::string::npos) << name;
  }
}

TEST(CliUnpackTest, ATerminalGetsAProgressLineThatIsClearedAtTheEnd) {
  GeneratedClient client({"data.grf"});
  // A carriage return goes to the first column and ESC [ K erases from there to the line's end.
  // Ending with that pair leaves an empty line for the shell, and the absence of a newline shows
  // that progress never scrolled the terminal.
  Outcome o = RunCliOnTerminal({"unpack", client.text()});
  EXPECT_EQ(o.exit_code, 0);
  // The first event point always draws; the line is redrawn in place and
  // wiped before the command ends.
  EXPECT_EQ(o.err.rfind("\r\033[Kdata.grf : Analyzing Structure", 0), 0u) << o.err;
  EXPECT_TRUE(o.err.ends_with("\r\033[K")) << o.err;
  EXPECT_EQ(o.err.find('\n'), std::string::npos) << o.err;
  EXPECT_EQ(o.out, Lines({"data.grf : Done Unpacking", "Decoded all Files, have fun"}));
  // The second run unpacks over the files of the first; with -q neither the terminal nor standard
  // output may receive a byte.
  Outcome quiet = RunCliOnTerminal({"unpack", "-q", client.text()});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

TEST(CliUnpackTest, ADumbTerminalGetsNoEscapeSequences) {
  GeneratedClient client({"data.grf"});
  // The order matters: unpack fills the client directory, and verify, coming last, needs those
  // files to exit with 0. test takes an archive, the other two the directory.
  for (const char* command : {"unpack", "test", "verify"}) {
    SCOPED_TRACE(command);
    std::string path = client.text();
    if (std::string(command) == "test") path += "data.grf";
    Outcome o = RunCliOnTerminal({command, path}, "dumb");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err.find('\033'), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\r'), std::string::npos) << o.err;
    // The same command on a terminal that can erase must draw its line. Without this check, a
    // command that shows no progress at all would pass the two checks above.
    Outcome drawn = RunCliOnTerminal({command, path}, "xterm");
    EXPECT_NE(drawn.err.find("\r\033[K"), std::string::npos) << drawn.err;
  }
}

// A terminal that does not tell its width still gets progress lines that
// fit 80 columns, as a longer one would wrap and could not be erased.
TEST(CliUnpackTest, ATerminalOfUnknownWidthGetsLinesThatFitEightyColumns) {
  // Directory and entry names are 150 and 120 characters long, so any line that showed one in full
  // would pass 80 columns. The sizes are kept moderate: 20 files of 20000 bytes each.
  TempDir dir;
  const fs::path deep = dir.path() / std::string(150, 'd');
  const std::string long_name(120, 'n');
  std::vector<WriterEntry> entries = {DirEntry(long_name)};
  for (int i = 0; i < 20; ++i) {
    entries.push_back(FileEntry(long_name + "\\" + long_name + std::to_string(i),
                                std::string(20000, static_cast<char>('a' + i))));
  }
  fs::create_directories(deep);
  WriteArchive(deep / "data.grf", entries);
  const std::string text = deep.string() + "/";
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / long_name);
  for (int i = 0; i < 20; ++i) {
    WriteBytes(tree / long_name / (long_name + std::to_string(i)),
               std::string(20000, 'x'));
  }
  // unpack comes before verify, which compares the files unpack has just written. pack has a
  // source tree of its own and writes its archive outside that tree.
  const std::vector<std::vector<std::string>> cases = {
      {"unpack", text},
      {"test", text + "data.grf"},
      {"verify", text},
      {"pack", tree.string(), (dir.path() / "new.grf").string()},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0]);
    Outcome o = RunCliOnTerminal(args, "xterm");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.err.find("\r\033[K"), std::string::npos) << o.err;
    std::string shown = o.err;
    // The erase sequence is three bytes that take up no column, so it is removed before lengths
    // are measured. The carriage returns stay, as they separate one drawing of the line from the
    // next.
    for (size_t at; (at = shown.find("\033[K")) != std::string::npos;) shown.erase(at, 3);
    size_t begin = 0;
    // Running one step past the end closes the last stretch, which has no separator behind it. A
    // stretch may have at most 79 characters, one less than the width, so the cursor does not
    // reach a second row. Names here are ASCII, so bytes and columns agree.
    for (size_t i = 0; i <= shown.size(); ++i) {
      if (i == shown.size() || shown[i] == '\r' || shown[i] == '\n') {
        EXPECT_LT(i - begin, 80u) << shown.substr(begin, i - begin);
        begin = i + 1;
      }
    }
  }
}

TEST(CliUnpackTest, AFailingArchiveStopsTheScan) {
  GeneratedClient client({"data.grf", "gdata001.grf"});
  // No entry makes the directory 'no\such', so creating the file fails. The archive sits between
  // data.grf and gdata001.grf in probe order: the first must be unpacked completely and the last
  // must not be mentioned at all.
  WriteArchive(client.path() / "edata000.grf", {FileEntry("no\\such\\dir.txt", "x")});
  Outcome o = RunCli({"unpack", client.text()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, Lines({"data.grf : Done Unpacking",
                          "edata000.grf : Error, Unpacking Aborted"}));
  EXPECT_NE(o.err.find("edata000.grf"), std::string::npos) << o.err;
  // Entry names reach the user in the system's own separators.
  EXPECT_NE(o.err.find("no/such/dir.txt"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("No such file or directory"), std::string::npos) << o.err;
  EXPECT_EQ(Unpacked(client.path()), client.tree("data.grf"));
}

TEST(CliUnpackTest, SingleFileModeUnpacksOnlyThatArchive) {
  GeneratedClient client({"data.grf", "edata000.grf"});
  // 'x' is accepted as a short form of unpack. Given an archive instead of a directory, the run
  // does not go on to the other archives, and the closing line names the archive.
  Outcome o = RunCli({"x", client.text() + "edata000.grf"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            Lines({"edata000.grf : Done Unpacking", "Decoded edata000.grf, have fun"}));
  EXPECT_EQ(Unpacked(client.path()), client.tree("edata000.grf"));
}

TEST(CliUnpackTest, DirectoryOptionWritesEverythingThere) {
  GeneratedClient client({"data.grf", "edata000.grf"});
  TempDir out;
  for (const auto& flag : {std::string("-C"), std::string("--directory")}) {
    SCOPED_TRACE(flag);
    // Both spellings of the option write to the same directory, so the result of the first is
    // cleared before the second. Neither call fails when there is nothing to remove, as on the
    // first pass.
    fs::remove_all(out.path() / "data");
    fs::remove(out.path() / "FS.log");
    Outcome o = RunCli({"unpack", flag, out.path().string(), client.text()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Unpacked(out.path()),
              Merged({client.tree("data.grf"), client.tree("edata000.grf")}));
    // The log's header names the directory written to, not the client directory the archives came
    // from.
    EXPECT_EQ(ReadBytes(out.path() / "FS.log").rfind(out.text() + "\r\ndata.grf\r\n", 0),
              0u);
    // The client directory must be left as it was: no unpacked file and no log beside the
    // archives.
    EXPECT_TRUE(Unpacked(client.path()).empty());
    EXPECT_FALSE(fs::exists(client.path() / "FS.log"));
  }
}

TEST(CliUnpackTest, VerboseListsEachFileAndQuietPrintsNothing) {
  GeneratedClient client({"data.grf"});
  Outcome verbose = RunCli({"unpack", "-v", client.text()});
  EXPECT_EQ(verbose.exit_code, 0);
  size_t files = 0;
  for (const auto& [path, content] : client.tree("data.grf")) {
    if (content == "<dir>") continue;
    ++files;
    EXPECT_NE(verbose.out.find(client.text() + path + "\n"), std::string::npos) << path;
  }
  // The two extra lines are 'Done Unpacking' and the closing 'Decoded' line. An exact count also
  // shows that directories are not listed and that no file is listed twice.
  EXPECT_EQ(static_cast<size_t>(std::count(verbose.out.begin(), verbose.out.end(), '\n')),
            files + 2);
  Outcome quiet = RunCli({"unpack", "-q", client.text()});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

// One archive for each kind of name that must never become a path.
struct HostileCase {
  std::string label;
  WriterEntry entry;
  std::string reason;
};

// googletest finds this overload by the argument's type and prints the label in its messages
// instead of the raw bytes of the structure. The other case types below do the same.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class CliHostileArchiveTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(CliHostileArchiveTest, IsRefusedBeforeAnythingIsWritten) {
  const HostileCase& c = GetParam();
  TempDir scratch;
  // The client lies two levels down, so a name such as '..\..\escape.txt' that was followed would
  // land in the scratch directory itself, where the listing at the end sees it.
  const fs::path client = scratch.path() / "deep" / "client";
  fs::create_directories(client);
  WriteArchive(client / "data.grf",
               {DirEntry("data"), FileEntry("data\\ok.txt", "ok"), c.entry});
  WriteArchive(client / "edata000.grf", {FileEntry("later.txt", "later")});

  Outcome o = RunCli({"unpack", client.string() + "/"});

  EXPECT_EQ(o.exit_code, 1);
  // One line of output: the run ends with the first archive, and edata000.grf is not started.
  EXPECT_EQ(o.out, "data.grf : Error, Unpacking Aborted\n");
  EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
  auto tree = ListTree(scratch.path());
  // The archives and the log are read back from disk, so for them the comparison checks that they
  // exist and that nothing stands beside them. What comes before the hostile entry is kept: the
  // directory 'data' in each case, and ok.txt, which precedes it in the table, when the hostile
  // entry is a file.
  std::map<std::string, std::string> expected = {
      {"deep", "<dir>"},
      {"deep/client", "<dir>"},
      {"deep/client/data.grf", ReadBytes(client / "data.grf")},
      {"deep/client/edata000.grf", ReadBytes(client / "edata000.grf")},
      {"deep/client/FS.log", ReadBytes(client / "FS.log")},
      {"deep/client/data", "<dir>"}};
  // A hostile directory stops the directory pass, before any file.
  if (c.entry.kind == 1) expected["deep/client/data/ok.txt"] = "ok";
  EXPECT_EQ(tree, expected);
}

// The names cover both separators, since a stored '/' separates just as '\' does, and a '..' that
// first goes down into 'data'. 'c:drive.txt' has a drive but no separator. The device forms begin
// with a separator and are therefore reported as rooted. Labels become part of the test names, so
// they must be unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CliHostileArchiveTest,
    ::testing::Values(
        HostileCase{"ParentFile", FileEntry("..\\..\\escape.txt", "x"), "'..' component"},
        HostileCase{"ParentInside", FileEntry("data\\..\\..\\escape.txt", "x"),
                    "'..' component"},
        HostileCase{"ParentSlash", FileEntry("data/../../escape.txt", "x"),
                    "'..' component"},
        HostileCase{"ParentDirectory", DirEntry("..\\..\\made"), "'..' component"},
        HostileCase{"Rooted", FileEntry("\\rooted.txt", "x"), "rooted"},
        HostileCase{"RootedSlash", FileEntry("/tmp/rooted.txt", "x"), "rooted"},
        HostileCase{"Drive", FileEntry("C:\\drive.txt", "x"), "drive prefix"},
        HostileCase{"DriveRelative", FileEntry("c:drive.txt", "x"), "drive prefix"},
        HostileCase{"DevicePath", FileEntry("\\\\?\\C:\\device.txt", "x"), "rooted"},
        HostileCase{"DeviceDot", DirEntry("\\\\.\\pipe"), "rooted"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.label; });

struct ExitCase {
  std::string label;
  std::vector<std::string> args;  // "<C>" is the client directory text
  int exit_code;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class CliExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CliExitCodeTest, TellsSuccessFailureAndBadUsageApart) {
  GeneratedClient client({"data.grf"});
  // An archive cut 20 bytes short. Its name does not end in .grf, so directory runs pass it over
  // and the cases that want it must name it.
  auto damaged = *BuildArchive({FileEntry("a.txt", "aaaa")});
  damaged.resize(damaged.size() - 20);
  WriteBytes(client.path() / "damaged.bin", damaged);
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    // One replacement per argument is enough, as no case uses the mark twice in one argument. The
    // client's text ends in a separator, so '<C>data.grf' becomes a complete path.
    const size_t at = a.find("<C>");
    if (at != std::string::npos) a.replace(at, 3, client.text());
  }
  Outcome o = RunCli(args);
  EXPECT_EQ(o.exit_code, GetParam().exit_code) << o.out << o.err;
}

// 0 is success, help and version included. 1 means that the work was started and an archive was
// missing or damaged. 2 means that the command line itself was refused: an unknown command, option
// or code page, a wrong number of operands, or a path of the wrong type, such as a file given as
// the output directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliExitCodeTest,
    ::testing::Values(
        ExitCase{"UnpackOk", {"unpack", "<C>"}, 0},
        ExitCase{"UnpackMissingArchive", {"unpack", "<C>nothere.grf"}, 1},
        ExitCase{"UnpackDamaged", {"unpack", "<C>damaged.bin"}, 1},
        ExitCase{"NoCommand", {}, 2}, ExitCase{"UnknownCommand", {"explode"}, 2},
        ExitCase{"UnknownOption", {"unpack", "--frobnicate", "<C>"}, 2},
        ExitCase{"MissingPath", {"unpack"}, 2},
        ExitCase{"ExtraArgument", {"pack", "<C>", "<C>x.grf", "<C>"}, 2},
        ExitCase{
            "MissingOutputDirectoryIsMade", {"unpack", "-C", "<C>no/such", "<C>"}, 0},
        ExitCase{"OutputDirectoryThatIsAFile", {"unpack", "-C", "<C>data.grf", "<C>"}, 2},
        ExitCase{"UnknownCodePage", {"unpack", "--codepage", "NO-SUCH-CP", "<C>"}, 2},
        ExitCase{"Help", {"--help"}, 0}, ExitCase{"CommandHelp", {"unpack", "--help"}, 0},
        ExitCase{"Version", {"--version"}, 0},
        ExitCase{"ListOk", {"l", "<C>data.grf"}, 0},
        ExitCase{"ListDamaged", {"list", "<C>damaged.bin"}, 1},
        ExitCase{"TestOk", {"t", "<C>data.grf"}, 0},
        ExitCase{"TestDamaged", {"test", "<C>data.grf", "<C>damaged.bin"}, 1},
        ExitCase{"PackNotADirectory", {"pack", "<C>data.grf", "<C>x.grf"}, 2}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.label; });

TEST(CliTest, TestCommandNamesEachBadEntry) {
  TempDir dir;
  WriterEntry cut = FileEntry("cut.bin", "");
  cut.data = {0x00, 'a', 'b'};  // literals for 3 bytes of the 100 promised
  cut.compressed = true;
  cut.size = 100;
  // Entries are counted from 0, so the cut one is entry 1 and the refused name entry 2. Both must
  // be reported, which shows that the check goes on after the first fault. The name appears with
  // the host's '/'.
  WriteArchive(dir.path() / "a.grf",
               {FileEntry("good.txt", "good"), cut, FileEntry("..\\up.txt", "up")});
  Outcome o = RunCli({"test", (dir.path() / "a.grf").string()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("entry 1 'cut.bin'"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("entry 2 '../up.txt'"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("good.txt"), std::string::npos) << o.err;
  EXPECT_TRUE(Unpacked(dir.path()).empty());  // nothing written
}

// Names only Windows refuses, in a client's later archive (whose checks
// are made while the archive before is decoded): test accepts them here,
// as unpack does.
TEST(CliTest, TestAcceptsTheNamesThisSystemUnpacks) {
  TempDir dir;
  const fs::path client = dir.path() / "client";
  fs::create_directories(client);
  WriteArchive(client / "data.grf", {DirEntry("d"), FileEntry("d\\a.txt", "a")});
  WriteArchive(client / "edata000.grf", {DirEntry("e"), FileEntry("e\\a:b.txt", "colon"),
                                         FileEntry("e\\con.txt", "a device on Windows")});
  // With one job the archives are taken in turn; with eight, the later archive's names may be
  // checked while the earlier one is still decoding. Both must accept them without a word on
  // stderr.
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    Outcome tested = RunCli({"test", "--jobs", jobs, client.string() + "/"});
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
    EXPECT_EQ(tested.err, "");
  }
  // Unpacking is the proof of what test claimed: both files really appear under the names Windows
  // would refuse.
  Outcome unpacked = RunCli({"unpack", "-q", client.string() + "/"});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_TRUE(fs::exists(client / "e" / "a:b.txt"));
  EXPECT_TRUE(fs::exists(client / "e" / "con.txt"));
}

TEST(CliThreadsTest, TestAndVerifySayOnEightThreadsWhatTheySayOnOne) {
  TempDir dir;
  const fs::path client = dir.path() / "client";
  fs::create_directories(client);
  WriterEntry cut = FileEntry("d\\cut.bin", "");
  cut.data = {0x00, 'a', 'b'};  // literals for 3 bytes of the 100 promised
  cut.compressed = true;
  cut.size = 100;
  std::vector<WriterEntry> first = {DirEntry("d")}, second = {DirEntry("e")};
  for (int i = 0; i < 300; ++i) {
    // Each content begins with its number and so is never empty. Lengths vary from a few bytes to
    // about 5000, which makes the threads finish in a different order than they started.
    const std::string content =
        std::to_string(i) + std::string(i * 37 % 5000, 'a' + i % 26);
    first.push_back(FileEntry("d\\" + std::to_string(i) + ".txt", content));
    second.push_back(FileEntry("e\\" + std::to_string(i) + ".txt", content + "e"));
  }
  // The faults are spread over the table, at 40, 90 and 150: data that ends too early, a name with
  // '..', and a file whose directory nothing makes. Threads can therefore reach a later fault
  // before an earlier one.
  first.insert(first.begin() + 40, cut);
  first.insert(first.begin() + 90, FileEntry("..\\up.txt", "up"));
  first.insert(first.begin() + 150, FileEntry("nowhere\\x.txt", "x"));
  first.push_back(FileEntry("d\\\xB0\xA1.txt", "a stored name in the code page"));
  // Two stored names that become one ("%80" stands for the byte that does
  // not convert): a warning for the second archive alone, and a failure.
  second.push_back(FileEntry("e\\x\x80.txt", "one"));
  second.push_back(FileEntry("e\\x%80.txt", "other"));
  second.push_back(FileEntry("d\\later.txt", "in the first archive's directory"));
  WriteArchive(client / "data.grf", first);
  WriteArchive(client / "edata000.grf", second);
  {
    std::ofstream damaged(client / "damaged.grf", std::ios::binary);
    damaged << "not an archive";
  }
  const fs::path tree = dir.path() / "tree";
  // Unpacking data.grf is meant to fail on those faults. Files 7 to 10, altered below, come before
  // index 40 in the table, ahead of the first fault. For 10.txt the archive holds '10' and 370
  // times 'k', so a text with 370 times 'j' has the same size and first differs at byte 3.
  ASSERT_EQ(RunCli({"unpack", "-q", "-C", tree.string(), (client / "data.grf").string()})
                .exit_code,
            1);
  // Missing, different and replaced files for verify to find.
  fs::remove(tree / "d" / "7.txt");
  { std::ofstream(tree / "d" / "8.txt", std::ios::binary) << "8 but not the same"; }
  {
    // Its size, other bytes.
    std::ofstream(tree / "d" / "10.txt", std::ios::binary)
        << "10" << std::string(370, 'j');
  }
  fs::remove(tree / "d" / "9.txt");
  // A directory now stands where the archive has a file, which is neither a missing file nor one
  // with other content.
  fs::create_directory(tree / "d" / "9.txt");

  const std::string data = (client / "data.grf").string();
  const std::string edata = (client / "edata000.grf").string();
  const std::string missing = (client / "missing.grf").string();
  const std::string damaged = (client / "damaged.grf").string();
  // The list mixes several archives, among them a missing and an unreadable one, with whole
  // directories and with the verbose, quiet and JSON forms. The byte limit makes a run stop
  // partway, and it has to stop at the same place with any number of threads.
  const std::vector<std::vector<std::string>> commands = {
      {"test", data, missing, damaged, edata},
      {"test", "-v", data, edata},
      {"test", "-q", data, damaged, edata},
      {"test", "--max-bytes", "200000", data, edata},
      {"test", client.string() + "/"},
      {"verify", "-C", tree.string(), client.string() + "/"},
      {"verify", "--json", "-C", tree.string(), client.string() + "/"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::string shown;
    for (const std::string& arg : command) shown += arg + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> one = command;
    // The option goes right behind the command name in both lists, so the runs being compared
    // differ in nothing but the number.
    one.insert(one.begin() + 1, {"--jobs", "1"});
    const Outcome on_one = RunCli(one);
    ASSERT_NE(on_one.exit_code, 0);  // every command meets a fault
    // Silence on both streams would make the comparisons below meaningless.
    ASSERT_FALSE(on_one.out.empty() && on_one.err.empty());
    for (const char* jobs : {"2", "8"}) {
      std::vector<std::string> many = command;
      many.insert(many.begin() + 1, {"--jobs", jobs});
      const Outcome on_many = RunCli(many);
      EXPECT_EQ(on_many.exit_code, on_one.exit_code) << jobs;
      EXPECT_EQ(on_many.out, on_one.out) << jobs;
      EXPECT_EQ(on_many.err, on_one.err) << jobs;
    }
  }
}

TEST(CliTest, PackListAndUnpackRoundTrip) {
  TempDir source;
  const std::string hangul_utf8 = "\xED\x95\x9C\xEA\xB8\x80";  // CP949 C7 D1 B1 DB
  fs::create_directories(source.path() / "data" / "sub");
  fs::create_directories(source.path() / hangul_utf8);
  // Four files and three directories. Their sizes, 5, 5000, 6 and 3 bytes, add up to the 5014 that
  // the totals line must show.
  WriteBytes(source.path() / "data" / "a.txt", "alpha");
  WriteBytes(source.path() / "data" / "sub" / "b.bin", std::string(5000, 'b'));
  WriteBytes(source.path() / hangul_utf8 / (hangul_utf8 + ".txt"), "korean");
  WriteBytes(source.path() / "top.txt", "top");
  TempDir client;
  const std::string archive = (client.path() / "data.grf").string();

  Outcome packed = RunCli({"pack", source.path().string(), archive});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;

  Outcome listed = RunCli({"list", "--json", archive});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto json = nlohmann::json::parse(listed.out);
  std::vector<std::string> names;
  for (const auto& e : json) {
    names.push_back(e["name"]);
    for (const char* field : {"archive", "kind", "kind_value", "offset",
                              "compressed_size", "size", "name_length"}) {
      EXPECT_TRUE(e.contains(field)) << field;
    }
    EXPECT_EQ(e["archive"], archive);
    // The readable kind and the stored number must agree for each entry: 2 is a directory and all
    // others are files.
    EXPECT_EQ(e["kind"], e["kind_value"] == 2 ? "directory" : "file");
  }
  // Name order, each directory before what it holds; stored in CP949.
  const std::vector<std::string> expected_names = {
      "data",
      "data/a.txt",
      "data/sub",
      "data/sub/b.bin",
      "top.txt",
      hangul_utf8,
      hangul_utf8 + "/" + hangul_utf8 + ".txt"};
  // The comparison covers the order as well as the names. The Korean directory comes last, because
  // its bytes sort after those of ASCII letters, although it was created before top.txt.
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(json[6]["name_length"], 13);  // 4 + 1 + 4 + 4 bytes in CP949
  EXPECT_EQ(json[3]["size"], 5000);

  Outcome table = RunCli({"list", archive});
  EXPECT_NE(table.out.find("directory"), std::string::npos);
  EXPECT_NE(table.out.find("5000"), std::string::npos);
  // A header, the seven entries, the totals.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 9);
  EXPECT_NE(table.out.find("\n4 files, 3 directories, 5014 bytes, "), std::string::npos)
      << table.out;

  // Without -C the files land beside the archive. client was empty apart from the archive, so with
  // archive and log filtered out the tree must equal the source, empty or not in any directory.
  Outcome unpacked = RunCli({"unpack", archive});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(Unpacked(client.path()), ListTree(source.path()));
}

// A small client whose every output line is known, and files around it.
//   <T>c/          data.grf, edata000.grf
//   <T>empty/      a directory without archives
//   <T>junk.bin    not an archive
//   <T>esc.grf     names holding escape sequences and control characters
//   <T>bad.grf     a name unpack refuses
//   <T>out/        an empty directory to unpack into
class KnownFiles {
 public:
  KnownFiles() {
    fs::create_directories(dir_.path() / "c");
    fs::create_directories(dir_.path() / "empty");
    fs::create_directories(dir_.path() / "out");
    // Seven entries: two directories and five files of 5, 2, 3, 1 and 0 bytes. The output cases
    // below quote these numbers, for example '11 bytes' and '4 of 4 decoded', where the empty file
    // has nothing to decode. A change to an entry here means changing those texts too.
    WriteArchive(dir_.path() / "c" / "data.grf",
                 {DirEntry("data"), FileEntry("data\\a.txt", "alpha"),
                  FileEntry("data\\b.gat", "bb"), DirEntry("data\\sub"),
                  FileEntry("data\\sub\\c.gat", "ccc"), FileEntry("data\\Thumbs.db", "t"),
                  FileEntry("empty.txt", "")});
    WriteArchive(dir_.path() / "c" / "edata000.grf", {FileEntry("top.txt", "top")});
    WriteBytes(dir_.path() / "junk.bin", std::string(64, 'j'));
    WriteArchive(dir_.path() / "esc.grf",
                 {FileEntry("e\033]0;owned\a.txt", "x"), FileEntry("cr\rline", "y")});
    WriteArchive(dir_.path() / "bad.grf",
                 {FileEntry("ok.txt", "ok"), FileEntry("..\\up.txt", "up")});
  }

  // `arg` with every "<T>" replaced by the directory's text.
  std::string Expand(std::string arg) const {
    // Each search starts again at the beginning, so the loop ends because the directory's own text
    // does not contain '<T>'. That text ends in a separator, which is why the cases write '<T>c/'
    // with nothing in between.
    for (size_t at; (at = arg.find("<T>")) != std::string::npos;) {
      arg.replace(at, 3, dir_.text());
    }
    return arg;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct OutputCase {
  std::string label;
  std::vector<std::string> args;  // "<T>" is the KnownFiles directory
  int exit_code;
  std::string out;         // the whole of stdout, unless `out_part`
  bool out_part = false;   // `out` need only appear in stdout
  std::string err_part;    // must appear in stderr; empty: stderr is empty
  std::string not_in_out;  // must not appear in stdout
};

// The defaults let a case that expects exact output and an empty stderr stop after four arguments.
// A case with text for stderr has to pass out_part as well, since it comes first; hence the many
// 'false' arguments below.
OutputCase MakeCase(std::string label, std::vector<std::string> args, int exit_code,
                    std::string out, bool out_part = false, std::string err_part = "",
                    std::string not_in_out = "") {
  return OutputCase{std::move(label),     std::move(args), exit_code,
                    std::move(out),       out_part,        std::move(err_part),
                    std::move(not_in_out)};
}

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

class CliOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CliOutputTest, SaysWhatHappened) {
  const OutputCase& c = GetParam();
  // Each case gets fresh files, so a case that unpacks cannot affect what another one finds.
  KnownFiles files;
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(files.Expand(a));
  Outcome o = RunCli(args);
  EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
  if (c.out_part) {
    EXPECT_NE(o.out.find(files.Expand(c.out)), std::string::npos) << o.out;
  } else {
    EXPECT_EQ(o.out, files.Expand(c.out));
  }
  // An empty err_part is a strict demand, not a missing one: an unexpected warning fails the case.
  if (c.err_part.empty()) {
    EXPECT_EQ(o.err, "");
  } else {
    EXPECT_NE(o.err.find(files.Expand(c.err_part)), std::string::npos) << o.err;
  }
  // The forbidden text is looked for in stderr as well, despite the field's name. For the escape
  // cases this means that a raw control character may reach neither stream.
  if (!c.not_in_out.empty()) {
    EXPECT_EQ(o.out.find(c.not_in_out), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(c.not_in_out), std::string::npos) << o.err;
  }
}

// Some numbers follow from KnownFiles. top.txt's 3 bytes take 4 stored, and 4/3 gives the 133.3%.
// With a limit of 6 bytes, a.txt's 5 still fit, but b.gat's 2 would make 7, so the run stops
// before it. The pack case excludes the archives, 'c' and 'out', leaving the directory 'empty' and
// the 64 bytes of junk.bin. cat writes the entries it finds and still exits with 1 for the one it
// does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliOutputTest,
    ::testing::Values(
        MakeCase("NoArchivesInDirectory", {"unpack", "<T>empty/"}, 1, "", false,
                 "quarlex-cli: no data.grf or numbered archives in <T>empty/\n"),
        MakeCase("NoSuchDirectory", {"unpack", "<T>nothere/"}, 1, "", false,
                 "directory <T>nothere/ does not exist"),
        MakeCase("DirectoryWithoutSeparator", {"unpack", "-C", "<T>out", "<T>c"}, 0,
                 "data.grf : Done Unpacking\nedata000.grf : Done Unpacking\n"
                 "Decoded all Files, have fun\n"),
        MakeCase("NotAnArchive", {"unpack", "<T>junk.bin"}, 1,
                 "junk.bin : Error, Unpacking Aborted\n", false,
                 "'<T>junk.bin': not an archive, or truncated: "),
        MakeCase("ListNotAnArchive", {"list", "<T>junk.bin"}, 1, "", false,
                 "not an archive, or truncated: "),
        MakeCase("TestSaysWhatItProves", {"test", "<T>c/data.grf"}, 0,
                 "<T>c/data.grf: ok, decodes cleanly; the format stores no checksums\n"
                 "  7 entries: 5 files (1 empty), 2 directories; 11 bytes in the "
                 "files, 4 of 4 decoded\n"),
        MakeCase("TestVerboseListsEachEntry", {"test", "-v", "<T>c/data.grf"}, 0,
                 "ok   data\nok   data/a.txt\nok   data/b.gat\nok   data/sub\n"
                 "ok   data/sub/c.gat\nok   data/Thumbs.db\n",
                 true),
        MakeCase("TestReportsNamesUnpackRefuses", {"test", "<T>bad.grf"}, 1,
                 "<T>bad.grf: BAD, 1 entry would fail to unpack\n", true,
                 "entry 1 '../up.txt': check entry name '../up.txt': the name "
                 "has a '..' component"),
        MakeCase("TestBoundOnDecodedBytes", {"test", "--max-bytes", "6", "<T>c/data.grf"},
                 1, "<T>c/data.grf: not checked to the end\n", true,
                 "stopped before decoding more than 6 bytes"),
        MakeCase("UnknownCommandIsNamed", {"unpak", "<T>c/"}, 2, "", false,
                 "quarlex-cli: unknown command 'unpak'; did you mean 'unpack'?"),
        MakeCase("UnknownCommandFarFromAny", {"explode"}, 2, "", false,
                 "quarlex-cli: unknown command 'explode' (quarlex-cli --help"),
        MakeCase("ShortVersion", {"-V"}, 0, "quarlex-cli ", true),
        MakeCase("ListHeaderAndTotals", {"list", "<T>c/edata000.grf"}, 0,
                 "kind  size  compressed  name\n"
                 "file     3           4  top.txt\n"
                 "1 file, 0 directories, 3 bytes, 4 compressed (133.3%)\n"),
        MakeCase("ListSeveralArchives",
                 {"list", "<T>c/edata000.grf", "<T>c/edata000.grf"}, 0,
                 "<T>c/edata000.grf:\nkind  size  compressed  name\n"
                 "file     3           4  top.txt\n"
                 "1 file, 0 directories, 3 bytes, 4 compressed (133.3%)\n\n"
                 "<T>c/edata000.grf:\nkind  size  compressed  name\n"
                 "file     3           4  top.txt\n"
                 "1 file, 0 directories, 3 bytes, 4 compressed (133.3%)\n"),
        MakeCase("ListEscapesControlCharacters", {"list", "<T>esc.grf"}, 0,
                 "e\\033]0;owned\\a.txt\n", true, "", "\033"),
        MakeCase("ListEscapesCarriageReturns", {"list", "<T>esc.grf"}, 0, "cr\\rline\n",
                 true, "", "\r"),
        MakeCase("VerboseUnpackEscapes", {"unpack", "-v", "-C", "<T>out", "<T>esc.grf"},
                 0, "<T>out/e\\033]0;owned\\a.txt\n", true, "", "\033"),
        MakeCase("ErrorsEscape", {"unpack", "-C", "<T>out/", "<T>nothere\033[2J.grf"}, 1,
                 "nothere\\033[2J.grf : Error, Unpacking Aborted\n", false,
                 "nothere\\033[2J.grf", "\033"),
        MakeCase("PatternsPickFiles",
                 {"unpack", "-C", "<T>out", "<T>c/data.grf", "data/*.gat", "--exclude",
                  "sub"},
                 0,
                 "data.grf : Done Unpacking\nDecoded data.grf, have fun\n"
                 "1 file matched\n"),
        MakeCase("APatternThatMatchesNothingFails",
                 {"unpack", "-C", "<T>out", "<T>c/data.grf", "*.spr", "data/a.txt"}, 1,
                 "data.grf : Done Unpacking\n1 file matched\n", false,
                 "quarlex-cli: '*.spr' matched no file in the archives"),
        MakeCase("SeveralArchivesToUnpack",
                 {"unpack", "-C", "<T>out", "<T>c/edata000.grf", "<T>c/data.grf"}, 0,
                 "edata000.grf : Done Unpacking\nDecoded edata000.grf, have fun\n"
                 "data.grf : Done Unpacking\nDecoded data.grf, have fun\n"),
        MakeCase("CatWritesDecodedBytes",
                 {"cat", "<T>c/data.grf", "data/a.txt", "data\\sub\\c.gat", "top.txt"}, 1,
                 "alphaccc", false,
                 "quarlex-cli: <T>c/data.grf: no file entry 'top.txt'"),
        MakeCase("CatPatternInTableOrder", {"cat", "<T>c/data.grf", "*.gat"}, 0, "bbccc"),
        MakeCase("CatOfADirectorySaysSo", {"cat", "<T>c/data.grf", "data/sub"}, 1, "",
                 false,
                 "quarlex-cli: <T>c/data.grf: 'data/sub' is a directory entry, "
                 "not a file\n"),
        MakeCase("APatternEndingInASeparatorIsADirectory",
                 {"unpack", "-C", "<T>out", "<T>c/data.grf", "data/sub/"}, 0,
                 "data.grf : Done Unpacking\nDecoded data.grf, have fun\n"
                 "1 file matched\n"),
        MakeCase("UsageErrorsSpeakAsTheProgram", {"cat", "<T>c/data.grf"}, 2, "", false,
                 "quarlex-cli: NAME is required ('quarlex-cli cat --help' lists the "
                 "options)\n"),
        MakeCase("VerifyOfAnArchiveSaysItIsNoDirectory", {"verify", "<T>c/data.grf"}, 1,
                 "", false,
                 "quarlex-cli: '<T>c/data.grf' is not a directory: verify "
                 "compares a client directory"),
        MakeCase("AMistypedArchiveIsToldApartFromAPattern",
                 {"unpack", "-C", "<T>out", "<T>c/edata000.grf", "<T>c/edata001.grf"}, 1,
                 "edata000.grf : Done Unpacking\n"
                 "0 files matched\n",
                 false,
                 "matched no file in the archives (and no archive of that name "
                 "exists)\n"),
        MakeCase("PackCountsInWords",
                 {"pack", "--exclude", "*.grf", "--exclude", "/c", "--exclude", "/out",
                  "<T>", "<T>out/one.grf"},
                 0, ": 2 entries (1 file, 1 directory), 64 bytes in", true)),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.label; });

// A stored '/' after a lead byte of a double-byte code page becomes, as
// '\\', the second byte of a character: the names land where the game looks
// them up, and list, test and unpack say so as for every other merge.
TEST(CliNameWarningTest, AStoredSlashJoinedToACharacterIsWarnedAbout) {
  TempDir dir;
  // The first two names both convert to the same text, since '/' is turned into the backslash that
  // completes the character: two entries, one file. The first and third hold a joined '/', which
  // gives the two names the summary counts. The last two are the counterexample, where the lead
  // byte already has its second byte.
  WriteArchive(dir.path() / "data.grf",
               {FileEntry("b\x81/.txt", "first"), FileEntry("b\x81\\.txt", "second"),
                FileEntry("d\x81/f.txt", "third"), DirEntry("e\x81\x81"),
                FileEntry("e\x81\x81/g.txt", "x")});
  const std::string archive = (dir.path() / "data.grf").string();
  fs::create_directory(dir.path() / "out");
  const std::string dash = "\xE2\x80\x95";  // U+2015, what CP932 makes of 0x81 0x5C
  const std::vector<std::vector<std::string>> commands = {
      {"list", "--codepage", "CP932", archive},
      {"test", "--codepage", "CP932", archive},
      {"unpack", "--codepage", "CP932", "-C", (dir.path() / "out").string(), archive},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    Outcome o = RunCli(args);
    // Each text is expected from all three commands, so a warning given by list but not by unpack
    // fails here.
    for (const std::string& part :
         {"entry 'b\\201/.txt': its '/' is the second byte of a "
          "character in code page CP932, so it separates no directory: it becomes 'b" +
              dash + ".txt'",
          "entry 'd\\201/f.txt': its '/' is the second byte of a "
          "character in code page CP932, so it separates no directory: it becomes 'd" +
              dash + "f.txt'",
          // Shown with the host's separators, the two stored spellings read alike.
          "entries 'b\\201/.txt', 'b\\201/.txt' all become 'b" + dash +
              ".txt', one file: the last one listed wins",
          std::string("2 entries merged into 1 file, 2 names with a '/' joined to a "
                      "character")}) {
      EXPECT_NE(o.err.find(part), std::string::npos) << part << "\n" << o.err;
    }
    // 0x81 0x81 is one character: the '/' after it still separates.
    EXPECT_EQ(o.err.find("'e\\201\\201/g.txt'"), std::string::npos) << o.err;
  }
  // Where the files land is what the conversion says: the later entry wins.
  EXPECT_EQ(ReadBytes(dir.path() / "out" / ("b" + dash + ".txt")), "second");
  EXPECT_EQ(ReadBytes(dir.path() / "out" / ("d" + dash + "f.txt")), "third");
}

// Every entry of an archive pointing at one entry's data: a small archive
// that decodes to many times its size. Shared data stays readable, and
// test and list say how much is shared.
TEST(CliSharedDataTest, TestAndListReportSharedDataAndTotals) {
  TempDir dir;
  std::vector<WriterEntry> entries;
  for (int i = 0; i < 64; ++i) {
    // All contents are alike, so pointing every entry at the first one's data changes no decoded
    // byte and no size.
    entries.push_back(FileEntry("f" + std::to_string(i), std::string(64 << 10, 'z')));
  }
  std::vector<uint8_t> image = *BuildArchive(entries);
  size_t record = static_cast<size_t>(testkit::TableOffsetOf(image));
  const size_t first = record;
  for (int i = 0; i < 64; ++i) {
    if (i > 0) {
      // Copies the three 32-bit fields at offsets 2, 6 and 10 from the first record. Nothing else
      // in the record changes, so each entry keeps its own name.
      for (size_t field = 2; field < 14; field += 4) {
        testkit::StoreInt32At(image, record + field,
                              testkit::LoadInt32At(image, first + field));
      }
    }
    // A record takes 15 bytes plus the count in its first byte, so the step varies: 'f9' needs 17
    // and 'f10' needs 18. Reading the length from the record keeps the walk on record boundaries.
    record += 15 + image[record];
  }
  const fs::path archive = dir.path() / "shared.grf";
  WriteBytes(archive, image);

  // 64 entries of 65536 bytes make the 4194304 bytes expected, which list -h shows as 4.0M. The
  // count of sharing entries is 64, so the one whose data the others use is included.
  Outcome tested = RunCli({"test", archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_NE(tested.out.find("4194304 bytes in the files, 64 of 64 decoded; 64 "
                            "entries share stored data"),
            std::string::npos)
      << tested.out;
  Outcome listed = RunCli({"list", "-h", archive.string()});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("64 files, 0 directories, 4.0M bytes"), std::string::npos)
      << listed.out;
  EXPECT_TRUE(listed.out.ends_with(", 64 entries sharing stored data\n")) << listed.out;
  Outcome unpacked = RunCli({"unpack", "-q", archive.string()});
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(ReadBytes(dir.path() / "f63"), std::string(64 << 10, 'z'));
}

TEST(CliPatternTest, OnlyPickedFilesAreWrittenAndTheLogHoldsTheWholeTable) {
  KnownFiles files;
  Outcome o =
      RunCli({"unpack", "-C", files.Expand("<T>out"), files.Expand("<T>c/data.grf"),
              "data/*", "--exclude", "*.db", "--exclude", "data/sub"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("2 files matched\n")) << o.out;
  auto tree = Unpacked(files.path() / "out");
  // Which directories a filtered run creates is not the point here, so they are dropped and files
  // alone are compared.
  std::erase_if(tree, [](const auto& item) { return item.second == "<dir>"; });
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"data/a.txt", "alpha"},
                                                      {"data/b.gat", "bb"}}));
  const std::string log = ReadBytes(files.path() / "out" / "FS.log");
  // These entries were excluded or not matched, a.txt apart, and still have their line in the log,
  // with the stored backslashes.
  for (const char* line : {"F data\\a.txt\r\n", "F data\\sub\\c.gat\r\n",
                           "F data\\Thumbs.db\r\n", "F empty.txt\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The closing line ("Decoded ..., have fun") tells success: a pattern
// that matches nothing fails the command, and then no such line is
// printed.
TEST(CliPatternTest, APatternThatMatchesNothingPrintsNoSuccessLine) {
  KnownFiles files;
  const struct {
    std::vector<std::string> args;
    int exit_code;
    bool success_line;
  } cases[] = {
      {{"unpack", "-C", "<T>out", "<T>c/data.grf", "data/*.gat"}, 0, true},
      {{"unpack", "-C", "<T>out", "<T>c/data.grf", "nothing/*"}, 1, false},
      {{"unpack", "-C", "<T>out", "<T>c/data.grf", "data/*.gat", "nothing"}, 1, false},
      {{"unpack", "-C", "<T>out", "<T>c/", "nothing"}, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(files.Expand(a));
    SCOPED_TRACE(args.back());
    Outcome o = RunCli(args);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    // Compares presence with expectation in both directions, so a missing success line fails as
    // surely as one too many.
    EXPECT_EQ(o.out.find("have fun") != std::string::npos, c.success_line) << o.out;
  }
}

// --no-log writes the files and no FS.log block: an FS.log there stays
// as it was, and none is made where there was none.
TEST(CliUnpackTest, NoLogWritesNoLogBlock) {
  KnownFiles files;
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an FS.log there" : "no FS.log");
    // Each pass has its own directory, so files left by the first cannot decide the outcome of the
    // second.
    const fs::path out = files.path() / (existing ? "out2" : "out1");
    fs::create_directories(out);
    if (existing) WriteBytes(out / "FS.log", "earlier\r\n");
    Outcome o =
        RunCli({"unpack", "--no-log", "-C", out.string(), files.Expand("<T>c/data.grf")});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // The unpacking itself must have taken place; otherwise an untouched log would prove nothing.
    EXPECT_EQ(ReadBytes(out / "data" / "a.txt"), "alpha");
    if (existing) {
      EXPECT_EQ(ReadBytes(out / "FS.log"), "earlier\r\n");
    } else {
      EXPECT_FALSE(fs::exists(out / "FS.log"));
    }
  }
}

// A stored name in an error is escaped once, in one style (tar's octal,
// as every other text for the terminal): its separators become the host's,
// the escape's own '\\' stays.
TEST(CliEscapeTest, StoredNamesInErrorsAreEscapedOnceInOctal) {
  TempDir dir;
  // The byte 0x80 does not convert in the default code page and becomes '%80', the same text the
  // second name holds literally. The two entries therefore meet in one path and unpack refuses the
  // archive, which puts both stored names into one message.
  WriteArchive(dir.path() / "m.grf",
               {FileEntry("d\\b\\\x80.txt", "a"), FileEntry("d\\b\\%80.txt", "b")});
  Outcome o = RunCli({"unpack", (dir.path() / "m.grf").string()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(
      o.err.find("entries 0 'd/b/\\200.txt' and 1 'd/b/%80.txt' are distinct names"),
      std::string::npos)
      << o.err;
  // 'x80' would be the hexadecimal spelling of the same byte. Its absence shows that no second
  // escaping style was applied before or after the octal one.
  EXPECT_EQ(o.err.find("x80"), std::string::npos) << o.err;
  // The name warnings of list name the entries the same way.
  Outcome listed = RunCli({"list", (dir.path() / "m.grf").string()});
  EXPECT_NE(listed.err.find("entries 'd/b/\\200.txt', 'd/b/%80.txt' all become"),
            std::string::npos)
      << listed.err;
  EXPECT_EQ(listed.err.find("x80"), std::string::npos) << listed.err;
}

// Mistakes get texts that say what is wrong and what was meant.
TEST(CliMistakeTest, SaysWhatIsWrongAndWhatWasMeant) {
  KnownFiles files;
  fs::create_directories(files.path() / "cased");
  // Both archives exist, but in letter cases that are not looked for. The message names the first
  // and counts the other, hence 'Data.grf' and 1 more.
  WriteArchive(files.path() / "cased" / "Data.grf", {FileEntry("a.txt", "a")});
  WriteArchive(files.path() / "cased" / "EDATA000.GRF", {FileEntry("b.txt", "b")});
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // a part of stderr
  } cases[] = {
      {{"unpack", "<T>nothere/"},
       1,
       "quarlex-cli: directory <T>nothere/ does not exist\n"},
      {{"verify", "<T>nothere/"},
       1,
       "quarlex-cli: directory <T>nothere/ does not exist\n"},
      {{"unpack", "<T>cased/"},
       1,
       "no data.grf or numbered archives in <T>cased/ (it holds 'Data.grf' and 1 more "
       "in other letter cases; names here are told apart by case, and unpack looks "
       "for 'data.grf': rename the archives in lower case)"},
      {{"verify", "<T>cased/"}, 1, "(it holds 'Data.grf' and 1 more"},
      {{"unpack", "-j", "abc", "<T>c/"},
       2,
       "quarlex-cli: --jobs takes a whole number from 1 to 256, not 'abc'"},
      {{"unpack", "--skip-identcal", "<T>c/"},
       2,
       "quarlex-cli: unknown option '--skip-identcal' for unpack; did you mean "
       "'--skip-identical'?"},
      {{"list", "--jsn", "<T>c/data.grf"},
       2,
       "unknown option '--jsn' for list; did you mean '--json'?"},
      {{"unpack", "-v", "-q", "<T>c/"}, 2, "--verbose excludes --quiet"},
      {{"pack", "-q", "-v", "<T>c", "<T>x.grf"}, 2, "--verbose excludes --quiet"},
      {{"pack", "<T>c", "<T>x.grf", "<T>c"}, 2, "unexpected argument '<T>c' for pack"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(files.Expand(a));
    // Every case has at least two arguments, so the second can be used here.
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome o = RunCli(args);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_NE(o.err.find(files.Expand(c.err)), std::string::npos) << o.err;
  }
}

// "--" ends the options anywhere, operands before it or not: what follows
// is an operand, even when it begins with '-'.
TEST(CliMistakeTest, DoubleDashEndsTheOptionsAfterOperandsToo) {
  KnownFiles files;
  // Without the double dash '-v.txt' would be read as an option that starts with -v, and the file
  // could not be named.
  WriteArchive(files.path() / "dash.grf",
               {FileEntry("-v.txt", "dash"), FileEntry("a.txt", "a")});
  const std::string archive = files.Expand("<T>dash.grf");
  Outcome unpacked =
      RunCli({"unpack", "-C", files.Expand("<T>out"), archive, "--", "-v.txt"});
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_TRUE(unpacked.out.ends_with("1 file matched\n")) << unpacked.out;
  EXPECT_EQ(ReadBytes(files.path() / "out" / "-v.txt"), "dash");
  Outcome cat = RunCli({"cat", archive, "a.txt", "--", "-v.txt"});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  // The contents come in the order of the arguments, 'a' and then 'dash', although the table has
  // the two entries the other way round.
  EXPECT_EQ(cat.out, "adash");
  Outcome before = RunCli({"cat", "--", archive, "-v.txt"});
  EXPECT_EQ(before.out, "dash") << before.err;
}

// -C DIR is made when missing, parents included.
TEST(CliUnpackTest, AMissingOutputDirectoryIsMade) {
  KnownFiles files;
  // Neither 'new' nor 'deeper' exists, so making the last component alone would not be enough.
  const fs::path out = files.path() / "new" / "deeper";
  Outcome o = RunCli({"unpack", "-q", "-C", out.string(), files.Expand("<T>c/data.grf")});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(ReadBytes(out / "data" / "a.txt"), "alpha");
  EXPECT_TRUE(fs::exists(out / "FS.log"));
}

// A run again with --skip-identical says how many files it left alone.
TEST(CliUnpackTest, SkipIdenticalSaysHowManyFilesItLeftAlone) {
  KnownFiles files;
  const std::string out = files.Expand("<T>out");
  const std::string archive = files.Expand("<T>c/data.grf");
  ASSERT_EQ(RunCli({"unpack", "-q", "-C", out, archive}).exit_code, 0);
  // data.grf has four files with data. One is altered here, so the second run must leave 3 alone
  // and rewrite this one; the empty file is not counted.
  WriteBytes(files.path() / "out" / "data" / "b.gat", "changed");
  Outcome o = RunCli({"unpack", "--skip-identical", "-C", out, archive});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            "data.grf : Done Unpacking\n"
            "data.grf: 3 files already identical, left as they were\n"
            "Decoded data.grf, have fun\n");
  EXPECT_EQ(ReadBytes(files.path() / "out" / "data" / "b.gat"), "bb");
}

// list, test and cat take a client directory as unpack does; list picks
// entries with patterns and prints names alone for scripts.
TEST(CliClientDirectoryTest, ListTestAndCatTakeAClientDirectory) {
  KnownFiles files;
  // A later archive holds data/a.txt too: unpack leaves its file.
  WriteArchive(files.path() / "c" / "edata000.grf",
               {FileEntry("top.txt", "top"), FileEntry("data\\a.txt", "later")});
  // list shows what the tables hold, so data/a.txt appears twice, and directories end in '/'. cat
  // gives what unpacking would leave: from the directory that is the later archive's 'later',
  // followed by 'top', while naming data.grf directly gives its own 'alpha'. A pattern that names
  // a directory takes in what lies below it.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"list", "--names", "<T>c/"},
       0,
       "data/\ndata/a.txt\ndata/b.gat\ndata/sub/\ndata/sub/c.gat\ndata/Thumbs.db\n"
       "empty.txt\ntop.txt\ndata/a.txt\n"},
      {{"list", "--names", "<T>c", "data/sub", "top.txt"},
       0,
       "data/sub/\ndata/sub/c.gat\ntop.txt\n"},
      {{"list", "--names", "<T>c/data.grf", "data/sub"},
       0,
       "data/sub/\ndata/sub/c.gat\n"},
      {{"list", "--names", "<T>c/", "nothing"}, 1, ""},
      {{"cat", "<T>c/", "data/a.txt", "top.txt"}, 0, "latertop"},
      {{"cat", "<T>c/data.grf", "data/a.txt"}, 0, "alpha"},
      {{"test", "-q", "<T>c/"}, 0, ""},
      {{"test", "-q", "<T>empty/"}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(files.Expand(a));
    SCOPED_TRACE(c.args[0] + " " + args[args.size() - 1]);
    Outcome o = RunCli(args);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
  Outcome tested = RunCli({"test", files.Expand("<T>c/")});
  EXPECT_NE(tested.out.find("data.grf: ok"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("edata000.grf: ok"), std::string::npos) << tested.out;
}

TEST(CliVerifyTest, ListsMissingAndChangedFilesOfAnUnpackedClient) {
  KnownFiles files;
  const std::string client = files.Expand("<T>c/");
  // Unpacks into the client directory itself, where verify looks unless told otherwise.
  ASSERT_EQ(RunCli({"unpack", "-q", client}).exit_code, 0);
  Outcome clean = RunCli({"verify", client});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  // Four files from data.grf and one from edata000.grf. The entry without data is not among the
  // five.
  EXPECT_EQ(clean.out, "5 files checked against 2 archives: 0 missing, 0 different\n");

  // One change of each sort: a file removed, one with the same size but another last byte, and one
  // with a different size, which is reported by its size.
  fs::remove(files.path() / "c" / "data" / "b.gat");
  WriteBytes(files.path() / "c" / "data" / "a.txt", "alphX");
  WriteBytes(files.path() / "c" / "top.txt", "longer");
  Outcome broken = RunCli({"verify", client});
  // Found differences: 3, told apart from an archive that cannot be read.
  EXPECT_EQ(broken.exit_code, 3);
  // "alphX" differs from "alpha" at its fifth byte, counted as cmp does.
  EXPECT_EQ(broken.out,
            files.Expand("differs  <T>c/data/a.txt (content differs from byte 5)\n"
                         "missing  <T>c/data/b.gat\n"
                         "differs  <T>c/top.txt (size 6, the archive's 3)\n"
                         "5 files checked against 2 archives: 1 missing, 2 different\n"));

  Outcome json = RunCli({"verify", "--json", client});
  EXPECT_EQ(json.exit_code, 3);
  auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["files_checked"], 5);
  EXPECT_EQ(report["archives"], nlohmann::json({"data.grf", "edata000.grf"}));
  ASSERT_EQ(report["differences"].size(), 3u);
  // Index 1 is b.gat, as the JSON report lists differences in the same order as the text. 'path'
  // is the file on disk, 'name' the entry with '/' separators.
  EXPECT_EQ(report["differences"][1]["status"], "missing");
  EXPECT_EQ(report["differences"][1]["path"], files.Expand("<T>c/data/b.gat"));
  EXPECT_EQ(report["differences"][1]["name"], "data/b.gat");

  // Whatever stands where a file belongs differs from it, and a pipe there
  // is not waited on.
  fs::remove(files.path() / "c" / "data" / "a.txt");
  fs::create_directory(files.path() / "c" / "data" / "a.txt");
  // b.gat was removed earlier, so the name is free for the pipe. Opening a pipe without a writer
  // would block, so the run can finish only if the kind is looked at before anything is opened.
  ASSERT_EQ(::mkfifo((files.path() / "c" / "data" / "b.gat").c_str(), 0644), 0);
  fs::remove(files.path() / "c" / "top.txt");
  // The link leads to an existing regular file, so following it would report a size or content
  // difference instead of the link.
  fs::create_symlink(files.path() / "c" / "data.grf", files.path() / "c" / "top.txt");
  Outcome occupied = RunCli({"verify", client});
  EXPECT_EQ(occupied.exit_code, 3);
  // Each says what stands there.
  EXPECT_EQ(occupied.out,
            files.Expand("differs  <T>c/data/a.txt (a directory, not a file)\n"
                         "differs  <T>c/data/b.gat (a named pipe, not a file)\n"
                         "differs  <T>c/top.txt (a symbolic link, not a file)\n"
                         "5 files checked against 2 archives: 0 missing, 3 different\n"));

  // A file that cannot be opened is listed and the others still compared.
  fs::remove_all(files.path() / "c" / "data");
  // The link 'data' points to itself, so looking up anything below it fails after too many steps.
  // That is neither 'missing' nor 'different', so the four files are listed as unchecked; top.txt
  // is still the link made above and is still compared.
  fs::create_directory_symlink("data", files.path() / "c" / "data");
  Outcome unopened = RunCli({"verify", client});
  EXPECT_EQ(unopened.exit_code, 3);
  EXPECT_EQ(
      unopened.out,
      files.Expand("unchecked  <T>c/data/a.txt (cannot inspect: Too many levels of "
                   "symbolic links)\n"
                   "unchecked  <T>c/data/b.gat (cannot inspect: Too many levels of "
                   "symbolic links)\n"
                   "unchecked  <T>c/data/sub/c.gat (cannot inspect: Too many levels "
                   "of symbolic links)\n"
                   "unchecked  <T>c/data/Thumbs.db (cannot inspect: Too many levels "
                   "of symbolic links)\n"
                   "differs  <T>c/top.txt (a symbolic link, not a file)\n"
                   "5 files checked against 2 archives: 0 missing, 1 different, "
                   "4 unchecked\n"));

  // The client's own files are still broken at this point, so status 0 shows that with -C the
  // other directory is the one examined.
  ASSERT_EQ(RunCli({"unpack", "-q", "-C", files.Expand("<T>out"), client}).exit_code, 0);
  Outcome elsewhere = RunCli({"verify", "-C", files.Expand("<T>out"), client});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.out << elsewhere.err;

  // Having nothing to compare gives 1, apart from the 3 for differences found, so a script can
  // tell the two.
  Outcome none = RunCli({"verify", files.Expand("<T>empty")});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no data.grf or numbered archives"), std::string::npos);
}

TEST(CliHelpTest, EveryHelpFitsEightyColumnsAndNamesTheExitCodes) {
  Outcome main_help = RunCli({"--help"});
  EXPECT_EQ(main_help.exit_code, 0);
  EXPECT_NE(main_help.out.find("Exit status:"), std::string::npos);
  EXPECT_NE(main_help.out.find("130"), std::string::npos);
  EXPECT_NE(main_help.out.find("Examples:"), std::string::npos);
  // The empty string stands for the program's main help; it adds no argument, so '--help' is then
  // the only one.
  for (const char* command : {"", "unpack", "list", "test", "cat", "verify", "pack"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command) args.push_back(command);
    args.push_back("--help");
    Outcome o = RunCli(args);
    EXPECT_EQ(o.exit_code, 0);
    size_t begin = 0;
    int lines = 0;
    // Walks over complete lines, those with a newline behind them; each may fill the 80 columns
    // but not pass them.
    for (size_t end; (end = o.out.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
      EXPECT_LE(end - begin, 80u) << o.out.substr(begin, end - begin);
      ++lines;
    }
    EXPECT_GT(lines, 3);
    EXPECT_EQ(o.out.find("\n\n\n"), std::string::npos) << "two blank lines in a row";
  }
  // Each command's help has its own examples and exit statuses, not
  // another command's.
  for (const char* command : {"unpack", "list", "test", "cat", "verify", "pack"}) {
    SCOPED_TRACE(command);
    const std::string help = RunCli({command, "--help"}).out;
    EXPECT_NE(help.find(std::string("Examples:\n  quarlex-cli ") + command),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("Exit status: 0 "), std::string::npos) << help;
    for (const char* other : {"unpack", "list", "test", "cat", "verify", "pack"}) {
      if (std::string(other) == command) continue;
      // The two leading spaces pick out example lines and the trailing space ends the command's
      // name, so a mention of another command within a sentence does not count.
      EXPECT_EQ(help.find(std::string("  quarlex-cli ") + other + " "), std::string::npos)
          << other;
    }
  }
  Outcome test_help = RunCli({"test", "--help"});
  EXPECT_NE(test_help.out.find("The format stores no checksums"), std::string::npos);
  EXPECT_NE(test_help.out.find("List each entry as it is checked"), std::string::npos);
}

struct SignalCase {
  std::string label;
  int signal_number;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.label; }

class CliSignalTest : public ::testing::TestWithParam<SignalCase> {};

// A listing longer than the pipe it goes to, whose reader never reads,
// blocks the program in a write; a stop signal must still end it, as a
// restarted write would swallow the request.
TEST_P(CliSignalTest, AStopSignalEndsAProgramBlockedInAWriteWith130) {
  TempDir dir;
  std::vector<WriterEntry> entries;
  // The names alone come to more than 74000 bytes (2000 of at least 37), above the 65536 a Linux
  // pipe holds by default, so the listing cannot be written in full without a reader.
  for (int i = 0; i < 2000; ++i) {
    entries.push_back(FileEntry(
        "data\\a-long-directory-name\\file-" + std::to_string(i) + ".txt", "x"));
  }
  const fs::path archive = dir.path() / "long.grf";
  WriteArchive(archive, entries);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  TempDir capture;
  const fs::path err = capture.path() / "err";
  CliArgv argv({"list", archive.string()});
  const pid_t pid = ::fork();
  // The child gives up its copy of the reading end, and the parent its copy of the writing end, so
  // each side holds just the end it stands for.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err_fd, 2);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Once the pipe is full the program is blocked writing to it.
  const int capacity = ::fcntl(pipe_fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Asks how many bytes wait in the pipe until they fill it. Sending the signal earlier could hit
  // the program while it is still reading the archive, which is not the situation under test.
  for (int queued = 0; queued < capacity;) {
    ::usleep(1000);
    ASSERT_EQ(::ioctl(pipe_fds[0], FIONREAD, &queued), 0);
  }
  ASSERT_EQ(::kill(pid, GetParam().signal_number), 0);
  int status = 0;
  // A program whose write was restarted would block for good: it is killed
  // after a while, which fails the test.
  for (int tries = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++tries) {
    ::usleep(10000);
    // 1000 waits of 10 ms are about ten seconds. The comparison is for equality, so the kill is
    // sent once, and the loop then collects the ended process.
    if (tries == 1000) ::kill(pid, SIGKILL);
  }
  ::close(pipe_fds[0]);
  // The program must end by its own exit, not by the signal's default action, or it could not have
  // written its closing message.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // The same status for all three signals: it does not follow the shell's 128 plus signal number,
  // which would give 143 for SIGTERM and 129 for SIGHUP.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(ReadBytes(err).find("quarlex-cli: stopped"), std::string::npos)
      << ReadBytes(err);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return info.param.label;
                         });

// Output that cannot be written (a full disk) is an error with the
// system's reason, not a closed pipe; pack then writes no archive.
TEST(CliPipeTest, AFailedWriteIsReportedWithItsReason) {
  KnownFiles files;
  const struct {
    std::vector<std::string> args;  // "<T>" is the KnownFiles directory
    std::string err;
  } cases[] = {
      {{"list", "<T>c/data.grf"},
       "quarlex-cli: write to standard output: No space left on device\n"},
      {{"pack", "-v", "<T>c", "<T>new.grf"},
       "quarlex-cli: write to standard output: No space left on device\n"
       "quarlex-cli: pack: '<T>new.grf' not written\n"},
      {{"pack", "<T>c", "<T>new.grf"},
       "quarlex-cli: write to standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TempDir capture;
    const fs::path err = capture.path() / "err";
    std::vector<std::string> expanded;
    for (const std::string& a : c.args) expanded.push_back(files.Expand(a));
    CliArgv argv(expanded);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // /dev/full can be opened like any file, but each write to it fails with 'No space left on
      // device', so no disk has to be filled.
      int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, 1);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err_fd, 2);
      ::execv(argv.data()[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadBytes(err), files.Expand(c.err));
    // Clears whatever the run left under this name, so the next case starts without it; removing a
    // file that is not there is no error.
    fs::remove(files.path() / "new.grf");
  }
}

// `unpack -v | head -n 1`: the reader goes away; the run stops with 141,
// says so once, and leaves no temporary file, and pack no archive.
TEST(CliPipeTest, AClosedOutputStopsTheRun) {
  // More names than a pipe's buffer holds, so that the run notices in its
  // middle.
  TempDir dir;
  // Both directories have entries of their own, so the unpack case cannot fail for lack of a
  // directory and the closed output is what ends it.
  std::vector<WriterEntry> entries = {DirEntry("data"),
                                      DirEntry("data\\a-long-directory-name")};
  for (int i = 0; i < 2000; ++i) {
    entries.push_back(FileEntry(
        "data\\a-long-directory-name\\file-" + std::to_string(i) + ".txt", "x"));
  }
  const fs::path archive = dir.path() / "long.grf";
  WriteArchive(archive, entries);
  fs::create_directories(dir.path() / "out");
  // The pack case works outside `dir`, so that the search for temporary files at the end covers
  // the unpack target and the archive's directory alone.
  TempDir elsewhere;
  const fs::path tree = elsewhere.path() / "tree";
  fs::create_directories(tree / "sub");
  WriteBytes(tree / "a.txt", "a");
  WriteBytes(tree / "sub" / "b.txt", "b");
  const fs::path packed = elsewhere.path() / "new.grf";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"unpack", "-v", "-C", (dir.path() / "out").string(), archive.string()},
       "quarlex-cli: standard output was closed; stopped\n"},
      {{"list", archive.string()}, ""},
      {{"pack", "-v", tree.string(), packed.string()},
       "quarlex-cli: pack: standard output was closed; '" + packed.string() +
           "' not written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int pipe_fds[2];
    // The reading end is closed before the fork, so no process holds it and the first write to the
    // pipe fails, whatever the timing.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    TempDir capture;
    const fs::path err = capture.path() / "err";
    CliArgv argv(c.args);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err_fd, 2);
      ::execv(argv.data()[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // 141 is 128 + 13, the status a shell shows for a program ended by SIGPIPE; here the program
    // exits with it by itself, as the check before shows.
    EXPECT_EQ(WEXITSTATUS(status), 141);
    EXPECT_EQ(ReadBytes(err), c.err);
  }
  for (const auto& [path, content] : ListTree(dir.path())) {
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
  }
  EXPECT_FALSE(fs::exists(packed));
}

// A file size limit (ulimit -f) fails the write that passes it with "File
// too large", as any failed write: the program is not killed, and removes
// the file it was writing. The child starts with SIGXFSZ at its default
// disposition, as a shell gives it, whatever the test's own.
TEST(CliLimitTest, AFileSizeLimitFailsTheWriteInsteadOfKillingTheProgram) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    TempDir dir;
    // 256 KiB against a limit of 64 KiB: big.bin must fail partway, while small.txt and the
    // captured messages stay well below. The archive is written before the fork, so the limit does
    // not apply to it.
    const std::string big(256 << 10, 'b');
    WriteArchive(dir.path() / "data.grf",
                 {FileEntry("small.txt", "small"), FileEntry("big.bin", big)});
    if (existing) WriteBytes(dir.path() / "big.bin", "the old file");
    TempDir capture;
    const fs::path err = capture.path() / "err";
    CliArgv argv({"unpack", "-j", "1", (dir.path() / "data.grf").string()});
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opened for reading and writing because the same descriptor serves as standard input and
      // output.
      int null_fd = ::open("/dev/null", O_RDWR);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err_fd, 2);
      ::signal(SIGXFSZ, SIG_DFL);
      // The soft and the hard limit are the same. Limits survive execv, so the program runs under
      // this one, while the test process keeps its own.
      struct rlimit limit = {64 << 10, 64 << 10};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::execv(argv.data()[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadBytes(err).find("File too large"), std::string::npos) << ReadBytes(err);
    auto tree = Unpacked(dir.path());
    if (existing) {
      // The old text must be whole: the new content may not touch the target before it has been
      // written completely.
      EXPECT_EQ(tree["big.bin"], "the old file");
    } else {
      EXPECT_EQ(tree.count("big.bin"), 0u);
    }
    for (const auto& [path, content] : tree) {
      EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    }
  }
}

struct TwoSignalCase {
  // `first` and `second` are sent to the same process in this order; `existing` also decides how
  // the test recognises that writing has begun.
  std::string label;
  int first;
  int second;     // 0: none
  bool existing;  // the target holds older files, which are replaced
};

void PrintTo(const TwoSignalCase& c, std::ostream* os) { *os << c.label; }

class CliStopLitterTest : public ::testing::TestWithParam<TwoSignalCase> {};

// However a run is stopped by signals (one, or a second to end it at
// once), it leaves no staged temporary and no half-written file: each file
// of the target is its old content, absent, or the archive's whole.
TEST_P(CliStopLitterTest, StopSignalsLeaveNoTemporaryAndNoHalfWrittenFile) {
  const TwoSignalCase& c = GetParam();
  TempDir dir;
  std::vector<WriterEntry> entries;
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 60; ++i) {
    std::string data(1 << 20, static_cast<char>('a' + i % 26));
    // Sets every 4093rd byte to the file's number. The letters repeat after 26 files, so f0 and
    // f26 would otherwise be equal, and content written under the wrong name would go unnoticed.
    for (size_t at = 0; at < data.size(); at += 4093) data[at] = static_cast<char>(i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    entries.push_back(FileEntry(name, data));
    contents[name] = data;
  }
  WriteArchive(dir.path() / "data.grf", entries);
  fs::create_directories(dir.path() / "out");
  if (c.existing) {
    // Three bytes against one mebibyte, so old and new content cannot be mistaken for each other.
    for (const auto& [name, data] : contents)
      WriteBytes(dir.path() / "out" / name, "old");
  }
  TempDir capture;
  const fs::path err = capture.path() / "err";
  CliArgv argv({"unpack", "-j", "8", "-C", (dir.path() / "out").string(),
                (dir.path() / "data.grf").string()});
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Output is discarded, so a full pipe can never slow or block the run that is to be
    // interrupted.
    int null_fd = ::open("/dev/null", O_RDWR);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_fd, 2);
    // An ignored signal stays ignored across execv. Resetting the three makes the program start as
    // from a plain shell, whatever the test process does with them.
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) ::signal(s, SIG_DFL);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  }
  // The file pass is under way once a file is being written.
  const auto writing = [&] {
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(dir.path() / "out", ec)) {
      const std::string name = item.path().filename().string();
      if (name.find(".tmp") != std::string::npos) return true;
      // When older files are present, names ending in .bin prove nothing, and a temporary file is
      // the only sign of progress.
      if (!c.existing && name.ends_with(".bin")) return true;
    }
    return false;
  };
  int status = 0;
  bool exited = false;
  // Up to 20000 looks with pauses of 0.1 ms, at least two seconds in all. Each also asks whether
  // the program has ended already, so a run that was too quick is told apart from one that was
  // stopped.
  for (int tries = 0; !writing() && tries < 20000; ++tries) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    ::usleep(100);
  }
  // Must come before the signal: a process that has been waited for is gone, and its number may
  // belong to another one.
  ASSERT_FALSE(exited) << "the run ended before it could be stopped";
  ASSERT_EQ(::kill(pid, c.first), 0);
  if (c.second != 0) {
    // After the first is handled (both at once could reach two threads,
    // each taking itself for the first), before the run has cleaned up.
    ::usleep(1000);
    ASSERT_EQ(::kill(pid, c.second), 0);
  }
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // The status is the same whether one signal or two arrived, and for SIGQUIT as for the others.
  EXPECT_EQ(WEXITSTATUS(status), 130) << ReadBytes(err);
  for (const auto& [path, content] : ListTree(dir.path() / "out")) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << ReadBytes(err);
    if (path == "FS.log") continue;
    // Any path that is not in the archive fails here, as does a directory, so an unknown leftover
    // is caught even if its name does not contain '.tmp'.
    ASSERT_EQ(contents.count(path), 1u);
    if (content != "old") {
      // The size is compared first because it gives a readable message. The contents are compared
      // inside EXPECT_TRUE, since EXPECT_EQ would print both mebibytes on failure.
      EXPECT_EQ(content.size(), contents[path].size());
      EXPECT_TRUE(content == contents[path]);
    }
  }
}

// Each sequence meant to end the run at once is tried against an empty target and a filled one,
// except SIGTERM followed by SIGQUIT, which runs against the filled one alone.
INSTANTIATE_TEST_SUITE_P(
    Signals, CliStopLitterTest,
    ::testing::Values(TwoSignalCase{"QuitNew", SIGQUIT, 0, false},
                      TwoSignalCase{"QuitReplacing", SIGQUIT, 0, true},
                      TwoSignalCase{"TwoInterruptsNew", SIGINT, SIGINT, false},
                      TwoSignalCase{"TwoInterruptsReplacing", SIGINT, SIGINT, true},
                      TwoSignalCase{"TerminateThenQuitReplacing", SIGTERM, SIGQUIT,
                                    true}),
    [](const ::testing::TestParamInfo<TwoSignalCase>& info) { return info.param.label; });

}  // namespace
}  // namespace quarlex
