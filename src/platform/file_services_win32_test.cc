// The Win32 file services, checked against what the system itself reports:
// the support the contract tests take from the system, and what only Windows
// has (either separator, letter case, long, relative and device paths, UTF-8
// names, read-only and held files). Everything is verified with the wide
// functions on extended-length paths, independently of the code under test.
#include <windows.h>
// windows.h maps ReplaceFile to ReplaceFileA; here it is the file services'
// own name.
#undef ReplaceFile

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "platform/file_services.h"
#include "platform/file_services_test_support.h"
#include "testkit/win32_files.h"

namespace quarlex {
namespace {

using testkit::Sys;
using testkit::Utf8;
using testkit::Wide;

DWORD Attributes(const std::string& path) {
  return GetFileAttributesW(Sys(path).c_str());
}

}  // namespace

namespace testsupport {

bool IsFile(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
bool IsDirectory(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string ReadWhole(const std::string& path) { return testkit::ReadWhole(path); }

void WriteWhole(const std::string& path, std::string_view content) {
  ASSERT_NO_THROW(testkit::WriteWhole(path, content)) << path;
}

void MakeDirectory(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(Sys(path).c_str(), nullptr)) << path;
}

// As the wide functions list them, in UTF-8, so that names keep every
// character.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((Sys(dir) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::string& dir) { testkit::RemoveTree(Sys(dir)); }

std::string NewScratchDirectory() {
  char temp[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0) return "";
  // Process ids are reused quickly under Wine; a leftover directory of an
  // earlier run must not be taken over.
  for (int attempt = 0;; ++attempt) {
    std::string root = std::string(temp, n) + "quarlex-fs-" +
                       std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(GetTickCount64()) + "-" + std::to_string(attempt);
    if (CreateDirectoryA(root.c_str(), nullptr)) return root;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
}

std::vector<ExistenceCase> SystemExistenceCases() {
  // Letter case, '\\' as a separator and the other wildcard.
  return {
      {"FILE", true},  {"file\\below", false}, {"dir\\..\\file", true},
      {"fil?", false}, {"missing\\x", false},
  };
}

std::vector<std::string> SpellingsOf(const std::string& name) {
  std::string turned = name;
  for (char& c : turned) {
    c = IsAsciiLower(c) ? ToAsciiUpper(c) : ToAsciiLower(c);
  }
  return {name, turned};
}

int64_t AvailableBytes(const std::string& dir) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA((dir + "\\").c_str(), &available, nullptr, nullptr)) {
    return -1;
  }
  return static_cast<int64_t>(available.QuadPart);
}

}  // namespace testsupport

namespace {

using testsupport::Bytes;
using testsupport::IsDirectory;
using testsupport::IsFile;
using testsupport::Listing;
using testsupport::MakeDirectory;
using testsupport::ReadWhole;
using testsupport::WriteWhole;
using Win32FileServicesTest = testsupport::FileServicesFixture;

TEST_F(Win32FileServicesTest, ReplaceFileTakesEitherSeparator) {
  MakeDirectory(P("a"));
  MakeDirectory(P("a\\b"));
  ASSERT_TRUE(ReplaceFile(*files_, root_ + "/a/b\\c.bin", Bytes("c")).ok());
  EXPECT_EQ(ReadWhole(P("a\\b\\c.bin")), "c");
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Listing(P("a\\b")), (std::vector<std::string>{"c.bin"}));
}

TEST_F(Win32FileServicesTest, FailedReplaceOfAReadOnlyOrHeldFileChangesNothing) {
  WriteWhole(P("locked"), "read-only");
  ASSERT_TRUE(SetFileAttributesW(Sys(P("locked")).c_str(), FILE_ATTRIBUTE_READONLY));
  WriteWhole(P("held"), "in use");
  // Another program holds the file open and does not allow it to be deleted
  // or renamed over.
  HANDLE holder =
      CreateFileW(Sys(P("held")).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  struct Case {
    std::string target;
    std::string operation;
  } cases[] = {
      {"locked", "replace file"},  // read-only
      {"held", "replace file"},    // open elsewhere
  };
  for (const auto& c : cases) {
    Status s = ReplaceFile(*files_, P(c.target), Bytes("data"));
    ASSERT_FALSE(s.ok()) << c.target;
    EXPECT_EQ(s.error().operation, c.operation) << c.target;
    EXPECT_EQ(s.error().path, P(c.target));
    EXPECT_FALSE(s.error().reason.empty());
  }
  CloseHandle(holder);

  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"held", "locked"}));
  EXPECT_EQ(ReadWhole(P("locked")), "read-only");
  EXPECT_TRUE(Attributes(P("locked")) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ReadWhole(P("held")), "in use");
}

TEST_F(Win32FileServicesTest, MakeDirectoryPathTakesEitherSeparator) {
  struct Case {
    std::string given;    // relative to the root
    std::string created;  // the deepest directory that must exist afterwards
  } cases[] = {
      {"x\\y\\z\\", "x\\y\\z"},
      {"s/t/u/", "s\\t\\u"},           // forward slashes
      {"m\\n/o\\", "m\\n\\o"},         // mixed
      {"p\\q", "p\\q"},                // no trailing separator: the last level too
      {"x\\y\\", "x\\y"},              // already there
      {"x\\y\\z\\w\\", "x\\y\\z\\w"},  // one below an existing one
  };
  for (const auto& c : cases) {
    Status s = files_->MakeDirectoryPath(P(c.given));
    EXPECT_TRUE(s.ok()) << c.given << ": " << s.error().ToString();
    EXPECT_TRUE(IsDirectory(P(c.created))) << c.given;
  }
}

TEST_F(Win32FileServicesTest, RelativePathsStartAtTheWorkingDirectory) {
  // An empty target directory text makes every path relative.
  char previous[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof previous, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  Status made = files_->MakeDirectoryPath("rel\\deeper\\");
  Status written = ReplaceFile(*files_, "rel\\deeper\\f.txt", Bytes("f"));
  auto exists = FileExists(*files_, "rel\\deeper\\f.txt");
  auto log = files_->OpenForAppending("FS.log");
  ASSERT_TRUE(SetCurrentDirectoryA(previous));

  EXPECT_TRUE(made.ok());
  ASSERT_TRUE(written.ok()) << written.error().ToString();
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  EXPECT_EQ(ReadWhole(P("rel\\deeper\\f.txt")), "f");
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Close().ok());
  EXPECT_TRUE(IsFile(P("FS.log")));
}

TEST_F(Win32FileServicesTest, PathsLongerThanMaxPathWork) {
  std::string dir = root_;
  while (dir.size() < MAX_PATH + 40) dir += "\\a-directory-name-of-some-length";
  const std::string file = dir + "\\inner\\entry.bin";
  ASSERT_GT(file.size(), static_cast<size_t>(MAX_PATH));

  Status made = files_->MakeDirectoryPath(dir + "\\inner\\");
  ASSERT_TRUE(made.ok()) << made.error().ToString();
  EXPECT_TRUE(IsDirectory(dir + "\\inner"));

  ASSERT_TRUE(ReplaceFile(*files_, file, Bytes("first")).ok());
  Status replaced = ReplaceFile(*files_, file, Bytes("second"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().ToString();
  EXPECT_EQ(ReadWhole(file), "second");

  auto exists = FileExists(*files_, file);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);

  auto read = files_->OpenForReading(file);
  ASSERT_TRUE(read.ok()) << read.error().ToString();
  std::vector<uint8_t> got(6);
  ASSERT_TRUE((*read)->ReadAt(0, got).ok());
  EXPECT_EQ(std::string(got.begin(), got.end()), "second");

  auto log = files_->OpenForAppending(dir + "\\FS.log");
  ASSERT_TRUE(log.ok()) << log.error().ToString();
  ASSERT_TRUE((*log)->WriteLine("line").ok());
  ASSERT_TRUE((*log)->Close().ok());
  EXPECT_EQ(ReadWhole(dir + "\\FS.log"), "line\r\n");
}

// Paths are UTF-8 whatever the ANSI code page is: a Korean and a Greek name
// on any system.
TEST_F(Win32FileServicesTest, NamesKeepEveryCharacter) {
  const std::string dir_name = "dir\xED\x81\xB4\xEB\x9D\xBC";  // "dir클라"
  const std::string file_name = "\xCE\xB1\xCE\xB2.txt";        // "αβ.txt"

  ASSERT_TRUE(files_->MakeDirectoryPath(P(dir_name + "\\")).ok());
  ASSERT_TRUE(ReplaceFile(*files_, P(dir_name + "\\" + file_name), Bytes("x")).ok());
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{dir_name}));
  EXPECT_EQ(Listing(P(dir_name)), (std::vector<std::string>{file_name}));
  auto exists = FileExists(*files_, P(dir_name + "\\" + file_name));
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(IsFile(P(dir_name + "\\" + file_name)));
}

// A path that is not UTF-8 names no file: every operation fails and says why.
TEST_F(Win32FileServicesTest, PathsThatAreNotUtf8AreRefused) {
  const std::string bad = P("caf\xE9.txt");  // a CP1252 byte
  auto exists = FileExists(*files_, bad);
  auto read = files_->OpenForReading(bad);
  auto log = files_->OpenForAppending(bad);
  Status made = files_->MakeDirectoryPath(P("caf\xE9\\"));
  Status written = ReplaceFile(*files_, bad, Bytes("x"));
  for (const Error* e :
       {exists.ok() ? nullptr : &exists.error(), read.ok() ? nullptr : &read.error(),
        log.ok() ? nullptr : &log.error(), made.ok() ? nullptr : &made.error(),
        written.ok() ? nullptr : &written.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->operation, "convert path");
    EXPECT_NE(e->reason.find("not valid UTF-8"), std::string::npos);
  }
  EXPECT_TRUE(Listing(root_).empty());
}

// The directory pass takes every form of path the other operations take.
TEST_F(Win32FileServicesTest, MakeDirectoryPathTakesEveryPathForm) {
  ASSERT_LT(root_.size() + 20, 248u);
  struct Case {
    std::string prefix;  // before the absolute root path
    std::string rel;
  } cases[] = {
      {"\\\\?\\", "long-form\\a\\b\\"},
      {"\\\\.\\", "device-form\\a\\b\\"},
      {"", "plain\\a\\b\\"},
  };
  for (const Case& c : cases) {
    Status made = files_->MakeDirectoryPath(c.prefix + P(c.rel));
    EXPECT_TRUE(made.ok()) << c.prefix << c.rel << ": "
                           << (made.ok() ? "" : made.error().ToString());
    EXPECT_TRUE(IsDirectory(P(c.rel.substr(0, c.rel.size() - 1)))) << c.rel;
    Status again = files_->MakeDirectoryPath(c.prefix + P(c.rel));
    EXPECT_TRUE(again.ok()) << c.rel;
    Status written = ReplaceFile(*files_, c.prefix + P(c.rel + "f.txt"), Bytes("f"));
    EXPECT_TRUE(written.ok()) << c.rel;
    EXPECT_EQ(ReadWhole(P(c.rel + "f.txt")), "f");
  }
}

// --- What can sit at a path -------------------------------------------------

// What a case puts at "<its own directory>\x"; links point into "outside",
// which no operation may change. FIFOs have no place in a Windows
// directory.
enum class Occupant {
  kNothing,
  kRegularFile,
  kDanglingLink,
  kLinkToFile,
  kDirectory,
};

const char* NameOf(Occupant o) {
  switch (o) {
    case Occupant::kNothing:
      return "nothing";
    case Occupant::kRegularFile:
      return "regular file";
    case Occupant::kDanglingLink:
      return "dangling link";
    case Occupant::kLinkToFile:
      return "link to a file";
    case Occupant::kDirectory:
      return "directory";
  }
  return "?";
}

bool IsLink(Occupant o) {
  return o == Occupant::kDanglingLink || o == Occupant::kLinkToFile;
}

class Win32OccupiedPathTest : public Win32FileServicesTest {
 protected:
  void SetUp() override {
    Win32FileServicesTest::SetUp();
    MakeDirectory(P("outside"));
    WriteWhole(P("outside\\file"), "old");
  }

  // A fresh directory holding `o` at x; returns the path of x, or "" when
  // the system cannot make a link (Wine may not).
  std::string Occupy(Occupant o) {
    const std::string dir = P("case-" + std::to_string(next_++));
    MakeDirectory(dir);
    const std::string x = dir + "\\x";
    switch (o) {
      case Occupant::kNothing:
        break;
      case Occupant::kRegularFile:
        WriteWhole(x, "old");
        break;
      case Occupant::kDanglingLink:
      case Occupant::kLinkToFile: {
        const std::string target =
            P(o == Occupant::kLinkToFile ? "outside\\file" : "outside\\none");
        // 0x2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
        // Wine's call reports success and makes nothing: only a reparse
        // point at the name counts.
        if (!CreateSymbolicLinkW(Sys(x).c_str(), Sys(target).c_str(), 0x2) ||
            Attributes(x) == INVALID_FILE_ATTRIBUTES ||
            (Attributes(x) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
          no_links_ = true;
          return "";
        }
        break;
      }
      case Occupant::kDirectory:
        MakeDirectory(x);
        break;
    }
    return x;
  }

  std::vector<std::string> Outside() {
    std::vector<std::string> state = Listing(P("outside"));
    state.push_back(ReadWhole(P("outside\\file")));
    return state;
  }

  void TearDown() override {
    if (no_links_) {
      std::printf(
          "[ NOTE     ] rows with links skipped: the system made no "
          "symbolic link\n");
    }
    Win32FileServicesTest::TearDown();
  }

  static constexpr Occupant kOccupants[] = {Occupant::kNothing, Occupant::kRegularFile,
                                            Occupant::kDanglingLink,
                                            Occupant::kLinkToFile, Occupant::kDirectory};
  int next_ = 0;
  bool no_links_ = false;
};

TEST_F(Win32OccupiedPathTest, StagedWriteReplacesWhateverIsThereButADirectory) {
  const auto outside = Outside();
  for (Occupant o : kOccupants) {
    SCOPED_TRACE(NameOf(o));
    const std::string x = Occupy(o);
    if (x.empty()) continue;
    const std::string dir = x.substr(0, x.rfind('\\'));
    auto staging = files_->BeginStage(x);
    if (o == Occupant::kDirectory) {
      ASSERT_FALSE(staging.ok());
      EXPECT_EQ(staging.error().operation, "replace file");
      EXPECT_TRUE(IsDirectory(x));
      continue;
    }
    ASSERT_TRUE(staging.ok()) << staging.error().ToString();
    ASSERT_TRUE((*staging)->Append(Bytes("ne")).ok());
    ASSERT_TRUE((*staging)->Append(Bytes("w")).ok());
    auto staged = (*staging)->Finish();
    ASSERT_TRUE(staged.ok()) << staged.error().ToString();
    EXPECT_EQ(staged->size, 3);
    EXPECT_EQ(staged->created, o == Occupant::kNothing);
    if (!staged->created) {
      EXPECT_EQ(staged->temporary_path.substr(0, dir.size() + 1), dir + "\\");
      EXPECT_EQ(ReadWhole(staged->temporary_path), "new");
    }
    ASSERT_TRUE(files_->CommitStagedFile(*staged).ok());
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"x"});
    EXPECT_EQ(ReadWhole(x), "new");
    EXPECT_EQ(Attributes(x) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  }
  EXPECT_EQ(Outside(), outside);
}

TEST_F(Win32OccupiedPathTest, InspectAndOpenSeeALinkAsItselfUnlessFollowing) {
  using K = FileInfo::Kind;
  struct Case {
    Occupant occupant;
    std::optional<K> not_following;
    std::optional<K> following;
    bool regular_for_comparing;  // OpenIfRegularFile opens it
    bool readable;               // OpenForReading opens it
  } cases[] = {
      {Occupant::kNothing, std::nullopt, std::nullopt, false, false},
      {Occupant::kRegularFile, K::kRegular, K::kRegular, true, true},
      {Occupant::kDanglingLink, K::kOther, std::nullopt, false, false},
      {Occupant::kLinkToFile, K::kOther, K::kRegular, false, true},
      {Occupant::kDirectory, K::kDirectory, K::kDirectory, false, false},
  };
  const auto outside_info = files_->Inspect(P("outside\\file"), false);
  ASSERT_TRUE(outside_info.ok() && outside_info->has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOf(c.occupant));
    const std::string x = Occupy(c.occupant);
    if (x.empty()) continue;
    for (bool follow : {false, true}) {
      SCOPED_TRACE(follow ? "following" : "not following");
      const auto& want = follow ? c.following : c.not_following;
      auto info = files_->Inspect(x, follow);
      ASSERT_TRUE(info.ok()) << info.error().ToString();
      ASSERT_EQ(info->has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ((*info)->kind, *want);
      EXPECT_EQ((*info)->size, *want == K::kRegular ? 3 : 0);
      // Followed, a link has the identity of the file it reaches.
      if (follow && c.occupant == Occupant::kLinkToFile) {
        EXPECT_EQ((*info)->identity, (*outside_info)->identity);
      } else {
        EXPECT_NE((*info)->identity, (*outside_info)->identity);
      }
    }
    auto compared = files_->OpenIfRegularFile(x);
    ASSERT_TRUE(compared.ok()) << compared.error().ToString();
    EXPECT_EQ(*compared != nullptr, c.regular_for_comparing);
    auto same = HasContent(*files_, x, Bytes("old"));
    ASSERT_TRUE(same.ok()) << same.error().ToString();
    EXPECT_EQ(*same, c.regular_for_comparing);
    auto read = files_->OpenForReading(x);
    EXPECT_EQ(read.ok(), c.readable);
    if (read.ok()) {
      auto followed = files_->Inspect(x, true);
      ASSERT_TRUE(followed.ok() && followed->has_value());
      EXPECT_EQ((*read)->Identity(), (*followed)->identity);
    }
  }
}

TEST_F(Win32OccupiedPathTest, LogIsAppendedOnlyToAFileAtItsOwnName) {
  const auto outside = Outside();
  for (Occupant o : kOccupants) {
    SCOPED_TRACE(NameOf(o));
    const std::string x = Occupy(o);
    if (x.empty()) continue;
    auto log = files_->OpenForAppending(x);
    if (IsLink(o) || o == Occupant::kDirectory) {
      ASSERT_FALSE(log.ok());
      EXPECT_EQ(log.error().operation, "open for appending");
      if (IsLink(o)) {
        EXPECT_NE(log.error().reason.find("symbolic link"), std::string::npos)
            << log.error().reason;
      }
      continue;
    }
    ASSERT_TRUE(log.ok()) << log.error().ToString();
    ASSERT_TRUE((*log)->WriteLine("line").ok());
    ASSERT_TRUE((*log)->Close().ok());
    EXPECT_EQ(ReadWhole(x),
              (o == Occupant::kNothing ? "" : "old") + std::string("line\r\n"));
  }
  EXPECT_EQ(Outside(), outside);
}

TEST_F(Win32FileServicesTest, SpellingsOfOneFileShareItsIdentity) {
  WriteWhole(P("a.txt"), "a");
  WriteWhole(P("b.txt"), "b");
  auto lower = files_->Inspect(P("a.txt"), false);
  auto upper = files_->Inspect(P("A.TXT"), false);
  auto other = files_->Inspect(P("b.txt"), false);
  ASSERT_TRUE(lower.ok() && upper.ok() && other.ok());
  ASSERT_TRUE(lower->has_value() && upper->has_value() && other->has_value());
  EXPECT_EQ((*lower)->identity, (*upper)->identity);
  EXPECT_NE((*lower)->identity, (*other)->identity);
  auto read = files_->OpenForReading(P("A.txt"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->Identity(), (*lower)->identity);
}

// --- Confinement against another process ------------------------------------
//
// What a confined run may write through when another program changes the
// target between the calls. Each row makes `p\t` (the target, inside `p`),
// `elsewhere` and `prep` (another program's), confines to `p\t\`, then takes
// its steps in order. Nothing may land in `elsewhere` but where a row says so.

// Makes `path` a junction (a mount point) to the directory `target`; false
// where the system cannot (Wine 8 refuses FSCTL_SET_REPARSE_POINT).
bool MakeJunction(const std::string& path, const std::string& target) {
  if (!CreateDirectoryW(Sys(path).c_str(), nullptr)) return false;
  HANDLE h =
      CreateFileW(Sys(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + Sys(target).substr(4);  // past "\\?\"
  const USHORT bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  // REPARSE_DATA_BUFFER for a mount point: tag, length, reserved, then the
  // offsets and lengths of the substitute and print names, then the names.
  std::vector<uint8_t> data(16 + bytes + 2 * sizeof(wchar_t), 0);
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(&data[at], &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, sizeof tag);
  put16(4, static_cast<USHORT>(data.size() - 8));
  put16(8, 0);                                              // substitute name offset
  put16(10, bytes);                                         // its length
  put16(12, static_cast<USHORT>(bytes + sizeof(wchar_t)));  // print name offset
  put16(14, 0);                                             // its length
  std::memcpy(&data[16], substitute.data(), bytes);
  DWORD got = 0;
  const BOOL ok =
      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                      static_cast<DWORD>(data.size()), nullptr, 0, &got, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(Sys(path).c_str());
  return ok && (Attributes(path) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

struct ConfinedStep {
  enum Kind {
    kWrite,             // a staged write of `a` below the target
    kMakeDirectories,   // MakeDirectoryPath of `a` below the target
    kMove,              // another program moves `a` to `b` (below the scratch root)
    kMoveWhereAllowed,  // the same, where the system allows it; the row ends if not
    kMakeDirectory,     // another program makes the directory `a` (scratch root)
    kJunction,          // another program makes `a` a junction to `b`
    kEnd,               // the confinement ends
  } kind;
  std::string a{};
  std::string b{};
  bool ok = true;             // what the step should come to
  std::string reason_part{};  // kWrite, kMakeDirectories: when not ok
};

struct ConfinedCase {
  const char* name;
  std::vector<std::string> directories;                        // before the run
  std::vector<std::pair<std::string, std::string>> junctions;  // before: path, target
  std::vector<ConfinedStep> steps;
  std::vector<std::string> in_elsewhere;  // what elsewhere holds at the end
  friend void PrintTo(const ConfinedCase& c, std::ostream* os) { *os << c.name; }
};

class Win32ConfinedWritesTest : public Win32FileServicesTest,
                                public ::testing::WithParamInterface<ConfinedCase> {};

TEST_P(Win32ConfinedWritesTest, WritesStayInTheTargetAsItWasWhenTheRunBegan) {
  const ConfinedCase& c = GetParam();
  for (const char* d : {"p", "p\\t", "elsewhere", "prep"}) MakeDirectory(P(d));
  for (const std::string& d : c.directories) MakeDirectory(P(d));
  for (const auto& [path, target] : c.junctions) {
    if (!MakeJunction(P(path), P(target))) {
      GTEST_SKIP() << "the system makes no junction here";
    }
  }
  ASSERT_TRUE(files_->ConfineWritesBelow(P("p\\t\\")).ok());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const ConfinedStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + step.a);
    Status status;
    switch (step.kind) {
      case ConfinedStep::kWrite:
        status = ReplaceFile(*files_, P("p\\t\\" + step.a), Bytes("x"));
        break;
      case ConfinedStep::kMakeDirectories:
        status = files_->MakeDirectoryPath(P("p\\t\\" + step.a));
        break;
      case ConfinedStep::kMove: {
        const BOOL moved = MoveFileExW(Sys(P(step.a)).c_str(), Sys(P(step.b)).c_str(), 0);
        const DWORD code = GetLastError();
        ASSERT_EQ(moved != FALSE, step.ok) << "system error " << code;
        if (!moved) {
          EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        continue;
      }
      case ConfinedStep::kMoveWhereAllowed:
        if (!MoveFileExW(Sys(P(step.a)).c_str(), Sys(P(step.b)).c_str(), 0)) {
          std::printf(
              "[ NOTE     ] the system refused to move %s (error %lu): "
              "nothing below it could move\n",
              step.a.c_str(), GetLastError());
          EXPECT_TRUE(Listing(P("elsewhere")).empty());
          ASSERT_TRUE(files_->ConfineWritesBelow("").ok());
          return;
        }
        // The services look for a moved target at most every 10 ms.
        Sleep(30);
        continue;
      case ConfinedStep::kMakeDirectory:
        MakeDirectory(P(step.a));
        continue;
      case ConfinedStep::kJunction:
        if (!MakeJunction(P(step.a), P(step.b))) {
          GTEST_SKIP() << "the system makes no junction here";
        }
        continue;
      case ConfinedStep::kEnd:
        ASSERT_TRUE(files_->ConfineWritesBelow("").ok());
        continue;
    }
    if (step.ok) {
      EXPECT_TRUE(status.ok()) << status.error().ToString();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().reason.find(step.reason_part), std::string::npos)
          << status.error().reason;
    }
  }
  EXPECT_EQ(Listing(P("elsewhere")), c.in_elsewhere);
  ASSERT_TRUE(files_->ConfineWritesBelow("").ok());
}

using S = ConfinedStep;
INSTANTIATE_TEST_SUITE_P(
    Rows, Win32ConfinedWritesTest,
    ::testing::Values(
        // The target itself is held: no other program renames it away.
        ConfinedCase{"TheTargetCannotBeRenamedAway",
                     {"p\\t\\d"},
                     {},
                     {{S::kWrite, "d\\a"},
                      {S::kMove, "p\\t", "elsewhere\\t", false},
                      {S::kWrite, "d\\b"},
                      {S::kEnd},
                      {S::kMove, "p\\t", "elsewhere\\t"}},
                     {"t"}},
        // Where the system lets a directory above it move (Wine does), the
        // target is written to no more, not even where a new one stands.
        ConfinedCase{
            "TheTargetMovedWithItsParentAndReplaced",
            {"p\\t\\d"},
            {},
            {{S::kWrite, "d\\a"},
             {S::kMoveWhereAllowed, "p", "elsewhere\\p"},
             {S::kMakeDirectory, "p"},
             {S::kMakeDirectory, "p\\t"},
             {S::kMakeDirectory, "p\\t\\d"},
             {S::kWrite, "d\\b", "", false, "moved or replaced during the run"},
             {S::kMakeDirectories, "e\\", "", false, "moved or replaced during the run"}},
            {"p"}},
        // A directory the run has written into stays where it is until the
        // run ends; its writes never follow it out of the target.
        ConfinedCase{"ADirectoryInUseCannotBeMovedOut",
                     {"p\\t\\d"},
                     {},
                     {{S::kWrite, "d\\a"},
                      {S::kMove, "p\\t\\d", "elsewhere\\d", false},
                      {S::kWrite, "d\\b"},
                      {S::kMakeDirectories, "d\\e\\"},
                      {S::kMove, "p\\t\\d\\e", "elsewhere\\e", false},
                      {S::kWrite, "d\\e\\c"},
                      {S::kEnd},
                      {S::kMove, "p\\t\\d", "elsewhere\\d"}},
                     {"d"}},
        // One replaced before the run used it is the target's directory now.
        ConfinedCase{"ADirectoryReplacedBeforeTheRunUsedIt",
                     {"p\\t\\d"},
                     {},
                     {{S::kMove, "p\\t\\d", "elsewhere\\d"},
                      {S::kMakeDirectory, "p\\t\\d"},
                      {S::kWrite, "d\\a"}},
                     {"d"}},
        ConfinedCase{
            "AJunctionMadeDuringTheRun",
            {"p\\t\\d"},
            {},
            {{S::kWrite, "d\\a"},
             {S::kJunction, "p\\t\\d\\l", "elsewhere"},
             {S::kWrite, "d\\l\\f", "", false, "appeared at 'l' during the run"}},
            {}},
        ConfinedCase{"ADirectorySwappedForAJunctionBeforeTheRunUsedIt",
                     {"p\\t\\d"},
                     {},
                     {{S::kMove, "p\\t\\d", "prep\\d"},
                      {S::kJunction, "p\\t\\d", "elsewhere"},
                      {S::kWrite, "d\\f", "", false, "appeared at 'd' during the run"},
                      {S::kMakeDirectories, "d\\e\\", "", false,
                       "appeared at 'd' during the run"}},
                     {}},
        ConfinedCase{"AJunctionTheUserMadeIsFollowed",
                     {"p\\t\\d"},
                     {{"p\\t\\d\\l", "elsewhere"}},
                     {{S::kWrite, "d\\a"}, {S::kWrite, "d\\l\\f"}},
                     {"f"}},
        ConfinedCase{
            "AnOldJunctionInADirectoryMovedIn",
            {"prep\\s"},
            {{"prep\\s\\l", "elsewhere"}},
            {{S::kMakeDirectories, "d\\"},
             {S::kMove, "prep\\s", "p\\t\\s"},
             {S::kWrite, "s\\l\\f", "", false, "was moved or replaced during the run"}},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program moves the directory being written into out of the target
// and back, as fast as it can, while four threads write 500 files each into
// it: once the first write has resolved it, it is held, every move is
// refused, and every file lands in the target.
TEST_F(Win32FileServicesTest, ADirectoryBeingWrittenIntoIsNeverMovedOutOfTheTarget) {
  for (const char* d : {"t", "t\\d", "elsewhere"}) MakeDirectory(P(d));
  ASSERT_TRUE(files_->ConfineWritesBelow(P("t\\")).ok());
  ASSERT_TRUE(ReplaceFile(*files_, P("t\\d\\first"), Bytes("x")).ok());
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread other([&] {
    const std::wstring from = Sys(P("t\\d")), to = Sys(P("elsewhere\\d"));
    while (!done.load()) {
      if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
        ++moved;
        MoveFileExW(to.c_str(), from.c_str(), 0);
      }
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int f = 0; f < 500; ++f) {
        const std::string name = "t\\d\\f" + std::to_string(w) + "-" + std::to_string(f);
        if (!ReplaceFile(*files_, P(name), Bytes("x")).ok()) ++failed;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  other.join();
  ASSERT_TRUE(files_->ConfineWritesBelow("").ok());
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Listing(P("t\\d")).size(), 2001u);
  EXPECT_TRUE(Listing(P("elsewhere")).empty());
}

}  // namespace
}  // namespace quarlex
