/*
 * Runs the pack command from end to end on real temporary trees and checks its exit status, its
 * printed text and the archive left on disk. Each run gets a PackFiles, which stages the output
 * beside its target and counts what is opened, and a Captured, whose streams RunPack turns into a
 * short-lived Console. Unpacked then decodes the result, or the old bytes are compared when a run
 * must fail. Contents come from RandomText with fixed seeds, so expected data can be generated
 * again. The last test covers only the parsing of the command line.
 */
#include "cli/pack_command.h"

#include "cli/captured_output.h"
#include "cli/command_line.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_directory.h"
#include "archive/decompress.h"
#include "io/memory_file.h"
#include "platform/file_services_wrapper.h"
#include "testkit/test_tree.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using testkit::ReadBytes;
using testkit::TempDir;
using testkit::WriteBytes;

// The system's file services for everything but the two operations pack
// relies on beyond them, which this provides over std::filesystem: staged
// writes into a temporary file renamed into place, and opening a regular
// file found without following a link. Counts the files opened for reading.
class PackFiles : public FileServicesWrapper {
 public:
  // System() is static, so it can be called here, before any member of this object has been built.
  PackFiles() : FileServicesWrapper(System()) {}

  // A null file without an error tells the caller that the path is not a regular file. A link
  // gives null as well, since symlink_status looks at the link and not at its target. The count
  // and the hook come first, so attempts that fail are counted too and a test can act just before
  // the file is opened.
  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    ++opened;
    if (on_open) on_open();
    std::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_type::regular) {
      return std::unique_ptr<ReadableFile>();
    }
    auto file = target().OpenForReading(path);
    if (!file.ok()) return file.error();
    return std::unique_ptr<ReadableFile>(
        std::make_unique<CountedFile>(std::move(*file), *this));
  }

  // Bytes of the files open at once, at most.
  int64_t most_bytes_open() const { return most_bytes_open_; }

  class Staging : public StagingFile {
   public:
    // The members are built in the order they are declared, so path_ is ready for temporary_ and
    // temporary_ for out_. For out.grf the bytes go to out.grf.staged, and out.grf itself is not
    // touched until CommitStagedFile.
    explicit Staging(std::string path)
        : path_(std::move(path)),
          temporary_(path_ + ".staged"),
          out_(temporary_, std::ios::binary) {}
    // A stage dropped before Finish, as on an interrupt, takes its temporary file with it. After
    // Finish the file belongs to the holder of the StagedFile, who commits or removes it, so it
    // must be left alone here.
    ~Staging() override {
      if (finished_) return;
      // Closed before the removal, because Windows does not remove a file that this stream still
      // holds open.
      out_.close();
      std::error_code ignored;
      fs::remove(temporary_, ignored);
    }
    Status Append(std::span<const uint8_t> data) override {
      out_.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
      size_ += static_cast<int64_t>(data.size());
      // A stream stays in its failed state, so after one failed write every later Append fails
      // too, and data cannot go missing in the middle.
      if (!out_) return Error{"write", temporary_, "failed"};
      return Status::Ok();
    }
    Result<quarlex::StagedFile> Finish() override {
      // Closing flushes what the stream still buffers, so the temporary file has all its bytes
      // before it is renamed.
      out_.close();
      finished_ = true;
      return quarlex::StagedFile{path_, false, temporary_, size_};
    }

   private:
    std::string path_, temporary_;
    std::ofstream out_;
    int64_t size_ = 0;
    bool finished_ = false;
  };

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    std::error_code error;
    // The stream's constructor would not say why it failed, so a missing directory is found here,
    // where an error can be returned. The path must include its directory: the parent of a bare
    // file name is empty, and that is refused as well.
    if (!fs::is_directory(fs::path(path).parent_path(), error)) {
      return Error{"create file", path, "No such file or directory"};
    }
    return std::unique_ptr<StagingFile>(std::make_unique<Staging>(path));
  }
  Status CommitStagedFile(const quarlex::StagedFile& staged) override {
    std::error_code error;
    // Both paths are in the same directory, hence on one file system, where a rename can replace
    // an existing archive without copying it.
    fs::rename(staged.temporary_path, staged.path, error);
    if (error) return Error{"replace file", staged.path, error.message()};
    return Status::Ok();
  }
  Status RemoveStagedFile(const quarlex::StagedFile& staged) override {
    std::error_code error;
    // Removing a file that is already gone sets no error, so that case counts as success.
    fs::remove(staged.temporary_path, error);
    if (error) return Error{"remove file", staged.path, error.message()};
    return Status::Ok();
  }

  // Atomic because files may be opened from more than one thread. It counts attempts, so a test
  // that expects 0 knows that none was even tried.
  std::atomic<int> opened{0};
  // Called at the start of each OpenIfRegularFile, on the thread that opens the file, so it must
  // bear concurrent calls. Set it before the command runs.
  std::function<void()> on_open;

 private:
  // Counts the bytes of the files open at once.
  class CountedFile : public ReadableFile {
   public:
    // The length is added when a file is opened and taken off when it is closed, so the peak
    // measures whole files held open, not bytes read. With two files of 40000 bytes open together
    // it reaches 80000. The owner must outlive the file, since the destructor still uses it.
    CountedFile(std::unique_ptr<ReadableFile> file, PackFiles& owner)
        : file_(std::move(file)), owner_(owner) {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.bytes_open_ += file_->Length();
      // Updated under the same lock as the sum, so no peak is lost between two files opened at the
      // same moment.
      owner_.most_bytes_open_ = std::max(owner_.most_bytes_open_, owner_.bytes_open_);
    }
    ~CountedFile() override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      // The wrapped file is a member and is destroyed after this body, so its length can still be
      // asked for.
      owner_.bytes_open_ -= file_->Length();
    }
    int64_t Length() const override { return file_->Length(); }
    Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
      return file_->ReadAt(position, out);
    }
    const std::string& path() const override { return file_->path(); }

   private:
    std::unique_ptr<ReadableFile> file_;
    PackFiles& owner_;
  };

  // Guards the two counts below. most_bytes_open() reads without it, so call that only after the
  // run has ended and its files are closed.
  std::mutex mutex_;
  int64_t bytes_open_ = 0;
  int64_t most_bytes_open_ = 0;

  // One instance serves every PackFiles and lives until the program ends, so the reference given
  // to the base class stays valid. The counts are kept per PackFiles and start at zero in each
  // test run.
  static FileServices& System() {
    static const std::unique_ptr<FileServices> system = NewDefaultFileServices();
    return *system;
  }
};

// Captures what the command prints.
class Captured : public CapturedOutput {
 public:
  // Giving live a value fixes whether progress is drawn, whatever the streams are.
  // ProgressFollowsTheTerminalAndTerm clears it again to let the command decide. The wide column
  // count leaves room for the progress lines that the tests search for.
  ConsoleStreams get(bool live = false) const {
    return {.out = fileno(out_file()),
            .err = err_file(),
            .out_is_terminal = false,
            .live = live,
            .columns = 200};
  }
};

// Runs pack on a console of `streams`, gone once it returns.
int RunPack(const PackCommandOptions& options, FileServices& files,
            const ConsoleStreams& streams) {
  // Destroyed before the caller looks at the captured text, so nothing the Console does at its end
  // can come after the checks.
  Console console(streams);
  return RunPackCommand(options, files, console);
}

// Every entry of the archive at `path`: name to decoded content, "<dir>"
// for directories.
std::map<std::string, std::string> Unpacked(const fs::path& path) {
  const std::string bytes = ReadBytes(path);
  MemoryReadableFile file(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto entries = ReadArchiveDirectory(file, nullptr, nullptr);
  EXPECT_TRUE(entries.ok()) << entries.error().ToString();
  std::map<std::string, std::string> out;
  // The expectation above does not end the function, and a fatal assertion cannot be used where a
  // value is returned, so a failed read leaves here with an empty map.
  if (!entries.ok()) return out;
  for (const ArchiveEntry& e : *entries) {
    if (e.Kind == kEntryDirectory) {
      out[e.Name] = "<dir>";
      continue;
    }
    // The buffers take their sizes from the table: the compressed size for the input, and the
    // decoded size for the output that DecompressEntry must fill.
    std::vector<uint8_t> in(e.CompressedSize), data(e.Size);
    EXPECT_TRUE(file.ReadAt(e.Offset, in).ok());
    // An empty file has nothing to decode, so it goes into the map as an empty string without a
    // call to DecompressEntry.
    if (e.Size > 0) {
      EXPECT_TRUE(DecompressEntry(in, data).ok()) << e.Name;
    }
    out[e.Name] = std::string(data.begin(), data.end());
  }
  return out;
}

// The standard fixes the output of mt19937, so the same size and seed give the same text on every
// system. Using only four letters makes the text compressible without being trivial.
std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 4);
  return s;
}

PackCommandOptions Options(const fs::path& tree, const fs::path& archive) {
  PackCommandOptions options;
  options.tree = tree.string();
  options.archive = archive.string();
  return options;
}

// The tree holds one of each case: a large file, a nested one, an empty one, a short one at the
// top, and the log that must be left out. The expected names use '\' between levels, as they are
// stored in the archive.
TEST(PackCommandTest, PacksTheTreeAndTheArchiveDoesNotDependOnThreads) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "data" / "sub");
  WriteBytes(tree / "data" / "a.txt", RandomText(300000, 1));
  WriteBytes(tree / "data" / "sub" / "b.bin", RandomText(70000, 2));
  WriteBytes(tree / "data" / "empty", "");
  WriteBytes(tree / "readme", "hello");
  WriteBytes(tree / "FS.log", "the log of an earlier unpack");

  std::string first_image;
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    PackFiles files;
    Captured console;
    PackCommandOptions options = Options(tree, dir.path() / "out.grf");
    options.jobs = jobs;
    ASSERT_EQ(RunPack(options, files, console.get()), 0) << console.err();
    const std::map<std::string, std::string> expected = {
        {"data", "<dir>"},
        {"data\\a.txt", RandomText(300000, 1)},
        {"data\\empty", ""},
        {"data\\sub", "<dir>"},
        {"data\\sub\\b.bin", RandomText(70000, 2)},
        {"readme", "hello"}};
    EXPECT_EQ(Unpacked(dir.path() / "out.grf"), expected);
    const std::string image = ReadBytes(dir.path() / "out.grf");
    // The first pass, with one thread, sets the reference image, and the pass with three threads
    // must match it byte for byte. That pass also writes over the archive left by the first.
    if (first_image.empty()) first_image = image;
    EXPECT_EQ(image, first_image);
    EXPECT_NE(console.err().find("skipped 'FS.log': the extraction log"),
              std::string::npos)
        << console.err();
    // The total is 300000 + 70000 + 0 + 5 = 370005 bytes. FS.log is in neither the files nor the
    // bytes, only in the skipped count.
    const std::string summary = "6 entries (4 files, 2 directories), 370005 bytes in, " +
                                std::to_string(image.size()) + " bytes written";
    EXPECT_NE(console.out().find(summary), std::string::npos) << console.out();
    EXPECT_NE(console.out().find("1 skipped, 0 excluded"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "out.grf.staged"));
  }
}

// Refusals that need no content come before any file is opened, and leave
// an existing archive as it was.
TEST(PackCommandTest, RefusesBeforeReadingAnything) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> in_error;
  };
  const std::vector<Case> cases = {
      {"a 2.5 GiB sparse file",
       [](const fs::path& tree) {
         WriteBytes(tree / "small.txt", "small");
         std::ofstream(tree / "huge.bin").close();
         // 5 << 29 is 2684354560, above the INT32_MAX limit for one entry. Its smallest encoding,
         // 335544320 bytes, would still fit in an archive, so only the limit per entry refuses it.
         // Resizing leaves a hole on file systems that support one, so the test need not write the
         // data.
         fs::resize_file(tree / "huge.bin", (int64_t{5} << 29));
       },
       {"cannot pack 'huge.bin': 2684354560 bytes, more than an entry can hold",
        "not written"}},
#ifndef _WIN32
      {"names holding '\\' or without a CP949 form",
       [](const fs::path& tree) {
         // On these systems '\' is an ordinary character, so this is one file name and not a path.
         // The message shows each '\' doubled because printed names are escaped.
         WriteBytes(tree / "a\\..\\b", "x");
         WriteBytes(tree / fs::path(u8"\U0001F600"), "x");
         WriteBytes(tree / "not UTF-8 \xFF\x1b[2J", "x");
         // C2 9B is valid UTF-8 for a control character that some terminals obey like ESC [. The
         // message must show it as \302\233 and not send it raw.
         WriteBytes(tree / "C1 \xC2\x9B[2J", "x");
         WriteBytes(tree / "ok.txt", "x");
       },
       {"cannot pack 'a\\\\..\\\\b': the name holds '\\'",
        "cannot pack '\xF0\x9F\x98\x80': the name has no form in code page "
        "CP949 (choose another with --codepage)",
        "cannot pack 'not UTF-8 \\377\\033[2J': the name has no form",
        "cannot pack 'C1 \\302\\233[2J': the name has no form",
        "4 files or directories cannot be packed"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir.path() / "tree");
    c.make(dir.path() / "tree");
    WriteBytes(dir.path() / "out.grf", "the old archive");
    PackFiles files;
    Captured console;
    EXPECT_EQ(RunPack(Options(dir.path() / "tree", dir.path() / "out.grf"), files,
                      console.get()),
              1);
    for (const std::string& part : c.in_error) {
      EXPECT_NE(console.err().find(part), std::string::npos) << part << "\nin:\n"
                                                             << console.err();
    }
    // The refusals must come from names and sizes alone. One open here would mean that the command
    // began reading before its checks were done.
    EXPECT_EQ(files.opened, 0);
    EXPECT_EQ(ReadBytes(dir.path() / "out.grf"), "the old archive");
    EXPECT_EQ(console.out(), "");
  }
}

TEST(PackCommandTest, UsageErrorsAndEmptyTrees) {
  TempDir dir;
  WriteBytes(dir.path() / "file", "not a directory");
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "tree");
  WriteBytes(dir.path() / "tree" / "a.txt", "a");
  struct Case {
    const char* what;
    fs::path tree;
    std::string code_page;
    std::vector<std::string> excludes;
    int exit_code;
    std::string in_error;
  };
  // Status 2 is for arguments that cannot be used at all, and 1 for a valid directory that leaves
  // nothing to pack. An excluded tree counts as empty: "*.txt" removes its only file.
  const std::vector<Case> cases = {
      {"a file for DIR", dir.path() / "file", "CP949", {}, 2, "is not a directory"},
      {"a missing DIR", dir.path() / "missing", "CP949", {}, 2, "is not a directory"},
      {"an unknown code page", dir.path() / "tree", "NO-SUCH", {}, 2, "NO-SUCH"},
      {"an empty DIR", dir.path() / "empty", "CP949", {}, 1, "holds nothing to pack"},
      {"everything excluded",
       dir.path() / "tree",
       "CP949",
       {"*.txt"},
       1,
       "holds nothing to pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackFiles files;
    Captured console;
    PackCommandOptions options = Options(c.tree, dir.path() / "out.grf");
    options.code_page = c.code_page;
    options.excludes = c.excludes;
    EXPECT_EQ(RunPack(options, files, console.get()), c.exit_code);
    EXPECT_NE(console.err().find(c.in_error), std::string::npos) << console.err();
    EXPECT_FALSE(fs::exists(dir.path() / "out.grf"));
  }
}

// Files are read ahead of the writer only as far as the budget allows, and
// a file larger than the budget is still packed, on its own.
TEST(PackCommandTest, HoldsNoMoreContentThanItsBudget) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  std::map<std::string, std::string> expected;
  auto add = [&](const std::string& name, size_t size) {
    expected[name] = RandomText(size, static_cast<uint32_t>(expected.size()));
    WriteBytes(dir.path() / "tree" / name, expected[name]);
  };
  // Starting at 10 gives every name two digits, so name order is also number order. The 12 files
  // come to 480000 bytes, far beyond either budget.
  for (int i = 10; i < 22; ++i) add("f" + std::to_string(i), 40000);
  struct Case {
    const char* what;
    int64_t budget;
    int64_t most_open;  // at most
  };
  // Two files of 40000 bytes fit in 100000 with their largest encodings,
  // three do not; with a budget of 1 byte, one file at a time.
  const Case cases[] = {{"two at a time", 100000, 80000}, {"one at a time", 1, 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackFiles files;
    Captured console;
    PackCommandOptions options = Options(dir.path() / "tree", dir.path() / "out.grf");
    // More threads than the budget has room for, so that the budget and not the thread count is
    // what holds reading back.
    options.jobs = 8;
    options.bytes_in_flight = c.budget;
    ASSERT_EQ(RunPack(options, files, console.get()), 0) << console.err();
    EXPECT_EQ(Unpacked(dir.path() / "out.grf"), expected);
    EXPECT_LE(files.most_bytes_open(), c.most_open);
    // Each file is opened exactly once; waiting for room in the budget must not lead to a second
    // open.
    EXPECT_EQ(files.opened, 12);
  }
  // The name sorts after the others, so the large file comes last in the table, when smaller ones
  // may still be in flight.
  add("f99-large", 300000);
  PackFiles files;
  Captured console;
  PackCommandOptions options = Options(dir.path() / "tree", dir.path() / "out.grf");
  options.bytes_in_flight = 100000;
  ASSERT_EQ(RunPack(options, files, console.get()), 0) << console.err();
  EXPECT_EQ(Unpacked(dir.path() / "out.grf"), expected);
  // Exactly 300000 shows that the large file was open with no other beside it; one small file
  // still open would have made it 340000.
  EXPECT_EQ(files.most_bytes_open(), 300000);
}

// Ctrl-C while files are read stops the command; the archive that was
// there stays as it was, and nothing of the new one is left.
TEST(PackCommandTest, AnInterruptLeavesTheOldArchive) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  for (int i = 0; i < 20; ++i) {
    WriteBytes(dir.path() / "tree" / ("f" + std::to_string(i)), RandomText(5000, i));
  }
  WriteBytes(dir.path() / "out.grf", "the old archive");
  PackFiles files;
  // Once: a second request would end the program at once.
  std::atomic<bool> raised = false;
  files.on_open = [&raised] {
    // raise returns only after the handler has run, so the stop is already requested when this
    // file is opened. The exchange lets just one thread raise it, even when two open files
    // together.
    if (!raised.exchange(true)) std::raise(SIGINT);
  };
  Captured console;
  PackCommandOptions options = Options(dir.path() / "tree", dir.path() / "out.grf");
  options.jobs = 2;
  EXPECT_EQ(RunPack(options, files, console.get()), 130);
  EXPECT_NE(console.err().find("interrupted"), std::string::npos) << console.err();
  EXPECT_EQ(ReadBytes(dir.path() / "out.grf"), "the old archive");
  // The unfinished stage must have been dropped, since its destructor is what removes this file.
  EXPECT_FALSE(fs::exists(dir.path() / "out.grf.staged"));
  EXPECT_EQ(console.out(), "");
  // The handler is the default one again.
  auto previous = std::signal(SIGINT, SIG_DFL);
  EXPECT_EQ(previous, SIG_DFL);
}

// The directory being packed is the one that holds the archive, so the walk meets the earlier
// out.grf and must recognize it as the output. Without that, the old archive would become an entry
// of the new one.
TEST(PackCommandTest, TheArchiveInsideTheTreeIsNotPackedIntoItself) {
  TempDir dir;
  WriteBytes(dir.path() / "a.txt", "a");
  WriteBytes(dir.path() / "out.grf", "an earlier archive");
  PackFiles files;
  Captured console;
  ASSERT_EQ(RunPack(Options(dir.path(), dir.path() / "out.grf"), files, console.get()), 0)
      << console.err();
  EXPECT_EQ(Unpacked(dir.path() / "out.grf"),
            (std::map<std::string, std::string>{{"a.txt", "a"}}));
  EXPECT_NE(console.err().find("skipped 'out.grf': the archive being written"),
            std::string::npos)
      << console.err();
}

TEST(PackCommandTest, ProgressOnlyWhenLiveAndVerboseListsEachFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  WriteBytes(dir.path() / "tree" / "a.txt", RandomText(1000, 3));
  // Names as stored, and as the terminal must show them.
#ifdef _WIN32
  // Windows names hold no control characters.
  const std::vector<std::pair<std::string, std::string>> others = {{"b.txt", "b.txt"}};
#else
  // The first name would set the terminal's title if printed raw, so ESC must appear as \033 and
  // BEL as \a. The second checks that printable text outside ASCII is not escaped.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"b\x1b]0;title\x07.txt", "b\\033]0;title\\a.txt"},
      {"d\xED\x95\x9C", "d\xED\x95\x9C"},  // Hangul, printable
  };
#endif
  // Built in the sorted order of the names, which is the order in which files are packed and
  // listed.
  std::string listed = "a.txt\n";
  for (const auto& [name, shown] : others) {
    WriteBytes(dir.path() / "tree" / name, "x");
    listed += shown + "\n";
  }
  // After a.txt, 1000 of 1002 bytes are done, or 1000 of 1001 on Windows. Both round down to 99%,
  // and both amounts are too small to show as more than 0.0 MB.
  const std::string first_line =
      " 99%  file 1/" + std::to_string(others.size() + 1) + "  0.0 MB of 0.0 MB  a.txt";
  for (bool live : {false, true}) {
    SCOPED_TRACE(live);
    PackFiles files;
    Captured console;
    PackCommandOptions options = Options(dir.path() / "tree", dir.path() / "o.grf");
    options.verbose = true;
    ASSERT_EQ(RunPack(options, files, console.get(live)), 0) << console.err();
    EXPECT_EQ(console.err().find(first_line) != std::string::npos, live) << console.err();
    // The progress line is redrawn in place with a carriage return, so when it is off not even one
    // may reach the error stream.
    EXPECT_EQ(console.err().find('\r') != std::string::npos, live);
    EXPECT_EQ(console.out().find('\x1b'), std::string::npos);
    EXPECT_NE(console.out().find(listed), std::string::npos) << console.out();
  }
}

#ifndef _WIN32
// Unless told, the progress line is drawn only on a terminal whose TERM is
// not "dumb".
TEST(PackCommandTest, ProgressFollowsTheTerminalAndTerm) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  WriteBytes(dir.path() / "tree" / "a.txt", RandomText(1000, 3));
  WriteBytes(dir.path() / "tree" / "b.txt", "b");
  const char* old_term = std::getenv("TERM");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved = old_term ? old_term : "";
  struct Case {
    const char* term;
    bool on_terminal;
    bool drawn;
  };
  const Case cases[] = {
      {"xterm", true, true}, {"dumb", true, false}, {"xterm", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term) + (c.on_terminal ? " terminal" : " file"));
    ::setenv("TERM", c.term, 1);
    // The pseudoterminal gives the command a real terminal to write to, while the test reads what
    // was drawn from the master end. O_NOCTTY keeps the master from becoming the controlling
    // terminal of the test process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::FILE* err = c.on_terminal ? std::fopen(::ptsname(master), "w") : std::tmpfile();
    ASSERT_NE(err, nullptr);
    PackFiles files;
    Captured console;
    ConsoleStreams output = console.get();
    // With no value set, the command decides for itself whether to draw.
    output.live.reset();
    output.err = err;
    ASSERT_EQ(RunPack(Options(dir.path() / "tree", dir.path() / "o.grf"), files, output),
              0);
    std::fclose(err);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string seen;
    char buffer[4096];
    // The master is non-blocking by now, so once the output is used up read returns an error and
    // the loop ends instead of waiting for more.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
      seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(seen.find("file 1/2") != std::string::npos, c.drawn) << seen;
  }
  if (old_term) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}
#endif

// On every system, Windows included: a name the code page cannot hold, or a
// code page the system does not know, writes no archive.
TEST(PackCommandTest, FailsOnANameTheCodePageCannotHold) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  // Built from a u8 literal so that the path is converted to the system's own form, wide
  // characters on Windows, and not read in the local code page.
  WriteBytes(dir.path() / "tree" / fs::path(u8"\U0001F600.txt"), "smile");
  const struct {
    const char* code_page;
    // The same tree gives both results: an unknown code page is bad usage, 2, while a known one
    // that lacks the character is a failed pack, 1.
    int exit_code;
  } cases[] = {{"CP949", 1}, {"NO-SUCH-CODE-PAGE", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    PackFiles files;
    Captured console;
    PackCommandOptions options = Options(dir.path() / "tree", dir.path() / "out.grf");
    options.code_page = c.code_page;
    EXPECT_EQ(RunPack(options, files, console.get()), c.exit_code);
    EXPECT_FALSE(fs::exists(dir.path() / "out.grf"));
  }
}

TEST(DefinePackTest, ParsesRepeatedExclusionsBesideThePositionals) {
  CLI::App app;
  PackCommandOptions options;
  DefinePack(app, options);
  // The false says that the string does not start with a program name, so "pack" is read as the
  // subcommand. Each --exclude must take just one value; if it took more, the last one would
  // swallow dir and out.grf.
  app.parse("pack -j 3 --exclude '*.bak' --exclude '*.tmp' dir out.grf", false);
  EXPECT_EQ(options.tree, "dir");
  EXPECT_EQ(options.archive, "out.grf");
  EXPECT_EQ(options.excludes, (std::vector<std::string>{"*.bak", "*.tmp"}));
  EXPECT_EQ(options.jobs, 3);
}

}  // namespace
}  // namespace quarlex
