// quarlex-cli.exe as a Windows user runs it: generated archives in a
// directory with a Windows path, the program started with CreateProcess, the
// results read back through Win32. Covers the Windows name rules, read-only
// targets and paths longer than MAX_PATH.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "tools/client_corpus.h"

namespace quarlex {
namespace {

// The program under test; a Linux path when the tests run under Wine.
std::string CliPath() {
  std::string path = QUARLEX_CLI_PATH;
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!path.empty() && path[0] == '\\') path = "Z:" + path;
  return path;
}

std::wstring Sys(const std::string& path) {
  const int n = MultiByteToWideChar(CP_ACP, 0, path.data(),
                                    static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                      wide.data(), n);
  return L"\\\\?\\" + wide;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Sys(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadWhole(const std::string& path) {
  HANDLE h = CreateFileW(Sys(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    content.append(chunk, got);
  }
  CloseHandle(h);
  return content;
}

void WriteWhole(const std::string& path, std::string_view content) {
  HANDLE h = CreateFileW(Sys(path).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written,
            nullptr);
  CloseHandle(h);
}

// Everything below `dir`, as "name" for files and "name\" for directories.
void ListInto(const std::string& dir, const std::string& prefix,
              std::vector<std::string>& out) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out.push_back(prefix + name + "\\");
      ListInto(dir + "\\" + name, prefix + name + "\\", out);
    } else {
      out.push_back(prefix + name);
    }
  } while (FindNextFileA(h, &found));
  FindClose(h);
}
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  ListInto(dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(path.c_str());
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
  void SetUp() override {
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    ASSERT_GT(n, 0u);
    for (int attempt = 0;; ++attempt) {
      root_ = std::string(temp, n) + "quarlex-cli-" +
              std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64()) + "-" + std::to_string(attempt);
      if (CreateDirectoryA(root_.c_str(), nullptr)) break;
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    client_ = root_ + "\\client";
    ASSERT_TRUE(CreateDirectoryA(client_.c_str(), nullptr));
  }
  void TearDown() override { RemoveTree(Sys(root_)); }

  void WriteArchive(const std::string& path,
                    const std::vector<WriterEntry>& entries) {
    auto image = BuildArchive(entries);
    ASSERT_TRUE(image.ok()) << image.error().ToString();
    WriteWhole(path, std::string_view(
                         reinterpret_cast<const char*>(image->data()),
                         image->size()));
  }

  CliRun Unpack(const std::string& path) {
    CliRun run;
    const std::string output_path = root_ + "\\output.txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(output_path.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                             nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::string command =
        QuoteArgument(CliPath()) + " unpack -q " + QuoteArgument(path);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &process)) {
      ADD_FAILURE() << "cannot start " << command << ": " << GetLastError();
      CloseHandle(out);
      return run;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(out);
    run.output = ReadWhole(output_path);
    DeleteFileA(output_path.c_str());
    return run;
  }

  // Everything under the root but outside the client directory.
  std::vector<std::string> Outside() const {
    std::vector<std::string> all = Listing(root_);
    std::erase_if(all, [](const std::string& p) {
      return p.rfind("client\\", 0) == 0;
    });
    return all;
  }

  std::string root_;
  std::string client_;
};

WriterEntry File(std::string name, std::string_view content) {
  WriterEntry e;
  e.name = std::move(name);
  e.kind = 1;
  e.data.assign(content.begin(), content.end());
  return e;
}
WriterEntry Dir(std::string name) {
  WriterEntry e;
  e.name = std::move(name);
  e.kind = 2;
  return e;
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
        EXPECT_EQ(ReadWhole(client_ + "\\" + e.name),
                  std::string(e.data.begin(), e.data.end()))
            << e.name;
      }
    }
    log += "\r\n";
  }
  EXPECT_EQ(ReadWhole(client_ + "\\FS.log"), log);
  // The Korean name is stored as its CP949 bytes, which the ANSI functions
  // list unchanged.
  const std::vector<std::string> listing = Listing(client_);
  const std::string korean = KoreanSampleName();
  EXPECT_NE(std::find(listing.begin(), listing.end(), korean), listing.end())
      << korean;
}

TEST_F(WineCliTest, SingleArchiveGoesBesideIt) {
  WriteArchive(client_ + "\\data.grf",
               {Dir("data"), File("data\\a.txt", "alpha")});
  const CliRun run = Unpack(client_ + "\\data.grf");
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(client_ + "\\data\\a.txt"), "alpha");
}

// Each name Windows would take for something else, or change, is refused
// before anything is created for it; what came before it stays, nothing
// appears outside the client directory.
TEST_F(WineCliTest, RefusesNamesWindowsWouldMisread) {
  const std::string names[] = {
      "a:b.txt",      "stream.txt:hidden", "C:\\abs.txt",   "CON",
      "sub\\nul.txt", "com1.log",          "LPT9",          "Aux.dat",
      "trailing.",    "trailing ",         "dir.\\x.txt",   "..\\escape.txt",
      "sub\\..\\..\\up.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RemoveTree(Sys(client_));
    ASSERT_TRUE(CreateDirectoryA(client_.c_str(), nullptr));
    WriteArchive(client_ + "\\data.grf",
                 {Dir("sub"), File("first.txt", "1"), File(name, "evil"),
                  File("last.txt", "2")});
    const std::vector<std::string> outside_before = Outside();

    const CliRun run = Unpack(client_ + "\\");
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    EXPECT_NE(run.output.find(name), std::string::npos) << run.output;
    EXPECT_EQ(ReadWhole(client_ + "\\first.txt"), "1");
    EXPECT_FALSE(Exists(client_ + "\\last.txt"));
    EXPECT_EQ(Listing(client_),
              (std::vector<std::string>{"FS.log", "data.grf", "first.txt",
                                        "sub\\"}));
    EXPECT_EQ(Outside(), outside_before);
  }
}

TEST_F(WineCliTest, ReadOnlyFileIsKeptAndTheRunFails) {
  WriteWhole(client_ + "\\locked.txt", "original");
  ASSERT_TRUE(SetFileAttributesA((client_ + "\\locked.txt").c_str(),
                                 FILE_ATTRIBUTE_READONLY));
  WriteArchive(client_ + "\\data.grf",
               {File("locked.txt", "replacement"), File("after.txt", "x")});
  const CliRun run = Unpack(client_ + "\\");
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  EXPECT_NE(run.output.find("locked.txt"), std::string::npos) << run.output;
  EXPECT_EQ(ReadWhole(client_ + "\\locked.txt"), "original");
  EXPECT_TRUE(GetFileAttributesA((client_ + "\\locked.txt").c_str()) &
              FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(Exists(client_ + "\\after.txt"));
  EXPECT_EQ(Listing(client_), (std::vector<std::string>{
                                  "FS.log", "data.grf", "locked.txt"}));
}

TEST_F(WineCliTest, PathsLongerThanMaxPathUnpack) {
  std::string deep = client_;
  while (deep.size() < MAX_PATH - 20) deep += "\\client-directory-level";
  for (size_t i = client_.size(); i != std::string::npos;
       i = deep.find('\\', i + 1)) {
    CreateDirectoryW(Sys(deep.substr(0, i)).c_str(), nullptr);
  }
  CreateDirectoryW(Sys(deep).c_str(), nullptr);
  ASSERT_TRUE(Exists(deep));
  const std::string nested =
      "data\\a-rather-long-directory-name\\another-long-directory-name";
  WriteArchive(deep + "\\data.grf",
               {Dir("data"), Dir("data\\a-rather-long-directory-name"),
                Dir(nested), File(nested + "\\file.bin", "deep")});
  ASSERT_GT((deep + "\\" + nested + "\\file.bin").size(),
            static_cast<size_t>(MAX_PATH));

  const CliRun run = Unpack(deep + "\\");
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(ReadWhole(deep + "\\" + nested + "\\file.bin"), "deep");
}

}  // namespace
}  // namespace quarlex
