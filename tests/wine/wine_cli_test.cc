// quarlex-cli.exe as a Windows user runs it: generated archives in a
// directory with a Windows path, the program started with CreateProcessW, the
// results read back through the wide Win32 functions. Covers the Windows name
// rules, read-only targets, paths longer than MAX_PATH, the path forms and
// separators a user types, names outside the ANSI code page, and the code
// pages names are read in. Paths here are UTF-8, as in the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "testkit/test_tree.h"
#include "testkit/win32_files.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

using testkit::ReadWhole;
using testkit::RemoveTree;
using testkit::Sys;
using testkit::Utf8;
using testkit::Wide;
using testkit::WriteWhole;

// The program under test; a Linux path when the tests run under Wine.
std::string CliPath() {
  std::string path = QUARLEX_CLI_PATH;
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!path.empty() && path[0] == '\\') path = "Z:" + path;
  return path;
}

// Stored name bytes as the ANSI code page reads them, in UTF-8.
std::string FromAnsi(const std::string& bytes) { return Utf8(Wide(bytes, CP_ACP)); }

bool Exists(const std::string& path) {
  return GetFileAttributesW(Sys(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Everything below `dir`, as "name" for files and "name\" for directories.
void ListInto(const std::string& dir, const std::string& prefix,
              std::vector<std::string>& out) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((Sys(dir) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Utf8(found.cFileName);
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out.push_back(prefix + name + "\\");
      ListInto(dir + "\\" + name, prefix + name + "\\", out);
    } else {
      out.push_back(prefix + name);
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
}
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  ListInto(dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with the backslashes before a quote (and before the closing one)
// doubled, so that a directory's trailing '\' stays a '\'.
std::string QuoteArgument(const std::string& arg) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

struct CliRun {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;  // stdout and stderr together
};

class WineCliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateDirectoryA(client_.c_str(), nullptr)); }

  // Empties the client directory again, for the next case of a table.
  void ResetClient() {
    RemoveTree(Sys(client_));
    ASSERT_TRUE(CreateDirectoryW(Sys(client_).c_str(), nullptr));
  }

  void WriteArchive(const std::string& path, const std::vector<WriterEntry>& entries) {
    const std::vector<uint8_t> image = testkit::BuiltArchive(entries);
    WriteWhole(path, std::string_view(reinterpret_cast<const char*>(image.data()),
                                      image.size()));
  }

  CliRun Unpack(const std::string& path) { return Cli("unpack -q", {path}); }

  // quarlex-cli with `command` (options included) and the quoted `arguments`.
  CliRun Cli(const std::string& command, const std::vector<std::string>& arguments) {
    std::wstring line = Wide(QuoteArgument(CliPath()) + " " + command);
    for (const std::string& argument : arguments) {
      line += L" " + Wide(QuoteArgument(argument));
    }
    return Run(line);
  }

  // quarlex-cli with the UTF-16 command line `command`.
  CliRun Run(std::wstring command) {
    CliRun run;
    const std::string output_path = root_ + "\\output.txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(Sys(output_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
      ADD_FAILURE() << "cannot start " << Utf8(command) << ": " << GetLastError();
      CloseHandle(out);
      return run;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(out);
    run.output = ReadWhole(output_path);
    DeleteFileW(Sys(output_path).c_str());
    return run;
  }

  // Everything under the root but outside the client directory.
  std::vector<std::string> Outside() const {
    std::vector<std::string> all = Listing(root_);
    std::erase_if(all, [](const std::string& p) { return p.rfind("client\\", 0) == 0; });
    return all;
  }

  testkit::TempDir scratch_;
  const std::string root_ = scratch_.path().string();
  const std::string client_ = root_ + "\\client";
};

WriterEntry File(std::string name, std::string_view content) {
  return testkit::FileEntry(std::move(name), content);
}
WriterEntry Dir(std::string name) { return testkit::DirEntry(std::move(name)); }

// NTFS folds case, and so does Wine: an entry that spells the extraction log
// or the archive being read in another case reaches that very file, and is
// refused before anything replaces it, on one thread and on many.
TEST_F(WineCliTest, EntriesSpellingTheLogOrTheArchiveInAnotherCaseAreRefused) {
  struct Case {
    const char* entry;
    const char* reason;
  };
  const Case cases[] = {
      {"fs.LOG", "the entry would replace the extraction log"},
      {"Fs.Log", "the entry would replace the extraction log"},
      {"DATA.GRF", "the entry would replace the archive being read"},
      {"data.GRF", "the entry would replace the archive being read"},
  };
  const std::string history = "an earlier run's block\r\n";
  for (const Case& c : cases) {
    for (const char* jobs : {"-j1", "-j8"}) {
      SCOPED_TRACE(std::string(c.entry) + " " + jobs);
      ASSERT_NO_FATAL_FAILURE(ResetClient());
      const std::string archive = client_ + "\\data.grf";
      WriteArchive(archive, {File("first.txt", "first"), File(c.entry, "forged bytes")});
      const std::string image = ReadWhole(archive);
      WriteWhole(client_ + "\\FS.log", history);
      const CliRun run = Cli(std::string("unpack -q ") + jobs, {client_ + "\\"});
      EXPECT_EQ(run.exit_code, 1u) << run.output;
      EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
      EXPECT_EQ(ReadWhole(archive), image) << "the archive was replaced";
      const std::string log = ReadWhole(client_ + "\\FS.log");
      EXPECT_EQ(log.rfind(history, 0), 0u) << "the log's history is gone: " << log;
      EXPECT_NE(log.find("data.grf\r\n"), std::string::npos)
          << "this run's block is missing: " << log;
      EXPECT_EQ(log.find("forged"), std::string::npos) << log;
    }
  }
}

TEST_F(WineCliTest, UnpacksAClientDirectoryByteForByte) {
  CorpusOptions options;
  options.seed = 11;
  options.file_count = 150;
  options.total_bytes = int64_t{3} << 20;
  options.large_files = 1;
  const auto parts = SplitCorpus(GenerateClientCorpus(options), 2);
  ASSERT_EQ(parts.size(), 2u);
  WriteArchive(client_ + "\\data.grf", parts[0]);
  WriteArchive(client_ + "\\edata000.grf", parts[1]);

  const CliRun run = Unpack(client_ + "\\");
  ASSERT_EQ(run.exit_code, 0u) << run.output;

  std::string log;
  for (size_t i = 0; i < parts.size(); ++i) {
    log += client_ + "\\\r\n" + (i == 0 ? "data.grf" : "edata000.grf") + "\r\n";
    for (const WriterEntry& e : parts[i]) {
      log += (e.kind == 1 ? "F " : "D ") + e.name + "\r\n";
      if (e.kind == 1 && !e.data.empty()) {
        EXPECT_EQ(ReadWhole(client_ + "\\" + FromAnsi(e.name)),
                  std::string(e.data.begin(), e.data.end()))
            << e.name;
      }
    }
    log += "\r\n";
  }
  // FS.log keeps the stored bytes.
  EXPECT_EQ(ReadWhole(client_ + "\\FS.log"), log);
  // The Korean name is stored as its CP949 bytes: the file is named what
  // those bytes say in the ANSI code page, as the game client reads them.
  const std::vector<std::string> listing = Listing(client_);
  const std::string korean = FromAnsi(KoreanSampleName());
  EXPECT_NE(std::find(listing.begin(), listing.end(), korean), listing.end()) << korean;
}

TEST_F(WineCliTest, SingleArchiveGoesBesideIt) {
  WriteArchive(client_ + "\\data.grf", {Dir("data"), File("data\\a.txt", "alpha")});
  const CliRun run = Unpack(client_ + "\\data.grf");
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(client_ + "\\data\\a.txt"), "alpha");
}

// Each name Windows would take for something else, or change, is refused
// before anything is created for it; what came before it stays, nothing
// appears outside the client directory.
TEST_F(WineCliTest, RefusesNamesWindowsWouldMisread) {
  const std::string names[] = {
      "a:b.txt",
      "stream.txt:hidden",
      "C:\\abs.txt",
      "CON",
      "sub\\nul.txt",
      "com1.log",
      "LPT9",
      "Aux.dat",
      "trailing.",
      "trailing ",
      "dir.\\x.txt",
      "..\\escape.txt",
      "sub\\..\\..\\up.txt",
  };
  // The console's names and the ports with a superscript digit, stored in
  // CP1252 (B9, B2, B3): refused as devices, whatever a console does.
  const std::string devices[] = {
      "CONOUT$.txt", "conin$", "sub\\ConOut$", "COM\xB9.txt", "lpt\xB2", "Com\xB3.log",
  };
  // A client directory with the refused entry between two good ones, and
  // what must be there after the run: only what came before it.
  const auto write_archive_around = [this](const std::string& name) {
    WriteArchive(client_ + "\\data.grf", {Dir("sub"), File("first.txt", "1"),
                                          File(name, "evil"), File("last.txt", "2")});
  };
  const std::vector<std::string> first_only = {"FS.log", "data.grf", "first.txt",
                                               "sub\\"};
  for (const std::string& name : devices) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(ResetClient());
    write_archive_around(name);
    const CliRun run = Cli("unpack -q --codepage 1252", {client_ + "\\"});
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    EXPECT_NE(run.output.find("reserved device name"), std::string::npos) << run.output;
    EXPECT_EQ(Listing(client_), first_only);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(ResetClient());
    write_archive_around(name);
    const std::vector<std::string> outside_before = Outside();

    const CliRun run = Unpack(client_ + "\\");
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    EXPECT_NE(run.output.find(name), std::string::npos) << run.output;
    EXPECT_EQ(ReadWhole(client_ + "\\first.txt"), "1");
    EXPECT_FALSE(Exists(client_ + "\\last.txt"));
    EXPECT_EQ(Listing(client_), first_only);
    EXPECT_EQ(Outside(), outside_before);
  }
}

TEST_F(WineCliTest, ReadOnlyFileIsKeptAndTheRunFails) {
  WriteWhole(client_ + "\\locked.txt", "original");
  ASSERT_TRUE(
      SetFileAttributesA((client_ + "\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  WriteArchive(client_ + "\\data.grf",
               {File("locked.txt", "replacement"), File("after.txt", "x")});
  const CliRun run = Unpack(client_ + "\\");
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  EXPECT_NE(run.output.find("locked.txt"), std::string::npos) << run.output;
  EXPECT_EQ(ReadWhole(client_ + "\\locked.txt"), "original");
  EXPECT_TRUE(GetFileAttributesA((client_ + "\\locked.txt").c_str()) &
              FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(Exists(client_ + "\\after.txt"));
  EXPECT_EQ(Listing(client_),
            (std::vector<std::string>{"FS.log", "data.grf", "locked.txt"}));
}

TEST_F(WineCliTest, PathsLongerThanMaxPathUnpack) {
  std::string deep = client_;
  while (deep.size() < MAX_PATH - 20) deep += "\\client-directory-level";
  for (size_t i = client_.size(); i != std::string::npos; i = deep.find('\\', i + 1)) {
    CreateDirectoryW(Sys(deep.substr(0, i)).c_str(), nullptr);
  }
  CreateDirectoryW(Sys(deep).c_str(), nullptr);
  ASSERT_TRUE(Exists(deep));
  const std::string nested =
      "data\\a-rather-long-directory-name\\another-long-directory-name";
  WriteArchive(deep + "\\data.grf",
               {Dir("data"), Dir("data\\a-rather-long-directory-name"), Dir(nested),
                File(nested + "\\file.bin", "deep")});
  ASSERT_GT((deep + "\\" + nested + "\\file.bin").size(), static_cast<size_t>(MAX_PATH));

  const CliRun run = Unpack(deep + "\\");
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(deep + "\\" + nested + "\\file.bin"), "deep");
}

// On Windows '/' separates components in every path the user gives.
TEST_F(WineCliTest, SlashInAUserPathIsASeparator) {
  // On root_'s drive, so that a path from the drive's root reaches root_.
  char previous[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  struct Restore {
    const char* path;
    ~Restore() { SetCurrentDirectoryA(path); }
  } restore{previous};
  std::string slashed_root = root_;
  std::replace(slashed_root.begin(), slashed_root.end(), '\\', '/');
  const std::string paths[] = {
      slashed_root + "/client/data.grf",  // "Z:/games/client/data.grf"
      root_ + "\\client/data.grf",        // "...\\games\\client/data.grf"
      slashed_root + "/client/",          // a client directory
      // Beginning with '/': from the current drive's root, and the device
      // form; options begin with '-' only.
      slashed_root.substr(2) + "/client/",  // "/games/client/"
      "//?/" + slashed_root + "/client/",   // "//?/Z:/games/client/"
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_NO_FATAL_FAILURE(ResetClient());
    WriteArchive(client_ + "\\data.grf", {Dir("data"), File("data\\a.txt", "alpha")});
    const std::vector<std::string> outside_before = Outside();
    const CliRun run = Unpack(path);
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(ReadWhole(client_ + "\\data\\a.txt"), "alpha");
    EXPECT_TRUE(Exists(client_ + "\\FS.log"));
    EXPECT_EQ(Outside(), outside_before);
  }
  // -C takes '/' too.
  ASSERT_TRUE(CreateDirectoryA((root_ + "\\out").c_str(), nullptr));
  const CliRun run =
      Cli("unpack -q -C", {slashed_root + "/out/", client_ + "\\data.grf"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(root_ + "\\out\\data\\a.txt"), "alpha");
}

// A client directory whose name the ANSI code page cannot spell (Korean on a
// Western system) is reached whole, from the command line and with -C.
TEST_F(WineCliTest, ClientDirectoryOutsideTheAnsiCodePage) {
  const std::string korean = root_ +
                             "\\\xED\x81\xB4\xEB\x9D\xBC\xEC\x9D\xB4"
                             "\xEC\x96\xB8\xED\x8A\xB8";  // "클라이언트"
  ASSERT_TRUE(CreateDirectoryW(Sys(korean).c_str(), nullptr));
  WriteArchive(korean + "\\data.grf", {Dir("data"), File("data\\a.txt", "alpha")});
  WriteArchive(korean + "\\edata000.grf", {File("b.txt", "beta")});
  CliRun run = Unpack(korean + "\\");
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(korean + "\\data\\a.txt"), "alpha");
  EXPECT_EQ(ReadWhole(korean + "\\b.txt"), "beta");

  const std::string out = korean + "\\\xEC\xB6\x9C";  // "출"
  ASSERT_TRUE(CreateDirectoryW(Sys(out).c_str(), nullptr));
  run = Cli("unpack -q -C", {out + "\\", korean + "\\data.grf"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(out + "\\data\\a.txt"), "alpha");
}

// An argument no UTF-8 text can carry (a lone surrogate) is refused with a
// message that says so; nothing is unpacked.
TEST_F(WineCliTest, UnrepresentablePathFailsAndSaysSo) {
  WriteArchive(client_ + "\\data.grf", {File("a.txt", "alpha")});
  std::wstring line = Wide(QuoteArgument(CliPath()) + " unpack -q \"") + Wide(client_) +
                      L"\\" + wchar_t(0xD800) + L"\"";
  const CliRun run = Run(line);
  EXPECT_EQ(run.exit_code, 2u) << run.output;
  EXPECT_NE(run.output.find("surrogate"), std::string::npos) << run.output;
  EXPECT_FALSE(Exists(client_ + "\\a.txt"));
}

// The system's own text for `code`, as its UTF-16 form reads in UTF-8,
// without the line break and period at its end.
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n != 0 && text != nullptr ? std::wstring(text, n) : L"";
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' ||
                           wide.back() == L' ' || wide.back() == L'.')) {
    wide.pop_back();
  }
  return Utf8(wide);
}

// The system's error texts reach the user in UTF-8 whatever the ANSI code
// page (on Korean and Japanese systems they are not ASCII): in the error
// lines, escaped for the terminal as anything not UTF-8 would be, and in
// the JSON of verify, which would carry U+FFFD in their place.
TEST_F(WineCliTest, SystemErrorTextsArriveInUtf8) {
  WriteArchive(client_ + "\\data.grf", {File("a.txt", "alpha")});
  ASSERT_EQ(Unpack(client_ + "\\").exit_code, 0u);
  // Held open without sharing: verify cannot open it to compare.
  HANDLE held = CreateFileW(Sys(client_ + "\\a.txt").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  struct Case {
    const char* label;
    std::string command;
    std::vector<std::string> arguments;
    DWORD code;  // the system error the output must tell
    DWORD exit_code;
  };
  const Case cases[] = {
      {"unpack", "unpack -q", {client_ + "\\nothere.grf"}, ERROR_FILE_NOT_FOUND, 1},
      // An unchecked file is a difference verify reports.
      {"verify --json", "verify --json", {client_ + "\\"}, ERROR_SHARING_VIOLATION, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = SystemText(c.code);
    ASSERT_FALSE(text.empty());
    const CliRun run = Cli(c.command, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(text), std::string::npos)
        << "expected '" << text << "' in: " << run.output;
    EXPECT_EQ(run.output.find("\xEF\xBF\xBD"), std::string::npos) << run.output;
  }
  CloseHandle(held);
}

// Names that CP932 cannot read exactly become its default character; three
// stored names reach one file. That is kept, as the game client sees the
// same, and every command says so. Names differing only in case are not
// warned about.
TEST_F(WineCliTest, NamesThatMergeThroughTheCodePageAreWarnedAbout) {
  // The names as CP932 reads them: by default where that is the ANSI code
  // page, through --codepage anywhere else.
  const std::string code_page = GetACP() == 932 ? "" : " --codepage 932";
  WriteArchive(
      client_ + "\\data.grf",
      {File("m\x81\x45.txt", "1"), File("m\x82\x40.txt", "2"), File("m\x82\x41.txt", "3"),
       File("Case.txt", "c"), File("CASE.TXT", "C")});
  const std::string dot_name = "m\xE3\x83\xBB.txt";  // "m・.txt"
  // Stored bytes outside UTF-8 shown in tar's octal, as every escape.
  const std::string shown[] = {"m\\202@.txt", "m\\202A.txt", "m\\201E.txt", "--codepage"};
  for (const std::string command : {"unpack -q", "list", "test -q"}) {
    SCOPED_TRACE(command);
    const std::string target =
        command == "unpack -q" ? client_ + "\\" : client_ + "\\data.grf";
    const CliRun run = Cli(command + code_page, {target});
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    for (const std::string& text : shown) {
      EXPECT_NE(run.output.find(text), std::string::npos) << text << " in\n"
                                                          << run.output;
    }
    EXPECT_NE(run.output.find("2 names converted inexactly, 3 entries merged "
                              "into 1 file"),
              std::string::npos)
        << run.output;
    for (size_t at = run.output.find("warning"); at != std::string::npos;
         at = run.output.find("warning", at + 1)) {
      const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
      EXPECT_EQ(line.find("Case.txt"), std::string::npos) << line;
      EXPECT_EQ(line.find("CASE.TXT"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(ReadWhole(client_ + "\\" + dot_name), "3");
}

// --codepage is honoured on every command, by name and by number: a tree
// packed and unpacked with the same code page keeps its names, whatever the
// ANSI code page is.
TEST_F(WineCliTest, CodePageOptionIsHonouredOnEveryCommand) {
  const std::string hangul = "\xED\x95\x9C\xEA\xB8\x80.txt";  // "한글.txt"
  const std::string tree = root_ + "\\tree";
  ASSERT_TRUE(CreateDirectoryW(Sys(tree).c_str(), nullptr));
  WriteWhole(tree + "\\" + hangul, "korean");
  for (const std::string code_page : {"CP949", "949", "UTF-8", "65001"}) {
    SCOPED_TRACE(code_page);
    ASSERT_NO_FATAL_FAILURE(ResetClient());
    const std::string option = " --codepage " + code_page;
    const std::string archive = client_ + "\\data.grf";
    CliRun run = Cli("pack -q" + option, {tree, archive});
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    run = Cli("list" + option, {archive});
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find(hangul), std::string::npos) << run.output;
    run = Cli("test" + option, {archive});
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    run = Cli("unpack -q" + option, {client_ + "\\"});
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(ReadWhole(client_ + "\\" + hangul), "korean");
  }
}

// The long ("\\?\") and device ("\\.\") forms of a client directory shorter
// than the old directory limit: the directory pass makes what the file
// pass needs.
TEST_F(WineCliTest, LongAndDeviceFormClientDirectories) {
  ASSERT_LT(client_.size() + 20, 248u);
  for (const std::string prefix : {"\\\\?\\", "\\\\.\\"}) {
    SCOPED_TRACE(prefix);
    ASSERT_NO_FATAL_FAILURE(ResetClient());
    WriteArchive(client_ + "\\data.grf",
                 {Dir("sub"), Dir("sub\\deeper"), File("sub\\deeper\\a.txt", "alpha")});
    const CliRun run = Unpack(prefix + client_ + "\\");
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(ReadWhole(client_ + "\\sub\\deeper\\a.txt"), "alpha");
  }
}

}  // namespace
}  // namespace quarlex
