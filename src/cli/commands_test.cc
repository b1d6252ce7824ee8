// The commands run in-process on a console whose streams the test reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/captured_output.h"
#include "cli/cat_command.h"
#include "cli/console.h"
#include "cli/list_command.h"
#include "cli/verify_command.h"
#include "cli/unpack_command.h"
#include "platform/file_services.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

using testkit::DirEntry;
using testkit::FileEntry;
using testkit::TempDir;
using testkit::WriteArchive;
using testkit::WriteBytes;

// Names are shown in the host's separators.
#ifdef _WIN32
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

// A console on temporary files; the text each received.
class Captured : public CapturedOutput {
 public:
  // Output goes by descriptor and errors by FILE, as Console writes them. Setting the terminal,
  // live and width values keeps Console from asking the real terminal or TERM, so results don't
  // depend on where the tests run.
  ConsoleStreams streams() const {
    return {.out = fileno(out_file()),
            .err = err_file(),
            .out_is_terminal = false,
            .live = false,
            .columns = 80};
  }
};

// Runs `run` on a console of `captured`; its status after Finish.
template <typename Run>
int OnConsole(const Captured& captured, Run run) {
  Console console(captured.streams());
  // The command runs first, then Finish flushes its buffered output and settles the status. The
  // console is gone when this returns, with the signal handlers restored, so the caller can read
  // the captured text and start another console.
  return console.Finish(run(console));
}

// A client directory with two archives that both hold data\a.txt, with different contents, so a
// test can see which copy a command takes.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteArchive(dir_.path() / "data.grf",
                 {DirEntry("data"), FileEntry("data\\a.txt", "first"),
                  FileEntry("data\\b.txt", "bee")});
    WriteArchive(dir_.path() / "edata000.grf", {FileEntry("data\\a.txt", "second")});
  }
  // The final separator makes commands take the path as a directory by its text alone.
  std::string Dir() const { return dir_.text() + "/"; }
  TempDir dir_;
  std::unique_ptr<FileServices> files_ = NewDefaultFileServices();
};

TEST_F(CommandsTest, ListAndCatTakeAClientDirectory) {
  const struct {
    std::vector<std::string> operands;
    std::string out;
  } cases[] = {
      {{Dir()},
       "data" + kSep + "\ndata" + kSep + "a.txt\ndata" + kSep + "b.txt\ndata" + kSep +
           "a.txt\n"},
      {{Dir(), "data/b.txt"}, "data" + kSep + "b.txt\n"},
      {{Dir() + "edata000.grf"}, "data" + kSep + "a.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operands.back());
    Captured captured;
    ListCommandOptions options;
    options.names = true;
    options.archives = c.operands;
    EXPECT_EQ(OnConsole(captured,
                        [&](Console& console) {
                          return RunListCommand(options, console, *files_);
                        }),
              kExitOk)
        << captured.err();
    EXPECT_EQ(captured.out(), c.out);
  }
  Captured captured;
  CatCommandOptions cat;
  cat.archive = Dir();
  cat.members = {"data/a.txt"};
  EXPECT_EQ(
      OnConsole(captured,
                [&](Console& console) { return RunCatCommand(cat, console, *files_); }),
      kExitOk);
  // Of the two copies, cat writes only the one from edata000.grf, the later archive.
  EXPECT_EQ(captured.out(), "second");
}

// verify's statuses: 0 for a tree that matches, 3 for differences, 1 when
// there is nothing to compare with.
TEST_F(CommandsTest, VerifyTellsDifferencesApartFromFailures) {
  {
    Captured captured;
    UnpackCommandOptions unpack;
    unpack.verbosity = Verbosity::kQuiet;
    unpack.operands = {Dir()};
    // An assertion that ends the test, because the verify calls below need the unpacked tree.
    ASSERT_EQ(OnConsole(captured,
                        [&](Console& console) {
                          return RunUnpackCommand(unpack, console, *files_);
                        }),
              kExitOk)
        << captured.err();
  }
  // Each call gets its own console and capture, so no status or output carries over from the call
  // before.
  const auto verify = [&](const std::string& dir) {
    Captured captured;
    VerifyCommandOptions options;
    options.verbosity = Verbosity::kQuiet;
    options.directory = dir;
    return OnConsole(captured, [&](Console& console) {
      return RunVerifyCommand(options, console, *files_);
    });
  };
  // The tree was unpacked into the directory that holds the archives, and the archives lying there
  // don't count as differences.
  EXPECT_EQ(verify(Dir()), kExitOk);
  // The archive holds "bee", so both the length, 3 against 7 bytes, and the contents now differ.
  WriteBytes(dir_.path() / "data" / "b.txt", "changed");
  EXPECT_EQ(verify(Dir()), kExitDifferences);
  // A directory that does not exist is a failure, not a tree full of differences.
  EXPECT_EQ(verify(Dir() + "nothere/"), kExitFailed);
}

// An error's names are shown once: separators in the host's form, bytes
// outside UTF-8 and control characters in tar's octal.
TEST(ConsoleTest, ShowsAnErrorsNamesOnce) {
  // Byte 0x80 is 128, octal 200, and escape 0x1b is 27, octal 033. Raw text is converted on its
  // way out; text marked as shown already must pass unchanged, so its two backslashes stay two.
  const struct {
    std::string text;
    TextIs text_is;
    std::string shown;
  } cases[] = {
      {"entry 'd\\b\x80.txt'", TextIs::kRaw,
       "quarlex-cli: entry 'd" + kSep + "b\\200.txt'\n"},
      {"a\x1b[2Jb", TextIs::kRaw, "quarlex-cli: a\\033[2Jb\n"},
      {"pack: 'a\\\\b'", TextIs::kShown, "quarlex-cli: pack: 'a\\\\b'\n"},
  };
  for (const auto& c : cases) {
    Captured captured;
    {
      // The inner scope ends the console before the captured text is read.
      Console console(captured.streams());
      console.Error(c.text, c.text_is);
    }
    EXPECT_EQ(captured.err(), c.shown);
  }
}

}  // namespace
}  // namespace quarlex
