// add and delete from the command's side: archives written by pack and by
// the test kit's builder, changed, then unpacked by the real unpacking run
// and compared with the tree expected; every refusal leaves the archive as
// it was.
#include "cli/add_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/captured_output.h"
#include "cli/console.h"
#include "cli/delete_command.h"
#include "cli/pack_command.h"
#include "platform/name_converter.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/unpack_archive.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::ReadBytes;
using testkit::TempDir;
using testkit::WriteBytes;

// Captures what a command prints.
class Console : public CapturedOutput {
 public:
  UpdateConsole get() const {
    return {.out = out_file(), .err = err_file(), .live = false, .columns = 200};
  }
  ConsoleStreams pack() const {
    ConsoleStreams streams;
    streams.out = ::fileno(out_file());
    streams.err = err_file();
    streams.live = false;
    streams.columns = 200;
    return streams;
  }
};

class AddDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = (dir_.path() / "data.grf").string();
    tree_ = dir_.path() / "tree";
    mod_ = dir_.path() / "mod";
    Put(tree_ / "data/a.txt", "alpha");
    Put(tree_ / "data/sprite/b.spr", testkit::Repeated("sprite bytes ", 3000));
    Put(tree_ / "data/sprite/c.spr", "c");
    Put(tree_ / "data/maps/m.gat", testkit::Repeated("map", 500));
    Put(tree_ / "readme.txt", "read me");
  }

  static void Put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    WriteBytes(path, content);
  }

  void Pack() {
    PackCommandOptions pack;
    pack.tree = tree_.string();
    pack.archive = archive_;
    pack.quiet = true;
    Console console;
    int status;
    {
      quarlex::Console pack_console(console.pack());
      status = RunPackCommand(pack, *files_, pack_console);
    }
    ASSERT_EQ(status, 0) << console.err();
  }

  int Add(std::vector<std::string> paths, bool update = false, std::string* err = nullptr,
          std::string* out = nullptr) {
    AddCommandOptions options;
    options.archive = archive_;
    options.directory = mod_.string();
    options.paths = std::move(paths);
    options.only_changed = update;
    options.jobs = 3;
    Console console;
    const int status = RunAddCommand(options, *files_, console.get());
    if (err) *err = console.err();
    if (out) *out = console.out();
    return status;
  }

  int Delete(std::vector<std::string> patterns, std::string* err = nullptr) {
    DeleteCommandOptions options;
    options.archive = archive_;
    options.patterns = std::move(patterns);
    Console console;
    const int status = RunDeleteCommand(options, *files_, console.get());
    if (err) *err = console.err();
    return status;
  }

  // The archive unpacked by the unpacking run into a fresh directory: the
  // tree it leaves, FS.log aside.
  std::map<std::string, std::string> Unpack() {
    TempDir target;
    fs::copy_file(archive_, target.path() / "data.grf");
    testkit::RecordingWindow window(target.text());
    auto names = NewNameConverter(kDefaultCodePage);
    EXPECT_TRUE(names.ok());
    UnpackContext context{&window, files_.get(), names->get(), {}};
    const Status status = UnpackArchive("data.grf", context);
    EXPECT_TRUE(status.ok()) << status.error().ToString();
    auto tree = testkit::ListTree(target.path());
    tree.erase("FS.log");
    tree.erase("data.grf");
    return tree;
  }

  // The tree as pack read it, as unpack writes it.
  std::map<std::string, std::string> Tree(const fs::path& root) {
    return testkit::ListTree(root);
  }

  TempDir dir_;
  std::string archive_;
  fs::path tree_, mod_;
  std::unique_ptr<FileServices> files_ = NewDefaultFileServices();
};

// pack, add (new and replaced files, a new tree), delete (a file, a
// directory pattern, a star pattern), then unpack: the tree expected.
TEST_F(AddDeleteTest, RoundTripsThroughPackAddDeleteAndUnpack) {
  Pack();
  Put(mod_ / "data/a.txt", "alpha, changed");
  Put(mod_ / "data/new/x.txt", "x");
  Put(mod_ / "data/new/deep/y.txt", testkit::Repeated("y", 10000));
  Put(mod_ / "extra.txt", "extra");
  std::string err;
  ASSERT_EQ(Add({"data/a.txt", "data/new", "./extra.txt"}, false, &err), 0) << err;

  auto expected = Tree(tree_);
  expected["data/a.txt"] = "alpha, changed";
  expected["data/new"] = "<dir>";
  expected["data/new/x.txt"] = "x";
  expected["data/new/deep"] = "<dir>";
  expected["data/new/deep/y.txt"] = testkit::Repeated("y", 10000);
  expected["extra.txt"] = "extra";
  EXPECT_EQ(Unpack(), expected);

  ASSERT_EQ(Delete({"readme.txt", "data/sprite", "data/new/*.txt"}, &err), 0) << err;
  for (const char* gone :
       {"readme.txt", "data/sprite", "data/sprite/b.spr", "data/sprite/c.spr",
        "data/new/x.txt", "data/new/deep/y.txt"}) {
    expected.erase(gone);
  }
  // "*" takes separators too, as unpack's patterns do; the directory
  // entries stay.
  EXPECT_EQ(Unpack(), expected);
}

// The same on an archive built by the test kit, whose names use '/' and
// other letter cases: a file replaces the entry its name matches.
TEST_F(AddDeleteTest, ReplacesEntriesOfABuiltArchiveByNameAsTheClientReadsIt) {
  testkit::WriteArchive(archive_, {testkit::DirEntry("DATA"),
                                   testkit::FileEntry("DATA/Item.TXT", "old item"),
                                   testkit::FileEntry("DATA\\other.txt", "other")});
  Put(mod_ / "data/item.txt", "new item");
  std::string err;
  ASSERT_EQ(Add({"data/item.txt"}, false, &err), 0) << err;
  auto unpacked = Unpack();
  EXPECT_EQ(unpacked, (std::map<std::string, std::string>{{"DATA", "<dir>"},
                                                          {"DATA/Item.TXT", "new item"},
                                                          {"DATA/other.txt", "other"}}));
}

// --update: nothing differs, nothing is written, not even a new file with
// the same bytes; a differing file is replaced, the others are not.
TEST_F(AddDeleteTest, UpdateReplacesOnlyWhatDiffers) {
  Pack();
  fs::copy(tree_, mod_, fs::copy_options::recursive);
  const std::string before = ReadBytes(archive_);
  std::string err, out;
  ASSERT_EQ(Add({"."}, true, &err, &out), 0) << err;
  EXPECT_NE(out.find("nothing differs"), std::string::npos) << out;
  EXPECT_EQ(ReadBytes(archive_), before);

  Put(mod_ / "data/sprite/c.spr", "C");
  ASSERT_EQ(Add({"."}, true, &err, &out), 0) << err;
  EXPECT_NE(out.find("1 replaced, 4 unchanged"), std::string::npos) << out;
  auto expected = Tree(tree_);
  expected["data/sprite/c.spr"] = "C";
  EXPECT_EQ(Unpack(), expected);
}

struct RefusalCase {
  std::string about;
  std::function<void(const fs::path& mod)> prepare;
  std::vector<std::string> paths;
  int status;
  std::vector<std::string> said;  // each in stderr
};

// Everything that stops add is listed, every problem at once, and the
// archive stays byte for byte as it was.
TEST_F(AddDeleteTest, AddRefusesWithEveryProblemListedAndWritesNothing) {
  Pack();
  const std::string before = ReadBytes(archive_);
  const std::vector<RefusalCase> cases = {
      {"an absolute path", [](const fs::path&) {}, {"/etc/passwd"}, 2, {"absolute"}},
      {"a path reaching out", [](const fs::path&) {}, {"../x"}, 2, {"'..'"}},
      {"a missing path",
       [](const fs::path&) {},
       {"nothing.txt"},
       1,
       {"nothing.txt", "cannot be added"}},
      {"a file where the archive has a directory and a name outside the code "
       "page: both at once",
       [](const fs::path& mod) {
         Put(mod / "data/sprite", "not a directory");
         Put(mod / "\xF0\x9F\x98\x80.txt", "emoji");
       },
       {"data/sprite", "\xF0\x9F\x98\x80.txt"},
       1,
       {"'data/sprite': a file, where the archive holds a directory",
        "no form in code page", "2 problems"}},
      {"the extraction log named on its own: an archive holding it would not unpack",
       [](const fs::path& mod) { Put(mod / "FS.log", "log"); },
       {"FS.log"},
       1,
       {"'FS.log': cannot be added: the extraction log"}},
#ifndef _WIN32
      // Named on its own, what cannot be stored is refused, its directories
      // with it, rather than skipped with the directories added alone.
      {"a symbolic link named on its own",
       [](const fs::path& mod) {
         fs::create_directories(mod / "data/l");
         fs::create_symlink("../../target.txt", mod / "data/l/link.txt");
       },
       {"data/l/link.txt"},
       1,
       {"'data/l/link.txt': cannot be added: a symbolic link"}},
      // On POSIX a '\' is part of a name, which unpacking would split.
      {"a name holding '\\'",
       [](const fs::path& mod) { Put(mod / "back\\slash.txt", "b"); },
       {"back\\slash.txt"},
       1,
       {"holds '\\'", "1 problem"}},
#endif
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.about);
    fs::remove_all(mod_);
    fs::create_directories(mod_);
    c.prepare(mod_);
    std::string err;
    EXPECT_EQ(Add(c.paths, false, &err), c.status) << err;
    for (const std::string& text : c.said) {
      EXPECT_NE(err.find(text), std::string::npos) << "'" << text << "' in: " << err;
    }
    EXPECT_EQ(ReadBytes(archive_), before);
    EXPECT_EQ(Tree(dir_.path()).count("data.grf"), 1u);
  }
}

// delete: a pattern that matches nothing, or taking out every entry, fails
// and writes nothing.
TEST_F(AddDeleteTest, DeleteRefusesAndWritesNothing) {
  Pack();
  const std::string before = ReadBytes(archive_);
  struct Case {
    std::vector<std::string> patterns;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {{"readme.txt", "nothing*"}, "'nothing*' matches no entry"},
           {{"data/sprit"}, "'data/sprit' matches no entry"},
           {{"*"}, "no entry would be left"},
       }) {
    SCOPED_TRACE(c.said);
    std::string err;
    EXPECT_EQ(Delete(c.patterns, &err), 1);
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(ReadBytes(archive_), before);
  }
  // A damaged archive: refused with the reason.
  std::string damaged = before;
  damaged.resize(damaged.size() - 4);
  WriteBytes(fs::path(archive_), damaged);
  std::string err;
  EXPECT_EQ(Delete({"readme.txt"}, &err), 1);
  EXPECT_NE(err.find("read archive"), std::string::npos) << err;
  EXPECT_EQ(ReadBytes(archive_), damaged);
}

// The archive inside the tree being added is left out, not stored in
// itself.
TEST_F(AddDeleteTest, LeavesTheArchiveItselfOut) {
  Pack();
  fs::create_directories(mod_);
  fs::rename(archive_, mod_ / "data.grf");
  archive_ = (mod_ / "data.grf").string();
  Put(mod_ / "n.txt", "n");
  std::string err;
  ASSERT_EQ(Add({"."}, false, &err), 0) << err;
  EXPECT_NE(err.find("skipped 'data.grf'"), std::string::npos) << err;
  auto expected = Tree(tree_);
  expected["n.txt"] = "n";
  EXPECT_EQ(Unpack(), expected);
}

}  // namespace
}  // namespace quarlex
