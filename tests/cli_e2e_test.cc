// quarlex-cli as a user runs it: the binary on generated client directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/name_converter.h"
#include "tools/client_corpus.h"
#include "unpack/testing/test_tree.h"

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

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs quarlex-cli with `args`, stdin closed, stdout and stderr captured.
Outcome RunCli(const std::vector<std::string>& args) {
  TempDir capture;
  const fs::path out = capture.path() / "out", err = capture.path() / "err";
  std::vector<char*> argv;
  std::string program = QUARLEX_CLI_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadBytes(out);
  o.err = ReadBytes(err);
  return o;
}

// Runs quarlex-cli with stderr on a pseudo-terminal and stdout captured;
// returns stdout and everything the terminal received.
Outcome RunCliOnTerminal(const std::vector<std::string>& args) {
  TempDir capture;
  const fs::path out = capture.path() / "out";
  std::vector<char*> argv;
  std::string program = QUARLEX_CLI_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome o;
  char buffer[4096];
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
std::map<std::string, std::string> ExpectedTree(
    const std::vector<WriterEntry>& entries) {
  auto names = NewNameConverter(kDefaultCodePage);
  std::map<std::string, std::string> tree;
  for (const WriterEntry& e : entries) {
    std::string path = (*names)->ToSystem(e.name);
    std::replace(path.begin(), path.end(), '\\', '/');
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
  std::map<std::string, std::string> all;
  for (auto& t : trees) all.insert(t.begin(), t.end());
  return all;
}

// The tree under `dir` without its archives and log.
std::map<std::string, std::string> Unpacked(const fs::path& dir) {
  auto tree = ListTree(dir);
  std::erase_if(tree, [](const auto& item) {
    return item.first == "FS.log" || item.first.ends_with(".grf");
  });
  return tree;
}

// A small generated client, split over `names.size()` archives.
class GeneratedClient {
 public:
  explicit GeneratedClient(const std::vector<std::string>& names) {
    CorpusOptions options;
    options.seed = 7;
    options.file_count = 40;
    options.total_bytes = 300 << 10;
    options.large_files = 0;
    parts_ = SplitCorpus(GenerateClientCorpus(options),
                         static_cast<int>(names.size()));
    parts_.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      WriteArchive(dir_.path() / names[i], parts_[i]);
      trees_[names[i]] = ExpectedTree(parts_[i]);
    }
  }

  const fs::path& path() const { return dir_.path(); }
  std::string text() const { return dir_.text(); }
  const std::map<std::string, std::string>& tree(const std::string& archive) {
    return trees_[archive];
  }

 private:
  TempDir dir_;
  std::vector<std::vector<WriterEntry>> parts_;
  std::map<std::string, std::map<std::string, std::string>> trees_;
};

TEST(CliUnpackTest, DirectoryModeUnpacksInNumberOrderAcrossGaps) {
  GeneratedClient client({"gdata003.grf", "data.grf", "edata010.grf",
                          "edata000.grf", "jdata003.grf"});
  Outcome o = RunCli({"unpack", client.text()});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(
      o.out,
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
  size_t at = 0;
  for (const char* name : {"data.grf", "edata000.grf", "jdata003.grf",
                           "gdata003.grf", "edata010.grf"}) {
    const std::string header = client.text() + "\r\n" + name + "\r\n";
    at = log.find(header, at);
    ASSERT_NE(at, std::string::npos) << name;
  }
}

TEST(CliUnpackTest, ATerminalGetsAProgressLineThatIsClearedAtTheEnd) {
  GeneratedClient client({"data.grf"});
  Outcome o = RunCliOnTerminal({"unpack", client.text()});
  EXPECT_EQ(o.exit_code, 0);
  // The first event point always draws; the line is redrawn in place and
  // wiped before the command ends.
  EXPECT_EQ(o.err.rfind("\r\033[Kdata.grf : Analyzing Structure", 0), 0u)
      << o.err;
  EXPECT_TRUE(o.err.ends_with("\r\033[K")) << o.err;
  EXPECT_EQ(o.err.find('\n'), std::string::npos) << o.err;
  EXPECT_EQ(o.out, Lines({"data.grf : Done Unpacking",
                          "Decoded all Files, have fun"}));
  Outcome quiet = RunCliOnTerminal({"unpack", "-q", client.text()});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

TEST(CliUnpackTest, AFailingArchiveStopsTheScan) {
  GeneratedClient client({"data.grf", "gdata001.grf"});
  WriteArchive(client.path() / "edata000.grf",
               {FileEntry("no\\such\\dir.txt", "x")});
  Outcome o = RunCli({"unpack", client.text()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, Lines({"data.grf : Done Unpacking",
                          "edata000.grf : Error, Unpacking Aborted"}));
  EXPECT_NE(o.err.find("edata000.grf"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("no\\such\\dir.txt"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("No such file or directory"), std::string::npos)
      << o.err;
  EXPECT_EQ(Unpacked(client.path()), client.tree("data.grf"));
}

TEST(CliUnpackTest, SingleFileModeUnpacksOnlyThatArchive) {
  GeneratedClient client({"data.grf", "edata000.grf"});
  Outcome o = RunCli({"x", client.text() + "edata000.grf"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, Lines({"edata000.grf : Done Unpacking",
                          "Decoded edata000.grf, have fun"}));
  EXPECT_EQ(Unpacked(client.path()), client.tree("edata000.grf"));
}

TEST(CliUnpackTest, DirectoryOptionWritesEverythingThere) {
  GeneratedClient client({"data.grf", "edata000.grf"});
  TempDir out;
  for (const auto& flag : {std::string("-C"), std::string("--directory")}) {
    SCOPED_TRACE(flag);
    fs::remove_all(out.path() / "data");
    fs::remove(out.path() / "FS.log");
    Outcome o = RunCli({"unpack", flag, out.path().string(), client.text()});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Unpacked(out.path()),
              Merged({client.tree("data.grf"), client.tree("edata000.grf")}));
    EXPECT_EQ(ReadBytes(out.path() / "FS.log")
                  .rfind(out.text() + "\r\ndata.grf\r\n", 0),
              0u);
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
    EXPECT_NE(verbose.out.find(client.text() + path + "\n"), std::string::npos)
        << path;
  }
  EXPECT_EQ(static_cast<size_t>(
                std::count(verbose.out.begin(), verbose.out.end(), '\n')),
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

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class CliHostileArchiveTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(CliHostileArchiveTest, IsRefusedBeforeAnythingIsWritten) {
  const HostileCase& c = GetParam();
  TempDir scratch;
  const fs::path client = scratch.path() / "deep" / "client";
  fs::create_directories(client);
  WriteArchive(client / "data.grf",
               {DirEntry("data"), FileEntry("data\\ok.txt", "ok"), c.entry});
  WriteArchive(client / "edata000.grf", {FileEntry("later.txt", "later")});

  Outcome o = RunCli({"unpack", client.string() + "/"});

  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "data.grf : Error, Unpacking Aborted\n");
  EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
  auto tree = ListTree(scratch.path());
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

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliHostileArchiveTest,
    ::testing::Values(
        HostileCase{"ParentFile", FileEntry("..\\..\\escape.txt", "x"),
                    "'..' component"},
        HostileCase{"ParentInside", FileEntry("data\\..\\..\\escape.txt", "x"),
                    "'..' component"},
        HostileCase{"ParentSlash", FileEntry("data/../../escape.txt", "x"),
                    "'..' component"},
        HostileCase{"ParentDirectory", DirEntry("..\\..\\made"),
                    "'..' component"},
        HostileCase{"Rooted", FileEntry("\\rooted.txt", "x"), "rooted"},
        HostileCase{"RootedSlash", FileEntry("/tmp/rooted.txt", "x"), "rooted"},
        HostileCase{"Drive", FileEntry("C:\\drive.txt", "x"), "drive prefix"},
        HostileCase{"DriveRelative", FileEntry("c:drive.txt", "x"),
                    "drive prefix"},
        HostileCase{"DevicePath", FileEntry("\\\\?\\C:\\device.txt", "x"),
                    "rooted"},
        HostileCase{"DeviceDot", DirEntry("\\\\.\\pipe"), "rooted"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
      return info.param.label;
    });

struct ExitCase {
  std::string label;
  std::vector<std::string> args;  // "<C>" is the client directory text
  int exit_code;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class CliExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CliExitCodeTest, TellsSuccessFailureAndBadUsageApart) {
  GeneratedClient client({"data.grf"});
  auto damaged = *BuildArchive({FileEntry("a.txt", "aaaa")});
  damaged.resize(damaged.size() - 20);
  WriteBytes(client.path() / "damaged.bin", damaged);
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    const size_t at = a.find("<C>");
    if (at != std::string::npos) a.replace(at, 3, client.text());
  }
  Outcome o = RunCli(args);
  EXPECT_EQ(o.exit_code, GetParam().exit_code) << o.out << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliExitCodeTest,
    ::testing::Values(
        ExitCase{"UnpackOk", {"unpack", "<C>"}, 0},
        ExitCase{"UnpackMissingArchive", {"unpack", "<C>nothere.grf"}, 1},
        ExitCase{"UnpackDamaged", {"unpack", "<C>damaged.bin"}, 1},
        ExitCase{"NoCommand", {}, 2},
        ExitCase{"UnknownCommand", {"explode"}, 2},
        ExitCase{"UnknownOption", {"unpack", "--frobnicate", "<C>"}, 2},
        ExitCase{"MissingPath", {"unpack"}, 2},
        ExitCase{"ExtraArgument", {"unpack", "<C>", "<C>"}, 2},
        ExitCase{
            "MissingOutputDirectory", {"unpack", "-C", "<C>no/such", "<C>"}, 2},
        ExitCase{"UnknownCodePage",
                 {"unpack", "--codepage", "NO-SUCH-CP", "<C>"},
                 2},
        ExitCase{"Help", {"--help"}, 0},
        ExitCase{"CommandHelp", {"unpack", "--help"}, 0},
        ExitCase{"Version", {"--version"}, 0},
        ExitCase{"ListOk", {"l", "<C>data.grf"}, 0},
        ExitCase{"ListDamaged", {"list", "<C>damaged.bin"}, 1},
        ExitCase{"TestOk", {"t", "<C>data.grf"}, 0},
        ExitCase{"TestDamaged", {"test", "<C>data.grf", "<C>damaged.bin"}, 1},
        ExitCase{"PackNotADirectory", {"pack", "<C>data.grf", "<C>x.grf"}, 2}),
    [](const ::testing::TestParamInfo<ExitCase>& info) {
      return info.param.label;
    });

TEST(CliTest, TestCommandNamesEachBadEntry) {
  TempDir dir;
  WriterEntry cut = FileEntry("cut.bin", "");
  cut.data = {0x00, 'a', 'b'};  // literals for 3 bytes of the 100 promised
  cut.compressed = true;
  cut.size = 100;
  WriteArchive(dir.path() / "a.grf", {FileEntry("good.txt", "good"), cut,
                                      FileEntry("..\\up.txt", "up")});
  Outcome o = RunCli({"test", (dir.path() / "a.grf").string()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("entry 1 'cut.bin'"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("entry 2 '..\\up.txt'"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("good.txt"), std::string::npos) << o.err;
  EXPECT_TRUE(Unpacked(dir.path()).empty());  // nothing written
}

TEST(CliTest, PackListAndUnpackRoundTrip) {
  TempDir source;
  const std::string hangul_utf8 =
      "\xED\x95\x9C\xEA\xB8\x80";  // CP949 C7 D1 B1 DB
  fs::create_directories(source.path() / "data" / "sub");
  fs::create_directories(source.path() / hangul_utf8);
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
    names.push_back(e["Name"]);
    for (const char* field :
         {"NameLength", "Kind", "Offset", "CompressedSize", "Size"}) {
      EXPECT_TRUE(e.contains(field)) << field;
    }
  }
  // Name order, each directory before what it holds; stored in CP949.
  const std::vector<std::string> expected_names = {
      "data",
      "data\\a.txt",
      "data\\sub",
      "data\\sub\\b.bin",
      "top.txt",
      hangul_utf8,
      hangul_utf8 + "\\" + hangul_utf8 + ".txt"};
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(json[6]["NameLength"], 13);  // 4 + 1 + 4 + 4 bytes in CP949
  EXPECT_EQ(json[3]["Size"], 5000);

  Outcome table = RunCli({"list", archive});
  EXPECT_NE(table.out.find("dir"), std::string::npos);
  EXPECT_NE(table.out.find("5000"), std::string::npos);
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 7);

  Outcome unpacked = RunCli({"unpack", archive});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(Unpacked(client.path()), ListTree(source.path()));
}

}  // namespace
}  // namespace quarlex
