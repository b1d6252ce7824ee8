// POSIX file services. errno is turned into an Error here and nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_services.h"
#include "platform/file_services_internal.h"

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
  return FileIdentity{static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino)};
}

// Errors of open() and stat() meaning "nothing is there", as opposed to
// "cannot tell".
bool IsAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// The last component of `path`, for messages.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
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
                     "unexpected end of file at offset " +
                         std::to_string(position) +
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
// also holds an exclusive lock on the file for as long as it is open, so a
// second run on the same log is refused while this one lasts.
class PosixLogFile : public internal::LogFile {
 public:
  PosixLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLogFile() override { ::close(fd_); }  // releases the lock

  Status Append(std::span<const uint8_t> data) override {
    return WriteAll(fd_, data, path_);
  }

  Status Truncate(int64_t length) override {
    int rc;
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PosixError("truncate", path_, errno);
    return Status::Ok();
  }

  // The descriptor stays open: it holds the lock until destruction.
  Status Close() override { return Status::Ok(); }

 private:
  int fd_;
  std::string path_;
};

// A file being written for BeginStage: `written_` is the target itself
// (created) or the temporary file beside it.
class PosixStagingFile : public StagingFile {
 public:
  PosixStagingFile(int fd, std::string written, std::string path, bool created)
      : fd_(fd),
        written_(std::move(written)),
        path_(std::move(path)),
        created_(created) {}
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
      ::unlink(written_.c_str());
      return PosixError("close", path_, err);
    }
    return StagedFile{path_, created_, created_ ? std::string() : written_, size_};
  }

 private:
  void Discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(written_.c_str());
  }

  int fd_;
  std::string written_;  // in the system's spelling
  std::string path_;     // as given, for messages
  bool created_;
  int64_t size_ = 0;
};

class PosixFileServices : public FileServices {
 public:
  Result<bool> FileExists(const std::string& path) override {
    struct stat st;
    if (::stat(ToPosixPath(path).c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (IsAbsent(errno)) return false;
    return PosixError("test for file", path, errno);
  }

  // Opened without blocking, so that a FIFO at the path fails at once
  // instead of waiting for a writer; only a regular file is handed out.
  Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) override {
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

  Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) override {
    // O_NOFOLLOW: a link at the name, dangling or not, is refused rather
    // than appended to or created through. O_NONBLOCK: a FIFO without a
    // reader fails at once (ENXIO) instead of waiting for one.
    int fd = ::open(ToPosixPath(path).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                        O_CLOEXEC,
                    0666);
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
                     BaseName(path) + " is in use by another run"};
      }
    }
    // Its length now that no other run appends to it.
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PosixError("open for appending", path, err);
    }
    return internal::NewBufferedLogWriter(
        std::make_unique<PosixLogFile>(fd, path),
        static_cast<int64_t>(st.st_size), IdentityOf(st), path);
  }

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    const std::string target = ToPosixPath(path);
    // Exclusive: fails with EEXIST for anything at the name, a link
    // (dangling or not) included, so nothing is ever written through one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return std::unique_ptr<StagingFile>(
          new PosixStagingFile(fd, target, path, /*created=*/true));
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
    return std::unique_ptr<StagingFile>(
        new PosixStagingFile(fd, std::move(temp), path, /*created=*/false));
  }

  Status CommitStagedFile(const StagedFile& staged) override {
    // A created file is in place since BeginStage.
    if (staged.created) return Status::Ok();
    // rename() replaces whatever is at the name, a link included, without
    // following it.
    if (::rename(staged.temporary_path.c_str(), ToPosixPath(staged.path).c_str()) !=
        0) {
      const int err = errno;
      ::unlink(staged.temporary_path.c_str());
      return PosixError("replace file", staged.path, err);
    }
    return Status::Ok();
  }

  Status RemoveStagedFile(const StagedFile& staged) override {
    const std::string p =
        staged.created ? ToPosixPath(staged.path) : staged.temporary_path;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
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
    int fd = ::open(ToPosixPath(path).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    std::string p = ToPosixPath(directory);
    if (p.empty()) p = ".";
    struct statvfs vfs;
    int rc;
    do {
      rc = ::statvfs(p.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PosixError("query free space", directory, errno);
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    return bytes > static_cast<unsigned __int128>(kMax) ? kMax
                                                         : static_cast<int64_t>(bytes);
  }

  Status MakeDirectoryPath(const std::string& path) override {
    std::string p = ToPosixPath(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return Status::Ok();
    return MakeDirectories(p, path);
  }

 private:
  // Creates `p` and its missing parents. Tries the whole path first, so that
  // the usual case (only the last directory missing) costs one call.
  static Status MakeDirectories(const std::string& p, const std::string& shown) {
    if (::mkdir(p.c_str(), 0777) == 0) return Status::Ok();
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
      return Error{"create directory", shown, "a file is in the way"};
    }
    if (err != ENOENT) return PosixError("create directory", shown, err);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      return PosixError("create directory", shown, err);
    }
    QUARLEX_RETURN_IF_ERROR(MakeDirectories(p.substr(0, slash), shown));
    if (::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) return Status::Ok();
    return PosixError("create directory", shown, errno);
  }
};

}  // namespace

uint64_t internal::CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

std::unique_ptr<FileServices> NewDefaultFileServices() {
  return std::make_unique<PosixFileServices>();
}

}  // namespace quarlex
