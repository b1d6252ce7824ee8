// The POSIX file services: the support the contract tests take from the
// system, and what only POSIX has (a '\\' inside a name, links, FIFOs,
// permission bits, file size limits, a full disk).
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/file_services_test_support.h"

namespace quarlex {

namespace fs = std::filesystem;

namespace testsupport {

// Returns the path of a new, empty directory, or "" when none could be made. mkdtemp writes the
// generated letters over the X's in place, so the template has to be a writable array and not a
// pointer to a literal.
std::string NewScratchDirectory() {
  char tmpl[] = "/tmp/quarlex-fs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  return tmpl;
}

// Takes the error_code overload so that a failed cleanup is dropped and does not throw. remove_all
// deletes symbolic links themselves and leaves what they point at.
void RemoveTree(const std::string& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A file that cannot be opened gives "<unreadable>", which keeps it apart from an empty file,
// whose result is "". Opening a FIFO here could block, so callers sort those out first.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<unreadable>";
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the file or truncates what was there. The stream is a temporary, so it is flushed and
// closed by the end of the statement and the content can be read back right after. Errors are not
// reported.
void WriteWhole(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// create_directory returns false for a directory that already exists, so this fails the test then
// as well; the parent has to exist. A failed ASSERT returns from this helper only, and the caller
// runs on.
void MakeDirectory(const std::string& path) {
  ASSERT_TRUE(fs::create_directory(path)) << path;
}

// Follows symbolic links, as IsDirectory does: a link to a file counts as a file. Tests that care
// about the link itself use is_symlink or symlink_status.
bool IsFile(const std::string& path) { return fs::is_regular_file(path); }

bool IsDirectory(const std::string& path) { return fs::is_directory(path); }

// The bare names one level down. The order of directory iteration is unspecified, so the names are
// sorted to let tests compare against a fixed vector.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<ExistenceCase> SystemExistenceCases() {
  // A '\\' is part of a name: "dir\\..\\file" is one missing file.
  return {{"dir\\..\\file", false}};
}

// A list of one, the name exactly as given: no other separator or letter case is offered as a
// second way to reach the same file.
std::vector<std::string> SpellingsOf(const std::string& name) { return {name}; }

// `available` is what an unprivileged process may use, which can be less than `free` where the
// file system keeps blocks in reserve.
int64_t AvailableBytes(const std::string& dir) {
  return static_cast<int64_t>(fs::space(dir).available);
}

}  // namespace testsupport

namespace {

using testsupport::Bytes;
using testsupport::Listing;
using testsupport::ReadWhole;
using testsupport::WriteWhole;
using FileServicesTest = testsupport::FileServicesFixture;

// The core builds paths in '/' (JoinEntryPath); a '\\' that reaches the
// system belongs to the name, as it does for the system itself.
TEST_F(FileServicesTest, ReplaceFileKeepsBackslashesInNames) {
  // A decoy: were '\\' taken as a separator, the write below would succeed and land in a/b as
  // c.bin. The empty listing at the end rules that out.
  fs::create_directories(P("a/b"));
  ASSERT_TRUE(ReplaceFile(*files_, P("a\\b\\c.bin"), Bytes("c")).ok());
  EXPECT_EQ(ReadWhole(P("a\\b\\c.bin")), "c");
  EXPECT_EQ(Listing(P("a/b")), std::vector<std::string>{});
}

// Replacing acts on the name, not on what it leads to: the link gives way to a regular file, and
// the file it pointed at keeps its content.
TEST_F(FileServicesTest, ReplaceFileDoesNotWriteThroughALink) {
  WriteWhole(P("outside"), "precious");
  fs::create_symlink(P("outside"), P("link"));
  ASSERT_TRUE(ReplaceFile(*files_, P("link"), Bytes("new")).ok());
  EXPECT_EQ(ReadWhole(P("outside")), "precious");
  EXPECT_FALSE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadWhole(P("link")), "new");
}

TEST_F(FileServicesTest, MakeDirectoryPathKeepsBackslashesInNames) {
  // A '\\' belongs to a name: one directory "p\\q" holding "r\\".
  EXPECT_TRUE(files_->MakeDirectoryPath(P("p\\q/r\\")).ok());
  EXPECT_TRUE(fs::is_directory(P("p\\q/r\\")));
  // Splitting at the '\\' would have left a directory "p" behind.
  EXPECT_FALSE(fs::exists(P("p")));
}

// --- What can sit at a path -------------------------------------------------

// What a case puts at the path under test, in a directory of its own; links
// point at `outside`, a directory beside it that no operation may change.
enum class Occupant {
  kNothing,
  kRegularFile,
  kDanglingLink,
  kLinkToFile,
  kLinkToFifo,
  kFifo,
  kDirectory,
};

// Labels for SCOPED_TRACE, so a failure inside a loop says which occupant it concerns. The switch
// has no default, which lets a compiler warn about an enumerator without a label; "?" is for
// values outside the enum.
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
    case Occupant::kLinkToFifo:
      return "link to a FIFO";
    case Occupant::kFifo:
      return "FIFO";
    case Occupant::kDirectory:
      return "directory";
  }
  return "?";
}

// The tests that loop over all occupants take them from here, so a new enumerator has to be added
// by hand or those loops silently skip it.
constexpr Occupant kOccupants[] = {
    Occupant::kNothing,    Occupant::kRegularFile, Occupant::kDanglingLink,
    Occupant::kLinkToFile, Occupant::kLinkToFifo,  Occupant::kFifo,
    Occupant::kDirectory,
};

// The state of everything below `dir`, links and FIFOs included, without
// opening anything that could block.
std::map<std::string, std::string> Describe(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    // symlink_status looks at the entry itself. With status() a link to a FIFO would be described
    // as a FIFO, and a dangling link as nothing at all.
    const auto status = fs::symlink_status(e.path());
    if (fs::is_symlink(status)) {
      tree[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (fs::is_fifo(status)) {
      tree[rel] = "fifo";
    } else if (fs::is_directory(status)) {
      tree[rel] = "dir";
    } else {
      // Reached only after links, FIFOs and directories are sorted out, which is what makes
      // opening the entry harmless here.
      tree[rel] = "file:" + ReadWhole(e.path());
    }
  }
  return tree;
}

// Puts one occupant at a time at a path and keeps the link targets in `outside`, so a test can
// compare `outside` before and after to see whether an operation reached through a link.
class OccupiedPathTest : public FileServicesTest {
 protected:
  void SetUp() override {
    // The base comes first: P() gives paths below the scratch root that the base fixture prepares.
    FileServicesTest::SetUp();
    fs::create_directory(P("outside"));
    // The same three bytes Occupy writes into a regular file. Tests rely on that: sizes are
    // expected to be 3, and a link to an equal file must still be told from the file itself.
    WriteWhole(P("outside/file"), "old");
    ASSERT_EQ(mkfifo(P("outside/fifo").c_str(), 0600), 0);
  }

  // A fresh directory holding `o` at "<dir>/x"; returns the path of x.
  std::string Occupy(Occupant o) {
    // The counter gives each call its own directory, case-0, case-1 and so on, so a listing of it
    // shows only what this one case left behind.
    const std::string dir = P(std::string("case-") + std::to_string(next_++));
    fs::create_directory(dir);
    const std::string x = dir + "/x";
    switch (o) {
      case Occupant::kNothing:
        break;
      case Occupant::kRegularFile:
        WriteWhole(x, "old");
        break;
      case Occupant::kDanglingLink:
        // The target's directory exists though the target does not, so an operation that writes
        // through the link would create outside/none and show up in Outside().
        fs::create_symlink(P("outside/none"), x);
        break;
      case Occupant::kLinkToFile:
        fs::create_symlink(P("outside/file"), x);
        break;
      case Occupant::kLinkToFifo:
        fs::create_symlink(P("outside/fifo"), x);
        break;
      case Occupant::kFifo:
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(mkfifo(x.c_str(), 0600), 0);
        break;
      case Occupant::kDirectory:
        fs::create_directory(x);
        break;
    }
    return x;
  }

  std::map<std::string, std::string> Outside() { return Describe(P("outside")); }

  int next_ = 0;
};

// Takes each occupant through BeginStage, Append, Finish and CommitStagedFile. The name must keep
// its old occupant until the commit, and afterwards hold a regular file with the new content,
// whatever kind it was before.
TEST_F(OccupiedPathTest, StagedWriteReplacesWhateverIsThereButADirectory) {
  const auto outside = Outside();
  for (Occupant o : kOccupants) {
    SCOPED_TRACE(NameOf(o));
    const std::string x = Occupy(o);
    const fs::path dir = fs::path(x).parent_path();
    const auto before = Describe(dir);
    auto staging = files_->BeginStage(x);
    // A directory is refused at BeginStage, before any content is taken, and the unchanged
    // snapshot shows that no temporary file was left beside it.
    if (o == Occupant::kDirectory) {
      ASSERT_FALSE(staging.ok());
      EXPECT_EQ(staging.error().operation, "replace file");
      EXPECT_EQ(staging.error().path, x);
      EXPECT_EQ(Describe(dir), before);
      continue;
    }
    ASSERT_TRUE(staging.ok()) << staging.error().ToString();
    // Two pieces, "ne" and "w", so that the size of 3 and the content "new" also show that appends
    // add up.
    ASSERT_TRUE((*staging)->Append(Bytes("ne")).ok());
    ASSERT_TRUE((*staging)->Append(Bytes("w")).ok());
    auto staged = (*staging)->Finish();
    ASSERT_TRUE(staged.ok()) << staged.error().ToString();
    EXPECT_EQ(staged->path, x);
    EXPECT_EQ(staged->size, 3);
    // Only an empty name is created in place; a link, even a dangling one,
    // counts as something there.
    EXPECT_EQ(staged->created, o == Occupant::kNothing);
    if (!staged->created) {
      EXPECT_EQ(Describe(dir).at("x"), before.at("x"));  // untouched until the commit
      // The temporary file sits in the directory of its target, which keeps both names on one file
      // system; a rename cannot cross from one to another.
      EXPECT_EQ(fs::path(staged->temporary_path).parent_path(), dir);
      EXPECT_EQ(ReadWhole(staged->temporary_path), "new");
    }
    ASSERT_TRUE(files_->CommitStagedFile(*staged).ok());
    // The whole directory is compared, not just x: a leftover temporary name would be an extra
    // entry, and a link that survived would read "link:" and not "file:".
    EXPECT_EQ(Describe(dir), (std::map<std::string, std::string>{{"x", "file:new"}}));
  }
  EXPECT_EQ(Outside(), outside);
}

// Runs each occupant through Inspect twice, with and without following links, and checks the
// reported identity against the device and inode the system gives for the expected file.
TEST_F(OccupiedPathTest, InspectDescribesTheLinkOrWhatItReaches) {
  struct Expected {
    std::optional<FileInfo::Kind> kind;  // nullopt: nothing is there
    std::string same_file_as;            // "" or the file whose identity it has
  };
  struct Case {
    Occupant occupant;
    Expected not_following;
    Expected following;
  };
  using K = FileInfo::Kind;
  // Stands for the path under test in the table; the loop swaps it for the path Occupy returned.
  // Other names in the table are taken below the scratch root.
  const std::string x = "x";
  const Case cases[] = {
      {Occupant::kNothing, {std::nullopt, ""}, {std::nullopt, ""}},
      {Occupant::kRegularFile, {K::kRegular, x}, {K::kRegular, x}},
      {Occupant::kDanglingLink, {K::kOther, x}, {std::nullopt, ""}},
      {Occupant::kLinkToFile, {K::kOther, x}, {K::kRegular, "outside/file"}},
      {Occupant::kLinkToFifo, {K::kOther, x}, {K::kOther, "outside/fifo"}},
      {Occupant::kFifo, {K::kOther, x}, {K::kOther, x}},
      {Occupant::kDirectory, {K::kDirectory, x}, {K::kDirectory, x}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOf(c.occupant));
    const std::string path = Occupy(c.occupant);
    for (bool follow : {false, true}) {
      SCOPED_TRACE(follow ? "following links" : "not following links");
      const Expected& want = follow ? c.following : c.not_following;
      auto info = files_->Inspect(path, follow);
      ASSERT_TRUE(info.ok()) << info.error().ToString();
      // Nothing at the path is a successful answer holding no value, not an error. A dangling link
      // gives that only when followed; unfollowed it is an entry of kind kOther.
      ASSERT_EQ(info->has_value(), want.kind.has_value());
      if (!want.kind) continue;
      EXPECT_EQ((*info)->kind, *want.kind);
      // Size is reported for regular files only, 3 for "old". Links, FIFOs and directories give 0,
      // even where the system's own st_size is larger.
      EXPECT_EQ((*info)->size, *want.kind == K::kRegular ? 3 : 0);
      struct stat st;
      const std::string same = want.same_file_as == x ? path : P(want.same_file_as);
      // lstat, so that for an unfollowed link the expected identity is that of the link and not of
      // its target.
      ASSERT_EQ(lstat(same.c_str(), &st), 0);
      EXPECT_EQ((*info)->identity, (FileIdentity{static_cast<uint64_t>(st.st_dev),
                                                 static_cast<uint64_t>(st.st_ino)}));
    }
  }
  // Here a component on the way is a regular file, which the system reports differently from a
  // missing name. Inspect must still answer that nothing is there.
  auto below_a_file = files_->Inspect(P("outside/file/x"), false);
  ASSERT_TRUE(below_a_file.ok());
  EXPECT_FALSE(below_a_file->has_value());
}

// OpenIfRegularFile and HasContent must agree: for anything but a regular file the first succeeds
// with a null pointer and the second succeeds with false, so a caller need not treat those
// occupants as errors.
TEST_F(OccupiedPathTest, OnlyARegularFileFoundWithoutFollowingIsOpenedForComparing) {
  const auto outside = Outside();
  for (Occupant o : kOccupants) {
    SCOPED_TRACE(NameOf(o));
    const std::string x = Occupy(o);
    // A FIFO must not block the call: it is never opened for reading.
    auto opened = files_->OpenIfRegularFile(x);
    ASSERT_TRUE(opened.ok()) << opened.error().ToString();
    ASSERT_EQ(*opened != nullptr, o == Occupant::kRegularFile);
    auto same = HasContent(*files_, x, Bytes("old"));
    ASSERT_TRUE(same.ok()) << same.error().ToString();
    // A link to an equal file is not the file: it is to be replaced.
    EXPECT_EQ(*same, o == Occupant::kRegularFile);
    if (*opened == nullptr) continue;
    // ReadAt fills the buffer it is given, so the buffer's size sets how much is read: three bytes
    // from offset 0.
    std::vector<uint8_t> got(3);
    ASSERT_TRUE((*opened)->ReadAt(0, got).ok());
    EXPECT_EQ(std::string(got.begin(), got.end()), "old");
  }
  EXPECT_EQ(Outside(), outside);
}

// Unlike the comparing open above, this one follows links and fails when there is no regular file
// at the end, a missing name included.
TEST_F(OccupiedPathTest, OpenForReadingFollowsLinksButReadsOnlyRegularFiles) {
  for (Occupant o : kOccupants) {
    SCOPED_TRACE(NameOf(o));
    const std::string x = Occupy(o);
    // A FIFO, or a link to one, fails at once instead of waiting for a
    // writer.
    auto opened = files_->OpenForReading(x);
    const bool readable = o == Occupant::kRegularFile || o == Occupant::kLinkToFile;
    ASSERT_EQ(opened.ok(), readable) << (opened.ok() ? "" : opened.error().ToString());
    if (!readable) {
      EXPECT_EQ(opened.error().operation, "open for reading");
      // The reason is pinned only for the FIFO cases; for nothing, a dangling link and a directory
      // just the operation is checked.
      if (o == Occupant::kFifo || o == Occupant::kLinkToFifo) {
        EXPECT_EQ(opened.error().reason, "not a regular file");
      }
      continue;
    }
    EXPECT_EQ((*opened)->Length(), 3);
    // Follows links because the opened file is the link's target; without following, the identity
    // would be the link's and differ for kLinkToFile.
    auto info = files_->Inspect(x, /*follow_links=*/true);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ((*opened)->Identity(), (*info)->identity);
  }
}

// Appending refuses links of any sort, even to a regular file, so a log line cannot end up in a
// file under another name. The table gives a part of the expected reason for each refusal.
TEST_F(OccupiedPathTest, LogIsAppendedOnlyToARegularFileAtItsOwnName) {
  const auto outside = Outside();
  struct Case {
    Occupant occupant;
    std::string reason;  // "" when the log opens
  } cases[] = {
      {Occupant::kNothing, ""},
      {Occupant::kRegularFile, ""},
      {Occupant::kDanglingLink, "symbolic link"},
      {Occupant::kLinkToFile, "symbolic link"},
      {Occupant::kLinkToFifo, "symbolic link"},
      {Occupant::kFifo, "not a regular file"},
      {Occupant::kDirectory, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOf(c.occupant));
    const std::string x = Occupy(c.occupant);
    const fs::path dir = fs::path(x).parent_path();
    const auto before = Describe(dir);
    auto log = files_->OpenForAppending(x);
    if (!c.reason.empty()) {
      ASSERT_FALSE(log.ok());
      EXPECT_EQ(log.error().operation, "open for appending");
      EXPECT_EQ(log.error().path, x);
      EXPECT_NE(log.error().reason.find(c.reason), std::string::npos)
          << log.error().reason;
      // A refusal leaves no trace: nothing is created and the occupant stays as it was.
      EXPECT_EQ(Describe(dir), before);
      continue;
    }
    ASSERT_TRUE(log.ok()) << log.error().ToString();
    ASSERT_TRUE((*log)->WriteLine("line").ok());
    ASSERT_TRUE((*log)->Close().ok());
    // Old content stays in front and the line gets "\r\n": "oldline\r\n" over an existing file,
    // "line\r\n" in a new one.
    EXPECT_EQ(ReadWhole(x),
              (c.occupant == Occupant::kNothing ? "" : "old") + std::string("line\r\n"));
    auto info = files_->Inspect(x, false);
    ASSERT_TRUE(info.ok() && info->has_value());
    // Asked after Close, so the log has to keep its identity beyond the life of its open file.
    EXPECT_EQ((*log)->Identity(), (*info)->identity);
  }
  EXPECT_EQ(Outside(), outside);
}

// --- Staged writes -----------------------------------------------------------

TEST_F(FileServicesTest, ReplacementKeepsThePermissionBits) {
  // Fixes the process-wide mask so the bits of the new file below do not depend on who runs the
  // test: 0666 without 022 is 0644.
  const mode_t old_umask = umask(022);
  for (mode_t mode : {0600, 0640, 0755, 0444}) {
    SCOPED_TRACE(std::to_string(mode));
    const std::string path = P("f" + std::to_string(mode));
    WriteWhole(path, "old");
    // chmod ignores the umask, so the file has exactly `mode`. With 0444 an ordinary user could
    // not open it for writing, so replacing it has to work without writing into the old file.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(ReplaceFile(*files_, path, Bytes("new")).ok());
    EXPECT_EQ(ReadWhole(path), "new");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 07777 drops the file type from st_mode and keeps the permission bits together with
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // A new file gets the usual bits.
  ASSERT_TRUE(ReplaceFile(*files_, P("fresh"), Bytes("x")).ok());
  struct stat st;
  ASSERT_EQ(stat(P("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  umask(old_umask);
}

// --- The log's lock and its whole-or-absent writes ----------------------------

// Makes writes past `limit` bytes of a file fail with EFBIG (as on a full
// disk) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit narrowed = old_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    narrowed.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &narrowed) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes before the handler comes back, so there is no moment when the limit holds and
    // the signal could kill the process.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_;
  void (*old_handler_)(int);
  bool ok_;
};

// --- confinement against another process ---------------------------------
//
// What a confined run may write through, when another process changes the
// target between the calls: each row sets up `t/` (the target), `elsewhere/`
// and `prep/` (another process's), confines to `t/`, then takes its steps
// in order. Nothing may ever land in `elsewhere/` but where a row says so.
struct ConfinedStep {
  // kWrite and kMakeDirectories go through files_ and have their status checked. The other three
  // play the other process with direct file system calls. The rows fill these fields by position,
  // so a new field belongs at the end.
  enum Kind { kWrite, kMakeDirectories, kLink, kExchange, kMove } kind;
  std::string a{};  // a path below t/ (kExchange, kMove: below the scratch root)
  std::string b{};  // kLink: the link's text; kExchange, kMove: the other path
  bool ok = true;   // kWrite, kMakeDirectories
  std::string reason_part{};  // when not ok
};

struct ConfinedCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> directories;                    // before, below root
  std::vector<std::pair<std::string, std::string>> links;  // before: path, text
  std::vector<ConfinedStep> steps;
  std::vector<std::string> in_elsewhere;  // what elsewhere/ holds at the end
  // Found by GoogleTest through argument-dependent lookup; it prints the row's name in place of
  // the raw bytes of the struct.
  friend void PrintTo(const ConfinedCase& c, std::ostream* os) { *os << c.name; }
};

using W = ConfinedStep;
// The expected reason names the component that is the link, 'l', and not the whole path d/l/f.
const ConfinedStep kAppeared{W::kWrite, "d/l/f", "", false,
                             "a symbolic link appeared at 'l' during the run"};

class ConfinedWritesTest : public testsupport::FileServicesFixture,
                           public ::testing::WithParamInterface<ConfinedCase> {};

// Plays one row. Links in place before ConfineWritesBelow may be followed, even out of t/; links
// that turn up later, or come in with an exchanged directory, must stop the write.
TEST_P(ConfinedWritesTest, FollowOnlyLinksOnTheWayThatWasThere) {
  const ConfinedCase& c = GetParam();
  for (const char* d : {"t", "elsewhere", "prep"}) fs::create_directory(P(d));
  for (const std::string& d : c.directories) fs::create_directories(P(d));
  // The text is relative to the link's own directory: "../../elsewhere" at t/data/sprite leads
  // from t/data up to the scratch root and into elsewhere.
  for (const auto& [path, text] : c.links) fs::create_directory_symlink(text, P(path));
  // Comes after the row's directories and links and before its steps; this order decides what
  // counts as having been there.
  ASSERT_TRUE(files_->ConfineWritesBelow(P("t/")).ok());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const ConfinedStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + step.a);
    Status status;
    switch (step.kind) {
      case W::kWrite:
        status = ReplaceFile(*files_, P("t/" + step.a), Bytes("x"));
        break;
      case W::kMakeDirectories:
        status = files_->MakeDirectoryPath(P("t/" + step.a));
        break;
      case W::kLink:
        fs::create_directory_symlink(step.b, P("t/" + step.a));
        // Continues the loop over steps, not the switch, so steps of the other process skip the
        // status check below.
        continue;
      case W::kExchange:
        // RENAME_EXCHANGE swaps the two names in one atomic step, so the path is never missing in
        // between. Both names have to exist.
        ASSERT_EQ(::renameat2(AT_FDCWD, P(step.a).c_str(), AT_FDCWD, P(step.b).c_str(),
                              RENAME_EXCHANGE),
                  0)
            << std::strerror(errno);
        continue;
      case W::kMove:
        ASSERT_EQ(::rename(P(step.a).c_str(), P(step.b).c_str()), 0)
            << std::strerror(errno);
        continue;
    }
    if (step.ok) {
      EXPECT_TRUE(status.ok()) << status.error().reason;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().reason.find(step.reason_part), std::string::npos)
          << status.error().reason;
    }
  }
  // Catches a write that was reported as refused but landed anyway, and shows that the permitted
  // ones arrived through the old link.
  EXPECT_EQ(Listing(P("elsewhere")), c.in_elsewhere);
  ASSERT_TRUE(files_->ConfineWritesBelow("").ok());
}

// In TheRunsOwnDirectorySwappedForOneHoldingAnOldLink the run makes d/l/ and writes d/l/f, then
// prep/s takes the place of t/d. Its l is a link to elsewhere, so the same path must now fail. In
// the row swapped after a write into d, d/x/b still succeeds, since plain directories lead nowhere
// outside; only d/x/l/f, which passes a link, is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfinedWritesTest,
    ::testing::Values(
        ConfinedCase{"UserLinkBelowADirectoryTheRunWroteInto",
                     {"t/data"},
                     {{"t/data/sprite", "../../elsewhere"}},
                     {{W::kWrite, "data/a"}, {W::kWrite, "data/sprite/b"}},
                     {"b"}},
        ConfinedCase{
            "UserLinkDeepAmongDirectoriesThatWereThere",
            {"t/a/b"},
            {{"t/a/b/c", "../../../elsewhere"}},
            {{W::kWrite, "a/b/c/f"}, {W::kWrite, "a/b/g"}, {W::kWrite, "a/b/c/h"}},
            {"f", "h"}},
        ConfinedCase{"LinkMadeDuringTheRun",
                     {"t/d"},
                     {},
                     {{W::kLink, "d/l", "../../elsewhere"}, kAppeared},
                     {}},
        ConfinedCase{
            "TheRunsOwnDirectorySwappedForOneHoldingAnOldLink",
            {"prep/s"},
            {{"prep/s/l", "../../elsewhere"}},
            {{W::kMakeDirectories, "d/l/"},
             {W::kWrite, "d/l/f"},
             {W::kExchange, "t/d", "prep/s"},
             {W::kWrite, "d/l/f", "", false, "was moved or replaced during the run"}},
            {}},
        ConfinedCase{
            "ADirectoryThatWasThereSwappedBeforeTheRunUsedIt",
            {"t/d", "prep/s"},
            {{"prep/s/l", "../../elsewhere"}},
            {{W::kExchange, "t/d", "prep/s"},
             {W::kWrite, "d/l/f", "", false, "was moved or replaced during the run"}},
            {}},
        ConfinedCase{
            "ADirectoryThatWasThereSwappedAfterTheRunWroteIntoIt",
            {"t/d", "prep/s/x"},
            {{"prep/s/x/l", "../../../elsewhere"}},
            {{W::kWrite, "d/a"},
             {W::kExchange, "t/d", "prep/s"},
             {W::kWrite, "d/x/b"},
             {W::kWrite, "d/x/l/f", "", false, "was moved or replaced during the run"}},
            {}},
        ConfinedCase{"ALinkThatWasThereMovedIntoTheRunsDirectory",
                     {"prep"},
                     {{"prep/l", "../elsewhere"}},
                     {{W::kMakeDirectories, "d/"},
                      {W::kMove, "prep/l", "t/d/l"},
                      {W::kWrite, "d/l/f", "", false, "a symbolic link appeared"}},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A log that cannot be written in full must end with exactly its earlier content. A write may stop
// partway at the limit, so bytes already added have to be taken back, including whole writes that
// succeeded before the failure.
TEST_F(FileServicesTest, AFailedLogWriteLeavesTheLogAsItWas) {
  const std::string earlier = "earlier\r\n";
  struct Case {
    std::string about;
    size_t lines;       // of 100 bytes each
    rlim_t room;        // bytes the log may grow by
    bool fails_before;  // a write of WriteLine fails, before Close
  } cases[] = {
      {"all in one write at Close", 5, 300, false},
      {"the first 64 KiB written, a later write fails", 2000, 100 * 1024, true},
      {"the first write fails", 2000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    WriteWhole(P("FS.log"), earlier);
    Status failure = Status::Ok();
    {
      auto log = files_->OpenForAppending(P("FS.log"));
      ASSERT_TRUE(log.ok());
      // Set after the log is open and declared after it, so it is lifted before the log is
      // destroyed.
      FileSizeLimit limit(earlier.size() + c.room);
      ASSERT_TRUE(limit.ok());
      bool failed = false;
      for (size_t i = 0; i < c.lines && !failed; ++i) {
        // 98 letters and the "\r\n" that WriteLine adds make the 100 bytes the table counts in.
        Status s = (*log)->WriteLine(std::string(98, 'L'));
        if (!s.ok()) {
          failed = true;
          failure = s;
        }
      }
      EXPECT_EQ(failed, c.fails_before);
      Status closed = (*log)->Close();
      // Close must report failure even when a WriteLine already did, so a caller that looks only
      // at Close still learns of it.
      EXPECT_FALSE(closed.ok());
      // Keeps the first error, wherever it came up; operation and reason are checked on that one.
      if (failure.ok()) failure = closed;
    }
    ASSERT_FALSE(failure.ok());
    EXPECT_EQ(failure.error().operation, "write");
    EXPECT_EQ(failure.error().reason, std::strerror(EFBIG));
    EXPECT_EQ(ReadWhole(P("FS.log")), earlier);
  }
}

TEST_F(FileServicesTest, AFailedStagedWriteLeavesNothing) {
  WriteWhole(P("old"), "old");
  // Covers both ways of staging: "new" is an empty name, created in place, and "old" is written to
  // a temporary file beside it. Neither may leave a file, so the listing is the same in both
  // rounds.
  for (std::string name : {"new", "old"}) {
    SCOPED_TRACE(name);
    auto staging = files_->BeginStage(P(name));
    ASSERT_TRUE(staging.ok());
    Status s = Status::Ok();
    {
      FileSizeLimit limit(1000);
      ASSERT_TRUE(limit.ok());
      s = (*staging)->Append(std::vector<uint8_t>(5000, 'x'));
    }
    ASSERT_FALSE(s.ok());
    // The error names the file the caller asked for, not the temporary one.
    EXPECT_EQ(s.error().path, P(name));
    EXPECT_EQ(s.error().reason, std::strerror(EFBIG));
    // Removed at once, not only when the staging file goes.
    EXPECT_EQ(Listing(root_), std::vector<std::string>{"old"});
    // A failed Append is final: Finish must refuse too, so an incomplete file cannot reach the
    // commit.
    EXPECT_FALSE((*staging)->Finish().ok());
    EXPECT_EQ(ReadWhole(P("old")), "old");
  }
}

// Runs `check` in a child process with a `kilobytes` tmpfs mounted at
// `dir` in a mount namespace of its own, so that writes there fail with
// ENOSPC as on a full disk. Returns what `check` returned ("" when all
// held), or nullopt when the machine cannot mount (no root, no namespaces).
std::optional<std::string> OnFullFileSystem(const std::string& dir, int kilobytes,
                                            const std::function<std::string()>& check) {
  // Carries the child's findings back as text, because assertions that fail in the child would not
  // be counted in this process.
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(out[0]);
    const std::string options = "size=" + std::to_string(kilobytes) + "k";
    // The order matters. The child first gets its own mount namespace, then makes all mounts in it
    // private so that nothing spreads back to the parent's, and only then mounts. The tmpfs goes
    // away with the namespace when the child ends.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("quarlex-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      // 77 is the agreed sign for "cannot mount", turned into nullopt below. _exit skips exit
      // handlers and the flushing of buffers copied from the parent, which could otherwise print
      // output twice.
      _exit(77);
    }
    const std::string failures = check();
    (void)!write(out[1], failures.data(), failures.size());
    _exit(0);
  }
  // The parent's copy of the writing end has to be closed, or the read loop would never see the
  // end of the data.
  close(out[1]);
  std::string failures;
  char chunk[512];
  // Read to the end before waiting: a child with more text than the pipe holds blocks until
  // someone reads, and waiting first would then hang both.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) failures.append(chunk, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  // A crash in `check` must not pass for success, which is an empty text, so it is returned as a
  // failure of its own.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child process died";
  return failures;
}

TEST_F(FileServicesTest, OnAFullDiskTheLogAndStagedFilesAreWholeOrAbsent) {
  // The mount point has to exist before the child mounts over it. The files are made inside the
  // lambda, since they must be on the small file system.
  fs::create_directory(P("small"));
  const std::string dir = P("small");
  auto failures = OnFullFileSystem(dir, 64, [&]() -> std::string {
    std::string bad;
    const std::string log_path = dir + "/FS.log";
    const std::string earlier = "earlier\r\n";
    WriteWhole(log_path, earlier);
    WriteWhole(dir + "/old", "old");
    auto log = files_->OpenForAppending(log_path);
    if (!log.ok()) return "log: " + log.error().ToString();
    bool failed = false;
    // Up to 200 lines of 1002 bytes, about 200 KB against 64 KB of space, so the disk fills well
    // before the loop ends.
    for (int i = 0; i < 200 && !failed; ++i) {
      failed = !(*log)->WriteLine(std::string(1000, 'L')).ok();
    }
    Status closed = (*log)->Close();
    if (!failed && closed.ok()) bad += "no log write failed on a full disk\n";
    // Close's reason is looked at only when it is the first failure; after a failed WriteLine it
    // may be a different one.
    if (!closed.ok() && closed.error().reason != std::strerror(ENOSPC) && !failed) {
      bad += "log: " + closed.error().ToString() + "\n";
    }
    if (ReadWhole(log_path) != earlier) bad += "the log kept part of the block\n";
    log->reset();
    for (std::string name : {"new", "old"}) {
      Status s =
          ReplaceFile(*files_, dir + "/" + name, std::vector<uint8_t>(200 * 1024, 'x'));
      if (s.ok())
        bad += name + ": written on a full disk\n";
      else if (s.error().reason != std::strerror(ENOSPC)) {
        bad += name + ": " + s.error().ToString() + "\n";
      }
    }
    // Both names failed, so the directory must hold just the two files made at the start: no "new"
    // and no temporary file.
    if (Listing(dir) != std::vector<std::string>{"FS.log", "old"}) {
      bad += "a staged file was left behind\n";
    }
    if (ReadWhole(dir + "/old") != "old") bad += "the old file changed\n";
    return bad;
  });
  // No value means the check could not run and the test is skipped; an empty string means it ran
  // and all held. GTEST_SKIP returns, so the value is read only when there is one.
  if (!failures)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root "
                    "and mount namespaces); the file size limit "
                    "tests cover the same paths";
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace quarlex
