// The file services' contract, as every system's implementation keeps it:
// run in the POSIX and in the Windows platform_test alike, over the
// system's services and over the test kit's decorators of them, which keep
// it too. What one system alone does (links and FIFOs, permission bits,
// long and relative paths, letter case, code pages) is tested in that
// system's own file.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/sequential_reader.h"
#include "platform/file_services.h"
#include "platform/file_services_test_support.h"
#include "platform/file_services_wrapper.h"
#include "testkit/case_folding_file_services.h"
#include "testkit/fault_injecting_file_services.h"

namespace quarlex {
namespace {

using testsupport::Bytes;
using testsupport::IsDirectory;
using testsupport::IsFile;
using testsupport::Listing;
using testsupport::MakeDirectory;
using testsupport::Native;
using testsupport::ReadWhole;
using testsupport::WriteWhole;

// Named after the system, as the tests of that system's own file are.
#ifdef _WIN32
#define FILE_SERVICES_TEST Win32FileServicesTest
#else
#define FILE_SERVICES_TEST FileServicesTest
#endif

// The services under test, made over the system's own.
struct ServicesCase {
  // Becomes the last part of each test's name, so it must be unique within the table and hold only
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  // Null: the system's services themselves.
  std::unique_ptr<FileServices> (*over)(FileServices& system);
};

using Folding = testkit::CaseFoldingFileServices::Folding;

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// ServicesCase. Each gets the system's services by reference and does not own them; the fixture
// keeps them alive in system_.
const ServicesCase kServices[] = {
    {"System", nullptr},
    {"Wrapper",
     [](FileServices& system) -> std::unique_ptr<FileServices> {
       return std::make_unique<FileServicesWrapper>(system);
     }},
    // The names the tests make are all spelled as they are asked for, so
    // the folding changes no path, at either folding.
    {"CaseFoldingAscii",
     [](FileServices& system) -> std::unique_ptr<FileServices> {
       return std::make_unique<testkit::CaseFoldingFileServices>(system, Folding::kAscii);
     }},
    {"CaseFoldingUnicode",
     [](FileServices& system) -> std::unique_ptr<FileServices> {
       return std::make_unique<testkit::CaseFoldingFileServices>(system,
                                                                 Folding::kUnicode);
     }},
    {"FaultInjectingWithNoFault",
     [](FileServices& system) -> std::unique_ptr<FileServices> {
       return std::make_unique<testkit::FaultInjectingFileServices>(system, 0);
     }},
};

// Runs each test body against files_, which SetUp leaves as either the system's own services or
// one decorator around them. The tests use files_ alone and so cannot tell which they were given.
class FILE_SERVICES_TEST : public testsupport::FileServicesFixture,
                           public ::testing::WithParamInterface<ServicesCase> {
 protected:
  void SetUp() override {
    // The base goes first because it fills files_, which is moved from just below.
    FileServicesFixture::SetUp();
    if (GetParam().over != nullptr) {
      // The system's services move to system_ before the decorator is made, since assigning to
      // files_ while it still owned them would destroy what the decorator refers to.
      system_ = std::move(files_);
      files_ = GetParam().over(*system_);
    }
  }
  void TearDown() override {
    // The decorator must go while the services under it still live. Leaving this to the
    // destructors would reverse the order: system_ is a member of the derived class and is
    // destroyed before files_, which belongs to the base.
    files_.reset();
    FileServicesFixture::TearDown();
  }

  // Owns the system's services while files_ holds a decorator over them; null in the "System"
  // case, where files_ is the owner.
  std::unique_ptr<FileServices> system_;
};

// Runs each TEST_P of this suite once for each entry of kServices, under names such as
// Services/FileServicesTest.LogAppendsLinesWithCrLf/Wrapper.
INSTANTIATE_TEST_SUITE_P(Services, FILE_SERVICES_TEST, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<ServicesCase>& info) {
                           return std::string(info.param.name);
                         });

// A missing path, a directory, or a file used as if it were a directory ("file/below") must all
// give a successful "false", not an error. "*" has to be taken as a literal name: treated as a
// pattern it would match "file" and give true.
TEST_P(FILE_SERVICES_TEST, ExistenceTestSeesOnlyRegularFiles) {
  WriteWhole(P("file"), "x");
  MakeDirectory(P("dir"));
  std::vector<testsupport::ExistenceCase> cases = {
      {"file", true},        {"dir", false},        {"missing", false},
      {"file/below", false}, {"dir/../file", true}, {"*", false},
  };
  for (const auto& c : testsupport::SystemExistenceCases()) cases.push_back(c);
  for (const auto& c : cases) {
    auto r = FileExists(*files_, P(c.path));
    // Asserted before the value is read, because a failed result holds no answer to compare.
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().ToString();
    EXPECT_EQ(*r, c.exists) << c.path;
  }
}

// Both ways to fail must carry the same operation and the path exactly as the caller gave it. On
// POSIX the two arise differently: "missing" fails in open(), while a directory opens for reading
// and is turned down afterwards by its kind.
TEST_P(FILE_SERVICES_TEST, OpenForReadingFailsWithTheSystemsReason) {
  MakeDirectory(P("dir"));
  for (std::string rel : {"missing", "dir"}) {
    auto r = files_->OpenForReading(P(rel));
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().operation, "open for reading");
    EXPECT_EQ(r.error().path, P(rel));
    // The system's text, not a bare number.
    EXPECT_FALSE(r.error().reason.empty());
    EXPECT_EQ(r.error().reason.find("system error"), std::string::npos)
        << r.error().reason;
  }
}

TEST_P(FILE_SERVICES_TEST, ReadsAreExactAcrossTheBuffer) {
  // Larger than the read buffer, so both buffered and direct reads are used.
  std::vector<uint8_t> content(200 * 1024);
  // The counter is a uint8_t and wraps, so the byte at position p is p mod 256; at 65545, for
  // example, it is 9.
  std::iota(content.begin(), content.end(), 0);
  WriteWhole(P("data"), std::string_view(reinterpret_cast<const char*>(content.data()),
                                         content.size()));
  auto file = files_->OpenForReading(P("data"));
  ASSERT_TRUE(file.ok()) << file.error().ToString();
  ReadableFile& f = **file;
  EXPECT_EQ(f.Length(), static_cast<int64_t>(content.size()));

  // The steps run in order on one reader, so their order matters. Where `at` is false, `position`
  // is not given to the reader but states where the read before must have ended: 10 + 4 = 14, then
  // 14 + 1 = 15, then 15 + 65530 = 65545. The step at 204795 ends exactly at the file's 204800
  // bytes, and the last one reads nothing at all.
  struct Step {
    bool at;  // Seek(position) first, or go on from the previous read
    int64_t position;
    size_t count;
  } steps[] = {
      {true, 10, 4},       {false, 14, 1},        {false, 15, 65530},
      {false, 65545, 100}, {true, 0, 150 * 1024}, {false, 150 * 1024, 7},
      {true, 65535, 2},    {true, 204795, 5},     {true, 3, 0},
  };
  SequentialReader reader(f, 0);
  for (const auto& s : steps) {
    std::vector<uint8_t> got(s.count);
    if (s.at) reader.Seek(s.position);
    Status st = reader.ReadNext(got);
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    // Compares with the content at the stated position, so a reader that lost its place after an
    // earlier step fails here even though its read succeeded.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + s.position))
        << "read of " << s.count << " at " << s.position;
  }
}

// A range is valid only if it lies wholly inside the file; there are no short reads. With 10
// bytes, four bytes at 7 would end at 11 and fail, while four at 6 end at 10 and succeed.
TEST_P(FILE_SERVICES_TEST, ReadsOutsideTheFileFail) {
  WriteWhole(P("small"), "0123456789");
  auto file = files_->OpenForReading(P("small"));
  ASSERT_TRUE(file.ok());
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE((*file)->ReadAt(-1, buf).ok());
  EXPECT_FALSE((*file)->ReadAt(7, buf).ok());
  // The braces make the shift 64 bits wide; a plain int could not hold 1 << 40.
  EXPECT_FALSE((*file)->ReadAt(int64_t{1} << 40, buf).ok());
  // Even a read of no bytes is refused when it starts beyond the length, 11 against 10.
  EXPECT_FALSE((*file)->ReadAt(11, std::span<uint8_t>(buf.data(), 0)).ok());
  ASSERT_TRUE((*file)->ReadAt(6, buf).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "6789");
  std::vector<uint8_t> one(1);
  // Starting a reader exactly at the end is allowed; it is the first byte asked for from there
  // that fails.
  SequentialReader after(**file, 10);
  Status past = after.ReadNext(one);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().reason.find("past the end"), std::string::npos);
}

TEST_P(FILE_SERVICES_TEST, ConcurrentReadsAtPositionsAreExact) {
  std::string content(256 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // The first term alone repeats every 256 bytes; the second adds one for every 512. A read that
    // lands 512 bytes off therefore finds every byte wrong by one, instead of matching by chance.
    content[i] = static_cast<char>(i * 7 + (i >> 9));
  }
  WriteWhole(P("data"), content);
  auto file = files_->OpenForReading(P("data"));
  ASSERT_TRUE(file.ok());
  const ReadableFile& f = **file;
  // One slot for each thread, so the counts need no lock; they are looked at only after every
  // thread has been joined.
  std::vector<int> bad(8, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::vector<uint8_t> got(3000);
      for (int round = 0; round < 40; ++round) {
        // Gives every read its own position: t * 40 + round runs from 0 to 319, and the largest,
        // 319 * 797 = 254243, stays below the modulus of 259144. The modulus leaves room for 3000
        // bytes, so no read runs past the end. Positions next to each other are 797 apart, so the
        // reads overlap.
        const int64_t at = (t * 40 + round) * 797 % (256 * 1024 - 3000);
        if (!f.ReadAt(at, got).ok() ||
            !std::equal(got.begin(), got.end(),
                        reinterpret_cast<const uint8_t*>(content.data()) + at)) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  std::vector<uint8_t> one(1);
  EXPECT_FALSE(f.ReadAt(256 * 1024, one).ok());
  EXPECT_FALSE(f.ReadAt(-1, one).ok());
}

TEST_P(FILE_SERVICES_TEST, ReplaceFileWritesNewAndReplacesExisting) {
  // Nothing is at the name yet; the next two calls cover an existing target and empty content.
  ASSERT_TRUE(ReplaceFile(*files_, P("new.txt"), Bytes("fresh")).ok());
  EXPECT_EQ(ReadWhole(P("new.txt")), "fresh");

  WriteWhole(P("old.txt"), "a much longer old content");
  // The new content is shorter than the old, so writing over the old bytes without cutting the
  // file would leave a visible tail.
  ASSERT_TRUE(ReplaceFile(*files_, P("old.txt"), Bytes("short")).ok());
  EXPECT_EQ(ReadWhole(P("old.txt")), "short");

  ASSERT_TRUE(ReplaceFile(*files_, P("empty"), {}).ok());
  EXPECT_TRUE(IsFile(P("empty")));
  EXPECT_EQ(ReadWhole(P("empty")), "");
  // The full listing also proves that no temporary file stayed behind.
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"empty", "new.txt", "old.txt"}));
}

TEST_P(FILE_SERVICES_TEST, FailedReplaceChangesNothing) {
  MakeDirectory(P("dir"));
  WriteWhole(P(Native("dir/inner")), "keep");
  WriteWhole(P("plain"), "file");
  // The expected operation tells which stage refused. In the POSIX services, BeginStage reports
  // "create file" when the exclusive open fails for any reason but something being at the name,
  // and "replace file" when a directory turns out to be there, before any temporary is made.
  struct Case {
    std::string target;
    std::string operation;
  } cases[] = {
      {Native("missing-dir/a.txt"), "create file"},  // its directory does not exist
      {"dir", "replace file"},                       // a directory is in the way
      {Native("plain/a.txt"), "create file"},        // a file where a directory should be
  };
  for (const auto& c : cases) {
    Status s = ReplaceFile(*files_, P(c.target), Bytes("data"));
    ASSERT_FALSE(s.ok()) << c.target;
    EXPECT_EQ(s.error().operation, c.operation) << c.target;
    EXPECT_EQ(s.error().path, P(c.target));
    EXPECT_FALSE(s.error().reason.empty());
  }
  // Neither a temporary nor a missing directory made on the way may be left by the failures.
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"dir", "plain"}));
  EXPECT_EQ(Listing(P("dir")), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(ReadWhole(P(Native("dir/inner"))), "keep");
  EXPECT_EQ(ReadWhole(P("plain")), "file");
}

TEST_P(FILE_SERVICES_TEST, MakeDirectoryPathCreatesEveryMissingLevel) {
  EXPECT_TRUE(files_->MakeDirectoryPath(P(Native("x/y/z/"))).ok());
  EXPECT_TRUE(IsDirectory(P(Native("x/y/z"))));
  EXPECT_TRUE(files_->MakeDirectoryPath(P(Native("x/y/"))).ok());  // already there

  WriteWhole(P("blocker"), "");
  // The file is in the way once as a parent and once as the last level. Either way the error names
  // the whole path asked for, not the level that failed.
  for (std::string rel : {Native("blocker/sub/"), Native("blocker/")}) {
    Status s = files_->MakeDirectoryPath(P(rel));
    ASSERT_FALSE(s.ok()) << rel;
    EXPECT_EQ(s.error().operation, "create directory");
    EXPECT_EQ(s.error().path, P(rel));
  }
  EXPECT_TRUE(IsFile(P("blocker")));
}

TEST_P(FILE_SERVICES_TEST, LogAppendsLinesWithCrLf) {
  WriteWhole(P("FS.log"), "earlier\r\n");
  {
    auto log = files_->OpenForAppending(P("FS.log"));
    ASSERT_TRUE(log.ok());
    // A line ending in a backslash must come out unchanged, with the line end right after it.
    ASSERT_TRUE((*log)->WriteLine("D:\\client\\").ok());
    ASSERT_TRUE((*log)->WriteLine("").ok());
    // More than one flush's worth, so the buffer is written out in between.
    const std::string long_line(70 * 1024, 'L');
    ASSERT_TRUE((*log)->WriteLine(long_line).ok());
    ASSERT_TRUE((*log)->Close().ok());
    EXPECT_TRUE((*log)->Close().ok());  // closing twice does nothing
    EXPECT_FALSE((*log)->WriteLine("after close").ok());
  }
  EXPECT_EQ(ReadWhole(P("FS.log")),
            "earlier\r\nD:\\client\\\r\n\r\n" + std::string(70 * 1024, 'L') + "\r\n");

  // Opening alone creates the log, even if no line is ever written.
  auto created = files_->OpenForAppending(P("fresh.log"));
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE((*created)->Close().ok());
  EXPECT_TRUE(IsFile(P("fresh.log")));

  // Opening a log creates the file but never its directory.
  auto bad = files_->OpenForAppending(P(Native("no-dir/FS.log")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().operation, "open for appending");
}

// The log is locked by the file, whatever the spelling that reaches it.
// A run holds its log only while it writes its block: until Close a second
// writer (on Windows by any spelling) is refused; after it, though the
// first writer lives on and still knows its file, nothing holds the log.
TEST_P(FILE_SERVICES_TEST, ASecondWriterOfTheLogIsRefusedUntilTheFirstCloses) {
  const std::vector<std::string> spellings = testsupport::SpellingsOf("FS.log");
  auto first = files_->OpenForAppending(P("FS.log"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->WriteLine("first").ok());
  for (const std::string& spelling : spellings) {
    // The refusal holds within a single process too. On POSIX the lock is taken with flock(),
    // which belongs to the open file rather than to the process, so a second open conflicts with
    // the first.
    auto second = files_->OpenForAppending(P(spelling));
    ASSERT_FALSE(second.ok()) << spelling;
    // The message uses the name as this caller spelled it, not as the first writer did.
    EXPECT_EQ(second.error().reason, spelling + " is in use by another run");
  }
  ASSERT_TRUE((*first)->Close().ok());
  EXPECT_FALSE((*first)->WriteLine("after close").ok());
  EXPECT_EQ(ReadWhole(P("FS.log")), "first\r\n");
  // Asked for after Close on purpose: the identity was recorded at opening and must outlast the
  // handle.
  const std::optional<FileIdentity> identity = (*first)->Identity();
  EXPECT_EQ(identity, (*files_->Inspect(P("FS.log"), false))->identity);
  for (const std::string& spelling : spellings) {
    auto next = files_->OpenForAppending(P(spelling));
    ASSERT_TRUE(next.ok()) << spelling << ": " << next.error().ToString();
    ASSERT_TRUE((*next)->WriteLine(spelling).ok());
    // Needed before the next round, since all spellings reach one file and an open writer would
    // refuse the next.
    ASSERT_TRUE((*next)->Close().ok());
  }
  std::string expected = "first\r\n";
  for (const std::string& spelling : spellings) expected += spelling + "\r\n";
  EXPECT_EQ(ReadWhole(P("FS.log")), expected);
  // Nothing holds it open: it can be removed while the first writer lives.
  std::error_code removed;
  // POSIX lets a file be removed while it is open, so there it is the reopening above that shows
  // the lock was released; on Windows an open handle can also block the removal.
  EXPECT_TRUE(std::filesystem::remove(P("FS.log"), removed)) << removed.message();
  // Destroys the closed writer only now, after its file is gone, which keeps it alive through all
  // the checks above.
  first->reset();
}

// --- Staged writes -----------------------------------------------------------

TEST_P(FILE_SERVICES_TEST, StagedFilesChangeNothingUntilCommitted) {
  WriteWhole(P("old.txt"), "old");
  // The cases share one directory and run in order: new.txt stays from the first, and old.txt must
  // still hold "old" when the last one replaces it.
  struct Case {
    std::string name;
    bool existed;
    bool commit;
    std::string after;  // content afterwards; "" when no file is left
  } cases[] = {
      {"new.txt", false, true, "new"},
      {"gone.txt", false, false, ""},
      {"old.txt", true, false, "old"},
      {"old.txt", true, true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.commit ? " committed" : " removed"));
    auto staging = files_->BeginStage(P(c.name));
    ASSERT_TRUE(staging.ok()) << staging.error().ToString();
    ASSERT_TRUE((*staging)->Append(Bytes("new")).ok());
    auto staged = (*staging)->Finish();
    ASSERT_TRUE(staged.ok()) << staged.error().ToString();
    EXPECT_EQ(staged->created, !c.existed);
    // Only an existing target can be checked here. For a new name the POSIX services write the
    // target itself from BeginStage on, and temporary_path is empty.
    if (c.existed) {
      EXPECT_EQ(ReadWhole(P(c.name)), "old");  // untouched until the commit
      EXPECT_EQ(ReadWhole(staged->temporary_path), "new");
    }
    Status done =
        c.commit ? files_->CommitStagedFile(*staged) : files_->RemoveStagedFile(*staged);
    ASSERT_TRUE(done.ok()) << done.error().ToString();
    if (c.after.empty()) {
      EXPECT_FALSE(IsFile(P(c.name)));
    } else {
      EXPECT_EQ(ReadWhole(P(c.name)), c.after);
    }
    if (c.name == "old.txt" && !c.commit) WriteWhole(P("old.txt"), "old");
  }
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{"new.txt", "old.txt"}));
}

TEST_P(FILE_SERVICES_TEST, UnfinishedOrRemovedStagingsLeaveNothing) {
  WriteWhole(P("old"), "old");
  struct Case {
    std::string name;
    bool finish;  // else the staging file is dropped unfinished
  } cases[] = {{"new", false}, {"old", false}, {"new", true}, {"old", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.finish ? " finished, removed" : " dropped"));
    {
      // The inner scope matters: an unfinished staging file is removed by its destructor, which
      // has to run before the listing below.
      auto staging = files_->BeginStage(P(c.name));
      ASSERT_TRUE(staging.ok());
      ASSERT_TRUE((*staging)->Append(Bytes("content")).ok());
      if (c.finish) {
        auto staged = (*staging)->Finish();
        ASSERT_TRUE(staged.ok());
        // The staging object still lives here. Finish has ended its hold on the file, so its
        // destructor must not try to discard it again.
        ASSERT_TRUE(files_->RemoveStagedFile(*staged).ok());
      }
    }
    EXPECT_EQ(Listing(root_), std::vector<std::string>{"old"});
    EXPECT_EQ(ReadWhole(P("old")), "old");
  }
}

TEST_P(FILE_SERVICES_TEST, LongestNamesAreReplacedAgainAndAgain) {
  // 255 is the usual limit for one name, so a temporary named by adding to the target's name would
  // not fit. TemporaryNameBeside uses a short name of its own instead. The first round creates the
  // file; the later two have to replace it.
  const std::string name(255, 'n');
  MakeDirectory(P("d"));
  const std::string path = P("d") + testsupport::kSeparator + name;
  for (std::string content : {"first", "second", "third"}) {
    Status s = ReplaceFile(*files_, path, Bytes(content));
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    EXPECT_EQ(ReadWhole(path), content);
    EXPECT_EQ(Listing(P("d")), std::vector<std::string>{name});
  }
}

TEST_P(FILE_SERVICES_TEST, StagingsFromManyThreadsEachLandWhole) {
  constexpr int kThreads = 8;
  constexpr int kFiles = 40;
  // Files with even numbers exist beforehand and are replaced, those with odd numbers are created.
  // The step of 8 keeps a thread's numbers all even or all odd, so threads of both sorts run side
  // by side.
  for (int i = 0; i < kFiles; i += 2) WriteWhole(P("f" + std::to_string(i)), "old");
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += kThreads) {
        // Length and letter together identify the file: numbers 0 and 26 both use 'a', but with
        // 1000 and 1026 bytes. Content that is mixed, cut short or in the wrong file shows up
        // below.
        const std::string content(1000 + i, static_cast<char>('a' + i % 26));
        Status s = ReplaceFile(*files_, P("f" + std::to_string(i)), Bytes(content));
        if (!s.ok()) failures[t] += s.error().ToString() + "\n";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ReadWhole(P("f" + std::to_string(i))),
              std::string(1000 + i, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(Listing(root_).size(), static_cast<size_t>(kFiles));  // no temporaries
}

TEST_P(FILE_SERVICES_TEST, FreeSpaceIsWhatTheUserMayWrite) {
  auto free = files_->FreeSpace(root_);
  ASSERT_TRUE(free.ok()) << free.error().ToString();
  const int64_t available = testsupport::AvailableBytes(root_);
  // Other programs write meanwhile; the two readings are close, not equal.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(available),
              64.0 * 1024 * 1024);
  // A missing directory is an error; the space of its nearest existing parent is not reported
  // instead.
  auto missing = files_->FreeSpace(P(Native("missing/deeper")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().operation, "query free space");
}

// The detail behind FreeSpace: every user's bytes are among the free ones,
// and the allocation unit is known on the systems' own file systems.
TEST_P(FILE_SERVICES_TEST, SpaceOnTellsTheFreeBytesAndTheBlockSize) {
  auto space = files_->SpaceOn(root_);
  ASSERT_TRUE(space.ok()) << space.error().ToString();
  EXPECT_NEAR(static_cast<double>(space->available),
              static_cast<double>(testsupport::AvailableBytes(root_)),
              64.0 * 1024 * 1024);
  // The free bytes may include some reserved from ordinary users, so they can exceed the available
  // ones but never fall below them.
  EXPECT_GE(space->free, space->available);
  EXPECT_GE(space->block_size, 512);
  // Zero only for a power of two: 4096 & 4095 is 0, while 1536 & 1535 is 1024.
  EXPECT_EQ(space->block_size & (space->block_size - 1), 0) << space->block_size;
  // Absent where the file system reports no file count, so the number is checked only when there
  // is one.
  if (space->free_files) {
    EXPECT_GT(*space->free_files, 0);
  }
  auto missing = files_->SpaceOn(P(Native("missing/deeper")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().operation, "query free space");
}

}  // namespace
}  // namespace quarlex
