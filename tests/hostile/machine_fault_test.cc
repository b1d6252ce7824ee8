// Faults of the machine during a real unpacking run: a full disk, a
// read-only target, a file that cannot be replaced, a target directory that
// goes away, an archive that shrinks or changes while it is read. Each run
// must end on the failure path with the system's reason, and nothing may be
// lost: every file that was there before is whole and unchanged, no partial
// or temporary file is left, and nothing outside the target changes.
//
// The faults are real where the machine allows it: a small tmpfs, read-only
// mounts and the immutable flag, which stop root as well (the tests run as
// root in CI). They live in a private mount namespace of the test process, so
// a crashed test leaves no mount behind. Where the system refuses (not root,
// no mount namespaces), those tests are skipped and say why; the decorator
// test of a full disk runs everywhere.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_services.h"
#include "platform/file_services_wrapper.h"
#include "platform/name_converter.h"
#include "tests/hostile/private_mounts.h"
#include "tests/hostile/sandbox.h"
#include "testkit/fault_injecting_file_services.h"
#include "testkit/recording_window.h"
#include "testkit/test_tree.h"
#include "unpack/unpack_archive.h"

namespace quarlex::hostile {
namespace {

namespace fs = std::filesystem;
using testkit::DirEntry;
using testkit::FileEntry;

constexpr char kOld[] = "the user's old file, which must survive whole";

// Unmounts, in reverse order, everything mounted through it.
class Mounts {
 public:
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
      ::umount2(it->c_str(), MNT_DETACH);
    }
  }
  // Empty on success, else why the mount could not be made.
  std::string Tmpfs(const fs::path& at, size_t bytes, size_t inodes = 0) {
    std::string options = "size=" + std::to_string(bytes);
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    return Do(::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()), at);
  }
  // An ext4 image of `bytes` with `reserved_percent` of its blocks
  // reserved for root, on a loop device detached when it is unmounted.
  std::string Ext4(const fs::path& at, const fs::path& image, size_t bytes,
                   int reserved_percent) {
    if (::geteuid() != 0) return "an ext4 image needs root";
    { std::ofstream(image, std::ios::binary); }
    std::error_code error;
    fs::resize_file(image, bytes, error);
    if (error) return "sizing the image: " + error.message();
    const std::string mkfs = "mkfs.ext4 -q -F -m " + std::to_string(reserved_percent) +
                             " '" + image.string() + "' 2>&1";
    if (::system(mkfs.c_str()) != 0) return "mkfs.ext4 failed (e2fsprogs?)";
    const std::string mount =
        "mount -o loop '" + image.string() + "' '" + at.string() + "' 2>&1";
    if (::system(mount.c_str()) != 0) return "mount -o loop failed (no loop device?)";
    points_.push_back(at);
    return "";
  }
  // A tmpfs of `bytes` with room for `inodes` files and directories.
  std::string TmpfsWithInodes(const fs::path& at, size_t bytes, size_t inodes) {
    return Tmpfs(at, bytes, inodes);
  }
  std::string Bind(const fs::path& what) {
    return Do(::mount(what.c_str(), what.c_str(), nullptr, MS_BIND, nullptr), what);
  }
  std::string MakeReadOnly(const fs::path& at, bool bind) {
    const unsigned long flags = MS_REMOUNT | MS_RDONLY | (bind ? MS_BIND : 0);
    if (::mount(nullptr, at.c_str(), nullptr, flags, nullptr) != 0) {
      return "remounting " + at.string() + " read-only: " + std::strerror(errno);
    }
    return "";
  }

 private:
  std::string Do(int rc, const fs::path& at) {
    if (rc != 0) return "mounting at " + at.string() + ": " + std::strerror(errno);
    points_.push_back(at);
    return "";
  }
  std::vector<fs::path> points_;
};

// Sets the immutable flag on a file, which stops a rename over it even for
// root, and clears it again when it goes.
class Immutable {
 public:
  std::string Set(const fs::path& path) {
    path_ = path;
    return Change(true);
  }
  ~Immutable() {
    if (!path_.empty()) Change(false);
  }

 private:
  std::string Change(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    int flags = 0;
    std::string failure;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      failure = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        failure = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
      }
    }
    ::close(fd);
    return failure;
  }
  fs::path path_;
};

// The file services with a disk of `budget` bytes: a write that would take
// the bytes written so far past it fails as a full disk does, and reaches
// nothing. The free space reported is the inner services' unless
// `reported_free` is given, so a test can let a run past its check of the
// free space onto a disk that then fills up. Safe to use from several
// threads, as the file pass does.
class FullDiskFileServices : public FileServicesWrapper {
 public:
  FullDiskFileServices(FileServices& inner, size_t budget,
                       std::optional<int64_t> reported_free = std::nullopt)
      : FileServicesWrapper(inner), left_(budget), reported_free_(reported_free) {}
  Result<int64_t> FreeSpace(const std::string& directory) override {
    if (reported_free_) return *reported_free_;
    return target().FreeSpace(directory);
  }
  // What FreeSpace reports, and no more of the disk: the system's detail
  // (its files left, its block size) is not this disk's.
  Result<DiskSpace> SpaceOn(const std::string& directory) override {
    return FileServices::SpaceOn(directory);
  }
  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    auto staging = target().BeginStage(path);
    if (!staging.ok()) return staging.error();
    return std::unique_ptr<StagingFile>(new Staging(*this, path, std::move(*staging)));
  }

 private:
  class Staging : public StagingFile {
   public:
    Staging(FullDiskFileServices& disk, std::string path,
            std::unique_ptr<StagingFile> inner)
        : disk_(disk), path_(std::move(path)), inner_(std::move(inner)) {}
    Status Append(std::span<const uint8_t> data) override {
      QUARLEX_RETURN_IF_ERROR(disk_.Take(path_, data.size()));
      return inner_->Append(data);
    }
    Result<quarlex::StagedFile> Finish() override { return inner_->Finish(); }

   private:
    FullDiskFileServices& disk_;
    std::string path_;
    std::unique_ptr<StagingFile> inner_;
  };

  Status Take(const std::string& path, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > left_) return Error{"write file", path, "No space left on device"};
    left_ -= bytes;
    return Status::Ok();
  }

  std::mutex mutex_;
  size_t left_;
  std::optional<int64_t> reported_free_;
};

// A client directory (the target) and a source directory holding data.grf
// beside it: the tool's -C, so the target can be a small or read-only
// file system of its own while the archive stays readable. The parameter is
// the number of threads the run uses.
class MachineFaultTest : public ::testing::TestWithParam<int> {
 protected:
  fs::path source() const { return box_.root() / "source"; }
  fs::path client() const { return box_.client(); }
  fs::path archive() const { return source() / "data.grf"; }

  void SetUp() override { fs::create_directory(source()); }

  std::vector<uint8_t> WriteArchive(const std::vector<WriterEntry>& entries) {
    return testkit::WriteArchive(archive(), entries);
  }

  // Runs UnpackArchive from source/ into client/ and checks its ending.
  Status Run(FileServices* files = nullptr) {
    window_.set_text1(source().string() + "/");
    auto names = NewNameConverter(kDefaultCodePage);
    EXPECT_TRUE(names.ok());
    UnpackContext context{&window_, files ? files : files_.get(), names->get(), {}};
    context.options.output_directory = box_.client_text();
    context.options.jobs = GetParam();
    const Status status = UnpackArchive("data.grf", context);
    EXPECT_EQ(window_.LastStatus(), status.ok() ? "data.grf : Done Unpacking"
                                                : "data.grf : Error, Unpacking Aborted");
    return status;
  }

  void ExpectFailure(const Status& status, const std::string& reason) {
    ASSERT_FALSE(status.ok()) << "the run must fail with: " << reason;
    EXPECT_NE(status.error().ToString().find(reason), std::string::npos)
        << status.error().ToString();
  }

  // The sandbox must equal `before` with `changes` applied ("" removes a
  // path); FS.log is left out unless `keep_log`.
  void ExpectTree(std::map<std::string, std::string> before,
                  const std::map<std::string, std::string>& changes,
                  bool keep_log = false) {
    for (const auto& [path, what] : changes) {
      if (what.empty()) {
        before.erase(path);
      } else {
        before[path] = what;
      }
    }
    auto after = Snapshot(box_.root());
    if (!keep_log) {
      before.erase("client/FS.log");
      after.erase("client/FS.log");
    }
    for (const std::string& line : Differences(before, after)) ADD_FAILURE() << line;
  }

  // For an archive changed by someone else while it is read. On one thread
  // the run reads each entry only when it reaches it, so it must see the
  // change at the first entry and fail with `reason`, changing nothing. On
  // several, workers may have read some entries before the change: then the
  // tree holds the first k of `in_order` (path, what the archive said) and
  // the rest is untouched, and the run succeeds only when k is all of them.
  void ExpectChangeSeenOrReadAhead(
      const Status& status, const std::string& reason,
      std::map<std::string, std::string> before,
      const std::vector<std::pair<std::string, std::string>>& in_order) {
    auto after = Snapshot(box_.root());
    before.erase("client/FS.log");
    after.erase("client/FS.log");
    before["source/data.grf"] = after["source/data.grf"];
    if (!status.ok()) {
      EXPECT_NE(status.error().ToString().find(reason), std::string::npos)
          << status.error().ToString();
    }
    const size_t most = GetParam() == 1 ? 0 : in_order.size();
    for (size_t k = 0; k <= most; ++k) {
      if (k > 0) before[in_order[k - 1].first] = in_order[k - 1].second;
      if (after == before) {
        EXPECT_EQ(status.ok(), k == in_order.size())
            << "the tree holds " << k << " of " << in_order.size() << " files";
        return;
      }
    }
    ADD_FAILURE() << "the tree holds no prefix of the archive's files";
    for (const auto& [path, what] : after)
      ADD_FAILURE() << path << ": " << what.substr(0, 60);
  }

  Sandbox box_;
  std::unique_ptr<FileServices> files_ = NewDefaultFileServices();
  testkit::RecordingWindow window_;
  Mounts mounts_;  // declared last: unmounted before the sandbox goes
};

TEST_P(MachineFaultTest, FullDiskWhileReplacingKeepsTheOldFile) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  SKIP_IF_REFUSED(mounts_.Tmpfs(client(), 256 * 1024));
  testkit::WriteBytes(client() / "big.bin", kOld);
  WriteArchive({FileEntry("small.txt", "small"),
                FileEntry("big.bin", std::string(1 << 20, 'z')),
                FileEntry("after.txt", "never reached")});
  const auto before = Snapshot(box_.root());
  FullDiskFileServices unchecked(*files_, SIZE_MAX, INT64_MAX);
  ExpectFailure(Run(&unchecked), "No space left on device");
  ExpectTree(before, {{"client/small.txt", "file:small"}});
}

TEST_P(MachineFaultTest, FullDiskWhileCreatingLeavesNoPartialFile) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  SKIP_IF_REFUSED(mounts_.Tmpfs(client(), 256 * 1024));
  WriteArchive({FileEntry("new.bin", std::string(1 << 20, 'z'))});
  const auto before = Snapshot(box_.root());
  FullDiskFileServices unchecked(*files_, SIZE_MAX, INT64_MAX);
  ExpectFailure(Run(&unchecked), "No space left on device");
  ExpectTree(before, {});
}

TEST_P(MachineFaultTest, FullDiskBeforeTheLogFailsAtTheTable) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  SKIP_IF_REFUSED(mounts_.Tmpfs(client(), 64 * 1024));
  // Fill the file system to its last byte.
  {
    const int fd =
        ::open((client() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
  }
  WriteArchive({FileEntry("a.txt", "a")});
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "No space left on device");
  ExpectTree(before, {});
}

TEST_P(MachineFaultTest, FullDiskReportedByTheFileServicesKeepsEveryFile) {
  testkit::WriteBytes(client() / "b.bin", kOld);
  WriteArchive({FileEntry("a.txt", std::string(600, 'a')),
                FileEntry("b.bin", std::string(600, 'b')), FileEntry("c.txt", "c")});
  const auto before = Snapshot(box_.root());
  FullDiskFileServices full(*files_, 1000);
  ExpectFailure(Run(&full), "No space left on device");
  ExpectTree(before, {{"client/a.txt", "file:" + std::string(600, 'a')}});
}

TEST_P(MachineFaultTest, ReadOnlyTargetFailsBeforeWritingAnything) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  SKIP_IF_REFUSED(mounts_.Tmpfs(client(), 1 << 20));
  testkit::WriteBytes(client() / "old.txt", kOld);
  SKIP_IF_REFUSED(mounts_.MakeReadOnly(client(), false));
  WriteArchive({FileEntry("old.txt", "new"), FileEntry("b.txt", "b")});
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "Read-only file system");
  ExpectTree(before, {}, /*keep_log=*/true);
}

TEST_P(MachineFaultTest, ReadOnlySubdirectoryStopsTheRunAtItsFirstFile) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  fs::create_directory(client() / "data");
  testkit::WriteBytes(client() / "data" / "a.txt", kOld);
  SKIP_IF_REFUSED(mounts_.Bind(client() / "data"));
  SKIP_IF_REFUSED(mounts_.MakeReadOnly(client() / "data", true));
  WriteArchive({DirEntry("data"), FileEntry("top.txt", "top"),
                FileEntry("data\\a.txt", "new"), FileEntry("data\\b.txt", "b")});
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "Read-only file system");
  ExpectTree(before, {{"client/top.txt", "file:top"}});
}

TEST_P(MachineFaultTest, FileThatCannotBeReplacedStaysWhole) {
  testkit::WriteBytes(client() / "locked.txt", kOld);
  Immutable lock;
  SKIP_IF_REFUSED(lock.Set(client() / "locked.txt"));
  WriteArchive({FileEntry("first.txt", "first"), FileEntry("locked.txt", "new"),
                FileEntry("last.txt", "last")});
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "Operation not permitted");
  ExpectTree(before, {{"client/first.txt", "file:first"}});
}

TEST_P(MachineFaultTest, FileThatIsAMountPointCannotBeReplaced) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  testkit::WriteBytes(client() / "busy.txt", kOld);
  SKIP_IF_REFUSED(mounts_.Bind(client() / "busy.txt"));
  WriteArchive({FileEntry("busy.txt", "new")});
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "Device or resource busy");
  ExpectTree(before, {});
}

TEST_P(MachineFaultTest, TargetDirectoryThatDisappearsStopsTheRun) {
  WriteArchive({DirEntry("d"), FileEntry("d\\one.txt", "one"),
                FileEntry("d\\two.txt", "two"), FileEntry("three.txt", "three")});
  const fs::path moved = box_.root() / "moved-away";
  // Pump 1 precedes the table, pump 2 the first file; at pump 3 the client
  // directory is moved away by someone else. On threads the workers are
  // given time to make every later file first: a file made ahead of its
  // turn must not count once its target is gone.
  window_.on_pump = [&](int pump) {
    if (pump == 3) {
      if (GetParam() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      fs::rename(client(), moved);
    }
    return true;
  };
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "No such file or directory");
  auto after = Snapshot(box_.root());
  // What the run wrote before the fault went with the directory; nothing
  // came back in its place. Threads may have written later files ahead of
  // the walk before the directory moved: those went with it too, whole.
  EXPECT_EQ(after.count("client"), 0u);
  EXPECT_EQ(after["moved-away/d/one.txt"], "file:one");
  for (const auto& [path, content] : {std::pair{"moved-away/d/two.txt", "file:two"},
                                      std::pair{"moved-away/three.txt", "file:three"}}) {
    if (GetParam() == 1) {
      EXPECT_EQ(after.count(path), 0u) << path;
    } else if (after.count(path) != 0) {
      EXPECT_EQ(after[path], content) << path;
    }
  }
  EXPECT_EQ(after["source/data.grf"], before.at("source/data.grf"));
  EXPECT_EQ(after["sentinel.txt"], before.at("sentinel.txt"));
  EXPECT_EQ(after["outside/sentinel.txt"], before.at("outside/sentinel.txt"));
}

TEST_P(MachineFaultTest, ArchiveThatShrinksBeforeItsTableFails) {
  WriteArchive({FileEntry("a.txt", "a")});
  window_.on_pump = [&](int pump) {
    if (pump == 1) fs::resize_file(archive(), 3);
    return true;
  };
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "shrank");
  ExpectTree(before, {{"source/data.grf", "file:" + testkit::ReadBytes(archive())}});
}

TEST_P(MachineFaultTest, ArchiveThatShrinksBeforeAnEntryKeepsTheOldFile) {
  testkit::WriteBytes(client() / "a.txt", kOld);
  WriteArchive({FileEntry("a.txt", "new content"), FileEntry("b.txt", "b")});
  window_.on_pump = [&](int pump) {
    if (pump == 2) fs::resize_file(archive(), 1);
    return true;
  };
  const auto before = Snapshot(box_.root());
  const Status status = Run();
  ExpectChangeSeenOrReadAhead(
      status, "shrank", before,
      {{"client/a.txt", "file:new content"}, {"client/b.txt", "file:b"}});
}

TEST_P(MachineFaultTest, ArchiveThatChangesBeforeAnEntryKeepsTheOldFile) {
  testkit::WriteBytes(client() / "a.txt", kOld);
  const std::vector<uint8_t> image =
      WriteArchive({FileEntry("a.txt", "abcdefgh"), FileEntry("b.txt", "b")});
  // The first entry's stream starts at offset 1; rewrite it in place as a
  // back-reference into nothing.
  window_.on_pump = [&](int pump) {
    if (pump != 2) return true;
    std::vector<uint8_t> changed = image;
    changed[1] = 0x01;
    changed[2] = 0x05;
    changed[3] = 0x00;
    testkit::WriteBytes(archive(), changed);
    return true;
  };
  const auto before = Snapshot(box_.root());
  const Status status = Run();
  ExpectChangeSeenOrReadAhead(
      status, "before the start", before,
      {{"client/a.txt", "file:abcdefgh"}, {"client/b.txt", "file:b"}});
}

TEST_P(MachineFaultTest, ArchiveReplacedWhileOpenIsReadAsItWasOpened) {
  WriteArchive({FileEntry("a.txt", "from the opened archive"), FileEntry("b.txt", "b")});
  window_.on_pump = [&](int pump) {
    if (pump != 2) return true;
    const fs::path other = source() / "other.grf";
    testkit::WriteArchive(other, {FileEntry("a.txt", "from another archive")});
    fs::rename(other, archive());
    return true;
  };
  const auto before = Snapshot(box_.root());
  const Status status = Run();
  EXPECT_TRUE(status.ok()) << status.error().ToString();
  ExpectTree(before, {{"source/data.grf", "file:" + testkit::ReadBytes(archive())},
                      {"client/a.txt", "file:from the opened archive"},
                      {"client/b.txt", "file:b"}});
}

// Snapshot of the sandbox with its own path in FS.log written as "<root>",
// so that runs in different sandboxes compare.
std::map<std::string, std::string> Normalized(const Sandbox& box) {
  return testkit::WithPathReplaced(Snapshot(box.root()), box.root().string(), "<root>");
}

// A full disk where one thread has just enough room: an 8 MiB file, then
// 512 replacements of 16 KiB files, on a 20 MiB file system. Workers that
// stage replacements ahead of the commits take more room than one thread
// ever does; the run must still end as on one thread.
TEST(FullDiskOnThreadsTest, EightThreadsEndAsOneThread) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  std::vector<WriterEntry> entries = {FileEntry("big.bin", std::string(8 << 20, 'b'))};
  for (int f = 0; f < 512; ++f) {
    entries.push_back(FileEntry("r" + std::to_string(f), std::string(16 << 10, 'n')));
  }
  struct Ending {
    bool ok;
    std::string reason;
    std::map<std::string, std::string> tree;
  };
  auto run = [&](int jobs) -> std::optional<Ending> {
    Sandbox box;
    Mounts mounts;
    fs::create_directory(box.root() / "source");
    if (!mounts.Tmpfs(box.client(), 20 << 20).empty()) return std::nullopt;
    for (int f = 0; f < 512; ++f) {
      testkit::WriteBytes(box.client() / ("r" + std::to_string(f)),
                          std::string(16 << 10, 'o'));
    }
    testkit::WriteArchive(box.root() / "source" / "data.grf", entries);
    testkit::RecordingWindow window((box.root() / "source").string() + "/");
    auto files = NewDefaultFileServices();
    auto names = NewNameConverter(kDefaultCodePage);
    UnpackContext context{&window, files.get(), names->get(), {}};
    context.options.output_directory = box.client_text();
    context.options.jobs = jobs;
    const Status status = UnpackArchive("data.grf", context);
    std::string reason = status.ok() ? "" : status.error().ToString();
    return Ending{status.ok(), reason, Normalized(box)};
  };
  const auto one = run(1);
  if (!one) GTEST_SKIP() << "the machine refuses a 20 MiB tmpfs";
  EXPECT_TRUE(one->ok) << one->reason;
  const auto eight = run(8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->ok, one->ok);
  EXPECT_EQ(eight->reason, one->reason);
  for (const std::string& line : Differences(one->tree, eight->tree)) {
    ADD_FAILURE() << line;
  }
}

// The inodes run out in the directory pass: 300 directories, each followed
// by a file in it, on a file system with room for fewer files and
// directories. Which directories a run makes then must not depend on the
// threads' timing: eight threads and two make the tree one thread makes,
// and fail the same file with the same reason.
TEST(InodesRunOutOnThreadsTest, ThreadsMakeTheDirectoriesOfOneThread) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  std::vector<WriterEntry> entries;
  for (int d = 0; d < 300; ++d) {
    char name[8];
    std::snprintf(name, sizeof name, "d%03d", d);
    entries.push_back(DirEntry(name));
    entries.push_back(FileEntry(std::string(name) + "\\f.txt", name));
  }
  struct Ending {
    bool ok;
    std::string reason;
    std::map<std::string, std::string> tree;
  };
  auto run = [&](int jobs, size_t inodes) -> std::optional<Ending> {
    Sandbox box;
    Mounts mounts;
    fs::create_directory(box.root() / "source");
    if (!mounts.TmpfsWithInodes(box.client(), 4 << 20, inodes).empty())
      return std::nullopt;
    testkit::WriteArchive(box.root() / "source" / "data.grf", entries);
    testkit::RecordingWindow window((box.root() / "source").string() + "/");
    auto files = NewDefaultFileServices();
    auto names = NewNameConverter(kDefaultCodePage);
    UnpackContext context{&window, files.get(), names->get(), {}};
    context.options.output_directory = box.client_text();
    context.options.jobs = jobs;
    const Status status = UnpackArchive("data.grf", context);
    std::string reason = status.ok() ? "" : status.error().ToString();
    if (const size_t at = reason.find(box.root().string()); at != std::string::npos) {
      reason.replace(at, box.root().string().size(), "<root>");
    }
    return Ending{status.ok(), reason, Normalized(box)};
  };
  // Several counts, since where the threads happen to be when the last
  // inode goes differs from one count to the next.
  for (const size_t inodes : {40, 61, 77, 100, 123, 150, 201}) {
    const auto one = run(1, inodes);
    if (!one) GTEST_SKIP() << "the machine refuses a tmpfs with " << inodes << " inodes";
    ASSERT_FALSE(one->ok) << "the inodes did not run out";
    for (int jobs : {8, 8, 8, 2}) {
      const auto many = run(jobs, inodes);
      ASSERT_TRUE(many);
      EXPECT_EQ(many->ok, one->ok) << jobs << " threads, " << inodes << " inodes";
      EXPECT_EQ(many->reason, one->reason) << jobs << " threads, " << inodes << " inodes";
      for (const std::string& line : Differences(one->tree, many->tree)) {
        ADD_FAILURE() << jobs << " threads, " << inodes << " inodes: " << line;
      }
    }
  }
}

// Every failable call of the file services, the k-th for each k in turn,
// fails once during a run on four threads. A fault met by a worker ahead of
// the commits may be overcome by the pass's one attempt more; otherwise the
// run fails with the injected reason. Either way every file is as before
// or as a complete run leaves it, nothing temporary is left, and every
// file handed out is closed.
TEST(FaultCampaignOnThreadsTest, EveryFailingCallEndsCleanly) {
  std::vector<WriterEntry> entries = {DirEntry("d0"), DirEntry("d1")};
  for (int f = 0; f < 24; ++f) {
    entries.push_back(FileEntry("d" + std::to_string(f % 2) + "\\f" + std::to_string(f),
                                std::string(100 + f * 300, char('a' + f))));
  }
  auto lay = [&](const Sandbox& box) {
    fs::create_directories(box.client() / "d1");
    for (int f = 1; f < 24; f += 4) {
      testkit::WriteBytes(
          box.client() / ("d" + std::to_string(f % 2)) / ("f" + std::to_string(f)), kOld);
    }
    testkit::WriteArchive(box.client() / "data.grf", entries);
  };
  auto real = NewDefaultFileServices();
  std::map<std::string, std::string> before, after;
  {
    Sandbox box;
    lay(box);
    before = Normalized(box);
    testkit::RecordingWindow window(box.client_text());
    UnpackContext context{&window, real.get(), nullptr, {}};
    context.options.jobs = 4;
    ASSERT_TRUE(UnpackArchive("data.grf", context).ok());
    after = Normalized(box);
  }
  const std::string log = Sandbox::ClientPrefix() + "FS.log";
  const std::string full_log = after[log];
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 2000) << "the runs never stopped failing";
    SCOPED_TRACE("failing call " + std::to_string(k));
    Sandbox box;
    lay(box);
    testkit::RecordingWindow window(box.client_text());
    testkit::FaultInjectingFileServices files(*real, k);
    UnpackContext context{&window, &files, nullptr, {}};
    context.options.jobs = 4;
    const Status status = UnpackArchive("data.grf", context);
    EXPECT_EQ(files.open_files(), 0);
    auto tree = Normalized(box);
    SCOPED_TRACE("which was " + files.failed_call());
    if (status.ok()) {
      EXPECT_EQ(tree, after);
      if (!files.fault_fired()) break;
      continue;
    }
    ASSERT_TRUE(files.fault_fired()) << status.error().ToString();
    if (files.failed_call() != "MakeDirectory") {
      EXPECT_NE(status.error().reason.find(testkit::kInjectedFault), std::string::npos)
          << status.error().ToString();
    }
    for (const auto& [path, content] : tree) {
      if (path == log) continue;
      const bool as_before = before.count(path) && before.at(path) == content;
      const bool as_after = after.count(path) && after.at(path) == content;
      EXPECT_TRUE(as_before || as_after) << path << " holds " << content.substr(0, 40);
    }
    EXPECT_EQ(full_log.compare(0, tree[log].size(), tree[log]), 0);
  }
}

// A table of more directories than the file system can still make is
// refused before any is made: each takes one of its files.
TEST_P(MachineFaultTest, DirectoriesBeyondTheFilesLeftAreRefusedBeforeAnyIsMade) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  SKIP_IF_REFUSED(mounts_.Tmpfs(client(), 4 << 20, 64));
  std::vector<WriterEntry> entries;
  for (int i = 0; i < 100; ++i)
    entries.push_back(DirEntry("d" + std::to_string(100 + i)));
  entries.push_back(FileEntry("d100\\a.txt", "a"));
  WriteArchive(entries);
  const auto before = Snapshot(box_.root());
  ExpectFailure(Run(), "can make only");
  ExpectTree(before, {});
}

// Root may write into the blocks an ext4 file system reserves for it: a
// 16 MiB file where every user has about 10 MiB is written, with a warning.
TEST_P(MachineFaultTest, ReservedBlocksAreWrittenWhereThisProcessMay) {
  SKIP_IF_REFUSED(EnterPrivateMountNamespace());
  SKIP_IF_REFUSED(mounts_.Ext4(client(), source() / "ext4.img", 40 << 20, 50));
  const std::string content(16 << 20, 'r');
  WriteArchive({FileEntry("big.bin", content)});
  std::vector<std::string> warnings;
  window_.set_text1(source().string() + "/");
  auto names = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(names.ok());
  UnpackContext context{&window_, files_.get(), names->get(), {}};
  context.options.output_directory = box_.client_text();
  context.options.jobs = GetParam();
  context.options.on_warning = [&](const std::string& text) { warnings.push_back(text); };
  const Status status = UnpackArchive("data.grf", context);
  ASSERT_TRUE(status.ok()) << status.error().ToString();
  EXPECT_EQ(fs::file_size(client() / "big.bin"), content.size());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("reserved for the administrator"), std::string::npos)
      << warnings[0];
}

// Every fault on one thread, and on four, which must end the same way.
INSTANTIATE_TEST_SUITE_P(Threads, MachineFaultTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Jobs" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace quarlex::hostile
