// POSIX file services. errno is turned into an Error here and nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/split_mix.h"
#include "platform/file_services.h"
#include "platform/file_services_internal.h"
#include "platform/host_paths.h"
#include "platform/in_flight_files.h"

namespace quarlex {
namespace {

Error PosixError(std::string operation, const std::string& path, int err) {
  return Error{std::move(operation), path, std::strerror(err)};
}

// The path as the system takes it. The core builds paths in the host's
// separators (JoinEntryPath), so a '\\' that reaches here is part of a
// name: a directory the user named "client\\sub" is that directory.
std::string ToPosixPath(const std::string& path) { return path; }

// Writes all of `data` to `fd`, resuming after short writes and signals.
Status WriteAll(int fd, std::span<const uint8_t> data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Errors of open() and stat() meaning "nothing is there", as opposed to
// "cannot tell".
bool IsAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// --- Confinement ------------------------------------------------------------
//
// While a run is confined to a root, every path below it is resolved from a
// descriptor of the root opened when the confinement began, never through a
// link that appeared later, and files are created, staged, renamed and
// removed relative to a descriptor of their own directory. A directory
// swapped for a link during the run then fails the writes below it.

// The root of a confinement and what tells links that were there before it
// from those that came after.
struct Confinement {
  std::string root;  // as given, ending in '/'
  int fd = -1;       // O_PATH descriptor of the root
  // A link whose status changed before this moment was there before the
  // run: creating a link, and renaming one into place (exchanging included),
  // set its change time. See CoarseMomentAfterNow.
  struct timespec start {};
  // The root's identity when the confinement began: a root that another
  // process moves away or replaces meanwhile is written to no more.
  dev_t device = 0;
  ino_t inode = 0;
  // The directories that are known to be the ones that were at their
  // places when the run began, by IdentityKey. Moving a directory leaves the
  // times of what it holds as they were, so a link is told from one the user
  // made by its own change time only where every directory on the way to it
  // is such a one: a directory of another process swapped in at a path of
  // the target brings no old link into the run. A directory is entered here
  // when it is first seen unchanged since the start, through directories
  // entered before, and before the run writes into it (which changes its
  // times); the root is one from the start; the run's own directories never
  // are.
  // One key for each directory that was there before and that the run
  // uses, up to kMostOriginal (some 32 MiB): past that, a directory that
  // the run has written into is no longer told from one moved in, and the
  // links below it are not followed (`original_full`).
  static constexpr size_t kMostOriginal = size_t{1} << 20;
  mutable std::mutex mutex;
  mutable std::unordered_set<uint64_t> original;
  mutable bool original_full = false;
  ~Confinement() {
    if (fd >= 0) ::close(fd);
  }
};

bool EarlierThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A moment of the coarse real-time clock, which file systems stamp changes
// with, later than now by the precise clock. The coarse clock may lag the
// precise one by more than a tick, so it is waited for: every change made
// before the call then has an earlier time (a time from the precise clock
// or the coarse one, at most now), and every change after it a later or
// equal one (the coarse clock at that change, never less than this).
struct timespec CoarseMomentAfterNow() {
  struct timespec now {
  }, coarse{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (;;) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (EarlierThan(now, coarse)) return coarse;
    struct timespec pause = {0, 200 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// `path` split at its last '/': the directory part (without the '/'; empty
// for none) and the base name.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// What the walk below the root reports where it finds no directory to
// enter or make.
constexpr const char* kFileInTheWay = "a file is in the way";

std::string LinkAppeared(std::string_view component) {
  return "a symbolic link appeared at '" + std::string(component) +
         "' during the run; nothing is written through it";
}

// Fails (ENOENT, as a path through a directory that is gone fails) when
// the root's path no longer leads to the directory the confinement began
// with: another process moved it away or replaced it.
Status CheckRootInPlace(const Confinement& c, const std::string& operation,
                        const std::string& shown) {
  struct stat st;
  if (::stat(c.root.c_str(), &st) != 0) return PosixError(operation, shown, errno);
  if (st.st_dev != c.device || st.st_ino != c.inode) {
    return PosixError(operation, shown, ENOENT);
  }
  return Status::Ok();
}

// A key for the directory `st`: its identity. A collision of two keys can
// only make a directory look unknown, never a stranger look known, unless
// the stranger's identity collides: 2^-64. The path is not part of it: a
// directory the user reaches by two names (`data -> Data`) is one.
uint64_t IdentityKey(const struct stat& st) {
  SplitMix64 mix(static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15u);
  return SplitMix64(mix.Next() ^ static_cast<uint64_t>(st.st_ino)).Next();
}

bool ChangedBefore(const struct stat& st, const struct timespec& moment) {
  return EarlierThan(st.st_ctim, moment);
}

// Whether the directory `st`, reached through directories that were all
// there when the run began, is itself one: known as one, or unchanged since
// the start (then known from now on).
bool IsOriginalDirectory(const Confinement& c, const struct stat& st) {
  const uint64_t key = IdentityKey(st);
  const bool unchanged = ChangedBefore(st, c.start);
  std::lock_guard<std::mutex> lock(c.mutex);
  if (unchanged) {
    if (c.original.size() < Confinement::kMostOriginal) {
      c.original.insert(key);
    } else {
      c.original_full = true;
    }
    return true;
  }
  return c.original.count(key) != 0;
}

std::string WayReplaced(const Confinement& c, std::string_view component) {
  std::string text = "a directory on the way to the symbolic link at '" +
                     std::string(component) + "' was moved or replaced during the run";
  bool full;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    full = c.original_full;
  }
  if (full) {
    text += " (or is one of more than " + std::to_string(Confinement::kMostOriginal) +
            " directories of the target in use, which are not all remembered)";
  }
  return text + "; nothing is written through it";
}

// Calls `step(component)` for each component of `path` ('/'-separated;
// empty ones and "." left out) in turn, until one fails.
template <typename Step>
Status ForEachComponent(std::string_view path, Step&& step) {
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string component(path.substr(at, end - at));
    at = end + 1;
    if (component.empty() || component == ".") continue;
    QUARLEX_RETURN_IF_ERROR(step(component));
  }
  return Status::Ok();
}

// Where a walk of a path has got to: the directory reached, and whether
// every directory on the way there was at its place when the run began
// (only through such a way is a link made before the run followed).
struct Walk {
  Fd dir;
  bool original = true;
};

// What every step of one call's walk shares.
struct WalkCall {
  const Confinement& c;
  const std::string& operation;
  const std::string& shown;
};

// As the system, links within links: at most 40.
constexpr int kMostLinks = 40;

Result<Walk> FollowLink(const WalkCall& call, const Walk& from, const std::string& name,
                        const struct stat& link, int depth);

// One step of a walk, into `component` of `from` (not "." nor empty; ".."
// only inside a link's text). With `make`, a missing directory is made.
Result<Walk> Step(const WalkCall& call, Walk from, const std::string& component,
                  bool make, int depth) {
  const Confinement& c = call.c;
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int next = ::openat(from.dir.get(), component.c_str(), kFlags);
  int err = errno;
  bool made = false;
  if (next < 0 && err == ENOENT && make) {
    if (::mkdirat(from.dir.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
      return PosixError(call.operation, call.shown, errno);
    }
    made = true;
    next = ::openat(from.dir.get(), component.c_str(), kFlags);
    err = errno;
  }
  if (next < 0 && (err == ENOTDIR || err == ELOOP)) {
    struct stat link;
    if (::fstatat(from.dir.get(), component.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      auto followed = FollowLink(call, from, component, link, depth + 1);
      if (!followed.ok()) return followed.error();
      // The same link must still be there once it was followed: one put in
      // its place meanwhile (a rename sets the change time, moving the old
      // one back included) is not taken.
      struct stat again;
      if (::fstatat(from.dir.get(), component.c_str(), &again, AT_SYMLINK_NOFOLLOW) !=
              0 ||
          !S_ISLNK(again.st_mode) || again.st_ino != link.st_ino ||
          again.st_dev != link.st_dev || !ChangedBefore(again, c.start)) {
        return Error{call.operation, call.shown, LinkAppeared(component)};
      }
      return followed;
    }
  }
  if (next < 0) {
    if (make && (err == ENOTDIR || err == ENOENT || err == EEXIST)) {
      return Error{call.operation, call.shown, kFileInTheWay};
    }
    return PosixError(call.operation, call.shown, err);
  }
  Walk to{Fd(next), false};
  // A directory made here, possibly by another call a moment before, is
  // either way one of this run, which holds no link the user made.
  if (!made && from.original) {
    struct stat st;
    if (::fstat(to.dir.get(), &st) != 0)
      return PosixError(call.operation, call.shown, errno);
    to.original = IsOriginalDirectory(c, st);
  }
  return to;
}

// Follows the link `name` of `from`, whose status is `link`, one component
// of its text at a time as the system would, by the rules of the walk: a
// link made during the run, or reached through a directory that may have
// been brought in, is not followed, nor is any link its text leads through.
Result<Walk> FollowLink(const WalkCall& call, const Walk& from, const std::string& name,
                        const struct stat& link, int depth) {
  const Confinement& c = call.c;
  if (!ChangedBefore(link, c.start)) {
    return Error{call.operation, call.shown, LinkAppeared(name)};
  }
  if (!from.original) return Error{call.operation, call.shown, WayReplaced(c, name)};
  if (depth > kMostLinks) return PosixError(call.operation, call.shown, ELOOP);
  std::string text(static_cast<size_t>(link.st_size > 0 ? link.st_size : 0) + 1, '\0');
  for (;;) {
    const ssize_t n =
        ::readlinkat(from.dir.get(), name.c_str(), text.data(), text.size());
    if (n < 0) return PosixError(call.operation, call.shown, errno);
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      break;
    }
    // It grew since its status was read: it is another link now.
    return Error{call.operation, call.shown, LinkAppeared(name)};
  }
  if (text.empty()) return PosixError(call.operation, call.shown, ENOENT);
  // An absolute link starts over from the system's root, which the user's
  // link names as the user meant it.
  Walk walk{Fd(text[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : ::fcntl(from.dir.get(), F_DUPFD_CLOEXEC, 0)),
            true};
  if (walk.dir.get() < 0) return PosixError(call.operation, call.shown, errno);
  QUARLEX_RETURN_IF_ERROR(
      ForEachComponent(text, [&](const std::string& component) -> Status {
        if (component == "..") {
          // Never a link itself.
          Walk up{Fd(::openat(walk.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)),
                  false};
          if (up.dir.get() < 0) return PosixError(call.operation, call.shown, errno);
          if (walk.original) {
            struct stat st;
            if (::fstat(up.dir.get(), &st) != 0) {
              return PosixError(call.operation, call.shown, errno);
            }
            up.original = IsOriginalDirectory(c, st);
          }
          walk = std::move(up);
          return Status::Ok();
        }
        auto next = Step(call, std::move(walk), component, false, depth);
        if (!next.ok()) return next.error();
        walk = std::move(*next);
        return Status::Ok();
      }));
  return walk;
}

// An O_PATH descriptor of the directory `relative` below the confinement's
// root (components separated by '/', empty for the root itself). With
// `make`, missing directories are created on the way. Fails with
// `operation` and `shown` as any other failure of the call would.
Result<Fd> OpenBelow(const Confinement& c, std::string_view relative, bool make,
                     const std::string& operation, const std::string& shown) {
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  QUARLEX_RETURN_IF_ERROR(CheckRootInPlace(c, operation, shown));
  if (relative.empty()) {
    const int fd = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return PosixError(operation, shown, errno);
    return Fd(fd);
  }
  const std::string text(relative);
#if defined(__linux__) && defined(SYS_openat2)
  // Where the kernel has it, one call: below the root and through no link.
  {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, c.fd, text.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    if (fd >= 0) {
      Fd found(static_cast<int>(fd));
      // The caller may write into it, which changes its times: a directory
      // that was there before the run is known as such first, by the walk
      // below, which looks at every directory on the way.
      struct stat st;
      if (::fstat(found.get(), &st) != 0) return PosixError(operation, shown, errno);
      if (!ChangedBefore(st, c.start)) return found;
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.original.count(IdentityKey(st)) != 0) return found;
    } else {
      const int err = errno;
      // ELOOP: a link on the way, which may be one that was there before;
      // ENOSYS, EPERM: no such call here. Both go the long way.
      if (!make &&
          (err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG)) {
        return PosixError(operation, shown, err);
      }
    }
  }
#endif
  // One component at a time, from the root, never through a link that
  // appeared during the run, nor through one in a directory that another
  // process may have brought in.
  Fd root(::fcntl(c.fd, F_DUPFD_CLOEXEC, 0));
  if (root.get() < 0) return PosixError(operation, shown, errno);
  Walk walk{std::move(root), true};
  const WalkCall call{c, operation, shown};
  QUARLEX_RETURN_IF_ERROR(
      ForEachComponent(text, [&](const std::string& component) -> Status {
        if (component == "..") return PosixError(operation, shown, EXDEV);
        auto next = Step(call, std::move(walk), component, make, 0);
        if (!next.ok()) return next.error();
        walk = std::move(*next);
        return Status::Ok();
      }));
  return std::move(walk.dir);
}

// Reads with pread: the offset travels with each read, so threads share
// nothing.
class PosixReadableFile : public ReadableFile {
 public:
  // Takes `fd`, a regular file whose fstat gave `st`.
  PosixReadableFile(int fd, const struct stat& st, std::string path)
      : fd_(fd),
        length_(static_cast<int64_t>(st.st_size)),
        identity_(IdentityOf(st)),
        path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }

  int64_t Length() const override { return length_; }
  const std::string& path() const override { return path_; }
  std::optional<FileIdentity> Identity() const override { return identity_; }

  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    QUARLEX_RETURN_IF_ERROR(CheckReadRange(path_, length_, position, out.size()));
    uint8_t* dst = out.data();
    size_t count = out.size();
    while (count > 0) {
      ssize_t got = ::pread(fd_, dst, count, static_cast<off_t>(position));
      if (got < 0) {
        if (errno == EINTR) continue;
        return PosixError("read", path_, errno);
      }
      if (got == 0) {
        return Error{"read", path_,
                     "unexpected end of file at offset " + std::to_string(position) +
                         " (the file shrank while it was read)"};
      }
      dst += got;
      position += got;
      count -= static_cast<size_t>(got);
    }
    return Status::Ok();
  }

 private:
  int fd_;
  int64_t length_;
  FileIdentity identity_;
  std::string path_;
};

// The log is appended to through one descriptor opened with O_APPEND that
// also holds an exclusive lock on the file until it is closed, so a second
// run on the same log is refused while this one writes its block.
class PosixLogFile : public internal::LogFile {
 public:
  PosixLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLogFile() override { (void)Close(); }

  Status Append(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Error{"write", path_, "the log is closed"};
    return WriteAll(fd_, data, path_);
  }

  Status Truncate(int64_t length) override {
    if (fd_ < 0) return Error{"truncate", path_, "the log is closed"};
    int rc;
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PosixError("truncate", path_, errno);
    return Status::Ok();
  }

  // Closing the descriptor releases the lock. After EINTR it is closed all
  // the same on Linux, with the data written before.
  Status Close() override {
    if (fd_ < 0) return Status::Ok();
    const int rc = ::close(fd_);
    const int err = errno;
    fd_ = -1;
    if (rc != 0 && err != EINTR) return PosixError("close", path_, err);
    return Status::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// A file being written for BeginStage: `written_` is the target itself
// (created) or the temporary file beside it.
class PosixStagingFile : public StagingFile {
 public:
  // `written` is relative to `directory` when that is open, else a path.
  // `temporary_path` is what the StagedFile names (for a confined path, the
  // temporary file's path beside the target's).
  PosixStagingFile(int fd, std::string written, std::string path, bool created,
                   Fd directory = Fd(), std::string temporary_path = std::string())
      : fd_(fd),
        written_(std::move(written)),
        path_(std::move(path)),
        created_(created),
        directory_(std::move(directory)),
        temporary_path_(temporary_path.empty() ? written_ : std::move(temporary_path)) {}
  ~PosixStagingFile() override { Discard(); }

  Status Append(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Error{"write", path_, "the file is no longer open"};
    Status s = WriteAll(fd_, data, path_);
    if (!s.ok()) {
      Discard();
      return s;
    }
    size_ += static_cast<int64_t>(data.size());
    return s;
  }

  Status Sync() override {
    if (fd_ < 0) return Error{"sync", path_, "the file is no longer open"};
    int rc;
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      Discard();
      return PosixError("sync", path_, err);
    }
    return Status::Ok();
  }

  Result<StagedFile> Finish() override {
    if (fd_ < 0) return Error{"close", path_, "the file is no longer open"};
    const int rc = ::close(fd_);
    const int err = errno;
    fd_ = -1;
    // After EINTR the descriptor is closed all the same on Linux, and the
    // data was written before.
    if (rc != 0 && err != EINTR) {
      Unlink();
      directory_.reset();
      InFlightFiles::Remove(in_flight_);
      return PosixError("close", path_, err);
    }
    directory_.reset();
    // A temporary stays in flight until committed or removed.
    if (created_) InFlightFiles::Remove(in_flight_);
    return StagedFile{path_, created_, created_ ? std::string() : temporary_path_, size_};
  }

 private:
  void Discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    Unlink();
    directory_.reset();
    InFlightFiles::Remove(in_flight_);
  }

  void Unlink() {
    if (directory_.get() >= 0) {
      ::unlinkat(directory_.get(), written_.c_str(), 0);
    } else {
      ::unlink(written_.c_str());
    }
  }

  int fd_;
  std::string written_;  // in the system's spelling
  std::string path_;     // as given, for messages
  bool created_;
  Fd directory_;  // the file's directory, for a confined path
  std::string temporary_path_;
  int64_t size_ = 0;
  // Kept by the path a signal handler can remove: the temporary's path, or
  // the new file's own.
  int in_flight_ = InFlightFiles::Add(created_ ? ToPosixPath(path_) : temporary_path_);
};

class PosixFileServices : public FileServices {
 public:
  // Opened without blocking, so that a FIFO at the path fails at once
  // instead of waiting for a writer; only a regular file is handed out.
  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override {
    int fd = ::open(ToPosixPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return PosixError("open for reading", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return PosixError("open for reading", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error{"open for reading", path, "not a regular file"};
    }
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd, st, path));
  }

  Result<std::unique_ptr<LogWriter>> OpenForAppending(const std::string& path) override {
    // O_NOFOLLOW: a link at the name, dangling or not, is refused rather
    // than appended to or created through. O_NONBLOCK: a FIFO without a
    // reader fails at once (ENXIO) instead of waiting for one.
    constexpr int kFlags =
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd;
    if (auto below = BelowRoot(path)) {
      // In the run's directory as resolved from its handle, as the files.
      const auto [directory, base] = SplitLast(*below);
      auto dir = OpenBelow(*confinement_, directory, false, "open for appending", path);
      if (!dir.ok()) return dir.error();
      fd = ::openat(dir->get(), std::string(base).c_str(), kFlags, 0666);
    } else {
      fd = ::open(ToPosixPath(path).c_str(), kFlags, 0666);
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || err == EMLINK) {
        return Error{"open for appending", path,
                     "a symbolic link is at its name; the log is never "
                     "written through a link"};
      }
      if (err == ENXIO) {
        return Error{"open for appending", path, "not a regular file"};
      }
      return PosixError("open for appending", path, err);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PosixError("open for appending", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error{"open for appending", path, "not a regular file"};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // A file system without locks (ENOLCK, EOPNOTSUPP) gets the log
      // unlocked, as before; only a lock held elsewhere refuses.
      if (err == EWOULDBLOCK) {
        ::close(fd);
        return Error{"open for appending", path,
                     std::string(BaseName(path)) + " is in use by another run"};
      }
    }
    // Its length now that no other run appends to it.
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PosixError("open for appending", path, err);
    }
    return internal::NewBufferedLogWriter(std::make_unique<PosixLogFile>(fd, path),
                                          static_cast<int64_t>(st.st_size),
                                          IdentityOf(st), path);
  }

  Status ConfineWritesBelow(const std::string& root) override {
    if (root.empty()) {
      confinement_.reset();
      return Status::Ok();
    }
    std::string normalized = root;
    if (normalized.back() != '/') normalized.push_back('/');
    // The same root again: the run goes on in the directory it began with.
    if (confinement_ && confinement_->root == normalized) return Status::Ok();
    auto c = std::make_shared<Confinement>();
    c->root = std::move(normalized);
    // Another root within the run: what changed since the run began still
    // counts as changed during it.
    c->start = confinement_ ? confinement_->start : CoarseMomentAfterNow();
    confinement_.reset();
    c->fd = ::open(c->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (c->fd < 0) return PosixError("open directory", root, errno);
    struct stat st;
    if (::fstat(c->fd, &st) != 0) return PosixError("open directory", root, errno);
    c->device = st.st_dev;
    c->inode = st.st_ino;
    c->original.insert(IdentityKey(st));
    confinement_ = std::move(c);
    return Status::Ok();
  }

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    const InFlightFiles::HoldSignals hold;  // until the file is kept
    if (auto below = BelowRoot(path)) return BeginStageBelow(path, *below);
    return BeginStageAt(path);
  }

  // BeginStage of a path outside any confinement, with signals held.
  Result<std::unique_ptr<StagingFile>> BeginStageAt(const std::string& path) {
    const std::string target = ToPosixPath(path);
    // Exclusive: fails with EEXIST for anything at the name, a link
    // (dangling or not) included, so nothing is ever written through one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return Adopt(fd, nullptr, target, [&] {
        return std::unique_ptr<StagingFile>(
            new PosixStagingFile(fd, target, path, /*created=*/true));
      });
    }
    if (errno != EEXIST) return PosixError("create file", path, errno);

    // Something is there. A directory cannot be renamed over: refused
    // before anything is written. A regular file's permission bits pass to
    // its replacement.
    std::optional<mode_t> mode;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return PosixError("replace file", path, EISDIR);
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    } else if (!IsAbsent(errno)) {
      return PosixError("replace file", path, errno);
    }
    std::string temp;
    for (int attempt = 0;; ++attempt) {
      temp = internal::TemporaryNameBeside(target, '/');
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  mode ? 0600 : 0666);
      if (fd >= 0) break;
      if (errno != EEXIST || attempt == 100) {
        return PosixError("create temporary file", path, errno);
      }
    }
    // Where the file system keeps no permission bits this fails, and the
    // replacement has the system's default ones.
    if (mode) (void)::fchmod(fd, *mode);
    return Adopt(fd, nullptr, temp, [&] {
      return std::unique_ptr<StagingFile>(
          new PosixStagingFile(fd, temp, path, /*created=*/false));
    });
  }

  // The staging file `make` builds around `fd`, the file just created as
  // `name` (in `directory` when given, which `make` may take over). An
  // allocation that fails on the way closes the file and removes it where
  // its directory is still at hand, before the failure goes on.
  template <typename Make>
  static std::unique_ptr<StagingFile> Adopt(int fd, const Fd* directory,
                                            const std::string& name, Make&& make) {
    try {
      return make();
    } catch (const std::bad_alloc&) {
      ::close(fd);
      if (directory == nullptr) {
        ::unlink(name.c_str());
      } else if (directory->get() >= 0) {
        ::unlinkat(directory->get(), name.c_str(), 0);
      }
      throw;
    }
  }

  Status CommitStagedFile(const StagedFile& staged) override {
    auto below = BelowRoot(staged.path);
    // A created file is in place since BeginStage; a file made ahead of its
    // turn counts only if its target is still where the run began, as a
    // file created at its turn would.
    if (staged.created) {
      if (below) return CheckRootInPlace(*confinement_, "create file", staged.path);
      return Status::Ok();
    }
    if (below) {
      const auto [directory, base] = SplitLast(*below);
      const std::string temporary(SplitLast(staged.temporary_path).second);
      auto dir = OpenBelow(*confinement_, directory, false, "replace file", staged.path);
      if (!dir.ok()) return dir.error();
      // Within the directory it was staged in, as resolved once more.
      if (::renameat(dir->get(), temporary.c_str(), dir->get(),
                     std::string(base).c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir->get(), temporary.c_str(), 0);
        InFlightFiles::Remove(staged.temporary_path);
        return PosixError("replace file", staged.path, err);
      }
      InFlightFiles::Remove(staged.temporary_path);
      return Status::Ok();
    }
    // rename() replaces whatever is at the name, a link included, without
    // following it.
    if (::rename(staged.temporary_path.c_str(), ToPosixPath(staged.path).c_str()) != 0) {
      const int err = errno;
      ::unlink(staged.temporary_path.c_str());
      InFlightFiles::Remove(staged.temporary_path);
      return PosixError("replace file", staged.path, err);
    }
    InFlightFiles::Remove(staged.temporary_path);
    return Status::Ok();
  }

  Status RemoveStagedFile(const StagedFile& staged) override {
    if (auto below = BelowRoot(staged.path)) {
      const auto [directory, base] = SplitLast(*below);
      const std::string name(staged.created ? base
                                            : SplitLast(staged.temporary_path).second);
      if (!staged.created) InFlightFiles::Remove(staged.temporary_path);
      auto dir = OpenBelow(*confinement_, directory, false, "remove file", staged.path);
      if (!dir.ok()) {
        // Its directory is gone from the target: nothing of it is left there.
        if (dir.error().reason == std::strerror(ENOENT)) return Status::Ok();
        return dir.error();
      }
      if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return PosixError("remove file", staged.path, errno);
      }
      return Status::Ok();
    }
    const std::string p =
        staged.created ? ToPosixPath(staged.path) : staged.temporary_path;
    const int rc = ::unlink(p.c_str());
    if (!staged.created) InFlightFiles::Remove(p);
    if (rc != 0 && errno != ENOENT) {
      return PosixError("remove file", staged.path, errno);
    }
    return Status::Ok();
  }

  Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                          bool follow_links) override {
    const std::string p = ToPosixPath(path);
    struct stat st;
    const int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) {
      if (IsAbsent(errno)) return std::optional<FileInfo>();
      return PosixError("inspect", path, errno);
    }
    FileInfo info;
    info.identity = IdentityOf(st);
    if (S_ISREG(st.st_mode)) {
      info.kind = FileInfo::Kind::kRegular;
      info.size = static_cast<int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      info.kind = FileInfo::Kind::kDirectory;
    }
    return std::optional<FileInfo>(info);
  }

  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    // O_NOFOLLOW refuses a link at the final component (ELOOP); O_NONBLOCK
    // opens a FIFO at once, to be turned down by its kind below.
    int fd =
        ::open(ToPosixPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (IsAbsent(err) || err == ELOOP || err == EMLINK || err == ENXIO) {
        return std::unique_ptr<ReadableFile>();
      }
      return PosixError("open for comparing", path, err);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PosixError("open for comparing", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unique_ptr<ReadableFile>();
    }
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd, st, path));
  }

  Result<int64_t> FreeSpace(const std::string& directory) override {
    auto space = SpaceOn(directory);
    if (!space.ok()) return space.error();
    return space->available;
  }

  Result<DiskSpace> SpaceOn(const std::string& directory) override {
    std::string p = ToPosixPath(directory);
    if (p.empty()) p = ".";
    struct statvfs vfs;
    int rc;
    do {
      rc = ::statvfs(p.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PosixError("query free space", directory, errno);
    auto bytes = [&](uint64_t blocks) {
      const unsigned __int128 n = static_cast<unsigned __int128>(blocks) * vfs.f_frsize;
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      return n > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int64_t>(n);
    };
    DiskSpace space;
    space.available = bytes(vfs.f_bavail);
    space.free = std::max(space.available, bytes(vfs.f_bfree));
    space.block_size = static_cast<int64_t>(vfs.f_frsize);
    // A file system with no inode table (btrfs, FAT) reports no files.
    if (vfs.f_files != 0) space.free_files = static_cast<int64_t>(vfs.f_ffree);
#ifdef __linux__
    struct statfs fs;
    do {
      rc = ::statfs(p.c_str(), &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Compressing file systems, network file systems and FUSE.
      static constexpr uint64_t kMayHoldMore[] = {
          0x9123683E,  // btrfs
          0x2FC12FC1,  // zfs
          0xCA451A4E,  // bcachefs
          0xF2F52010,  // f2fs
          0x6969,      // nfs
          0xFF534D42,  // cifs
          0xFE534D42,  // smb2
          0x00C36400,  // ceph
          0x65735546,  // fuse
      };
      const auto type = static_cast<uint64_t>(fs.f_type);
      for (uint64_t t : kMayHoldMore) space.may_hold_more |= type == t;
    }
#endif
    return space;
  }

  Status RemoveEmptyDirectory(const std::string& path) override {
    if (auto below = BelowRoot(path)) {
      std::string_view relative = *below;
      while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
      const auto [directory, base] = SplitLast(relative);
      if (base.empty()) return Error{"remove directory", path, "the run's own root"};
      auto dir = OpenBelow(*confinement_, directory, false, "remove directory", path);
      if (!dir.ok()) return dir.error();
      if (::unlinkat(dir->get(), std::string(base).c_str(), AT_REMOVEDIR) == 0 ||
          errno == ENOENT) {
        return Status::Ok();
      }
      return PosixError("remove directory", path, errno);
    }
    std::string p = ToPosixPath(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (::rmdir(p.c_str()) == 0 || errno == ENOENT) return Status::Ok();
    return PosixError("remove directory", path, errno);
  }

  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override {
    if (auto below = BelowRoot(path)) return MakeDirectoryBelow(path, *below);
    std::string p = ToPosixPath(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (::mkdir(p.c_str(), 0777) == 0) return Outcome(DirectoryOutcome::Kind::kMade);
    const int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return Outcome(DirectoryOutcome::Kind::kAlreadyThere);
      }
      return Outcome(DirectoryOutcome::Kind::kInTheWay);
    }
    if (err == ENOENT) return ParentMissing(err);
    return PosixError("create directory", path, err);
  }

 private:
  // The part of `path` below the confinement's root; nullopt when no
  // confinement holds or `path` is not below it.
  std::optional<std::string_view> BelowRoot(const std::string& path) const {
    if (!confinement_ || !path.starts_with(confinement_->root)) return std::nullopt;
    return std::string_view(path).substr(confinement_->root.size());
  }

  static DirectoryOutcome Outcome(DirectoryOutcome::Kind kind) {
    return DirectoryOutcome{kind, std::string()};
  }
  static DirectoryOutcome ParentMissing(int err) {
    return DirectoryOutcome{DirectoryOutcome::Kind::kParentMissing, std::strerror(err)};
  }

  // MakeDirectory below the root: a resolution of its parent and one
  // mkdirat. A parent that is missing, or that a file stands in for, is
  // reported as missing (making it finds the file). Anything else is left
  // to a walk from the root that makes what is missing on the way, which
  // tells a link that appeared from one that was there, and takes paths
  // longer than a single resolution may be.
  Result<DirectoryOutcome> MakeDirectoryBelow(const std::string& path,
                                              std::string_view relative) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    if (relative.empty()) return Outcome(DirectoryOutcome::Kind::kAlreadyThere);
    const auto [parent, base] = SplitLast(relative);
    if (!base.empty() && base != ".") {
      auto dir = OpenBelow(*confinement_, parent, false, "create directory", path);
      if (dir.ok()) {
        const std::string name(base);
        if (::mkdirat(dir->get(), name.c_str(), 0777) == 0) {
          return Outcome(DirectoryOutcome::Kind::kMade);
        }
        const int err = errno;
        if (err != EEXIST) return PosixError("create directory", path, err);
        // There already, as on a second run: nothing is made through it, and
        // what is written below it later is resolved afresh.
        struct stat st;
        if (::fstatat(dir->get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
          return Outcome(DirectoryOutcome::Kind::kAlreadyThere);
        }
      } else {
        for (int err : {ENOENT, ENOTDIR}) {
          if (dir.error().reason == std::strerror(err)) return ParentMissing(err);
        }
      }
    }
    auto made = OpenBelow(*confinement_, relative, true, "create directory", path);
    if (!made.ok()) {
      if (made.error().reason == kFileInTheWay)
        return Outcome(DirectoryOutcome::Kind::kInTheWay);
      return made.error();
    }
    return Outcome(DirectoryOutcome::Kind::kAlreadyThere);
  }

  Result<std::unique_ptr<StagingFile>> BeginStageBelow(const std::string& path,
                                                       std::string_view relative) {
    const auto [directory, base_view] = SplitLast(relative);
    const std::string base(base_view);
    // A path that names a directory itself creates nothing; the system
    // says so as it would for any path.
    if (base.empty() || base == "." || base == "..") return BeginStageAt(path);
    auto dir = OpenBelow(*confinement_, directory, false, "create file", path);
    if (!dir.ok()) return dir.error();
    int fd =
        ::openat(dir->get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return Adopt(fd, &*dir, base, [&] {
        return std::unique_ptr<StagingFile>(
            new PosixStagingFile(fd, base, path, /*created=*/true, std::move(*dir)));
      });
    }
    if (errno != EEXIST) return PosixError("create file", path, errno);
    std::optional<mode_t> mode;
    struct stat st;
    if (::fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return PosixError("replace file", path, EISDIR);
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    } else if (!IsAbsent(errno)) {
      return PosixError("replace file", path, errno);
    }
    std::string temp;
    for (int attempt = 0;; ++attempt) {
      temp = internal::TemporaryNameBeside(base, '/');
      fd = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    mode ? 0600 : 0666);
      if (fd >= 0) break;
      if (errno != EEXIST || attempt == 100) {
        return PosixError("create temporary file", path, errno);
      }
    }
    if (mode) (void)::fchmod(fd, *mode);
    std::string shown_temporary = path.substr(0, path.size() - base.size()) + temp;
    return Adopt(fd, &*dir, temp, [&] {
      return std::unique_ptr<StagingFile>(
          new PosixStagingFile(fd, temp, path, /*created=*/false, std::move(*dir),
                               std::move(shown_temporary)));
    });
  }

  std::shared_ptr<const Confinement> confinement_;
};

}  // namespace

uint64_t internal::CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

bool internal::IsSeparator(char c) { return c == '/'; }

std::unique_ptr<FileServices> NewDefaultFileServices() {
  return std::make_unique<PosixFileServices>();
}

}  // namespace quarlex
