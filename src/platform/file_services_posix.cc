// POSIX file services. errno is turned into an Error here and nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_services.h"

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

  Status ReadAt(int64_t position, std::span<uint8_t> out) override {
    if (position < 0) {
      return Error{"read", path_,
                   "negative position " + std::to_string(position)};
    }
    position_ = position;
    return ReadNext(out);
  }

  Status ReadAtConcurrently(int64_t position, std::span<uint8_t> out) override {
    const int64_t n = static_cast<int64_t>(out.size());
    if (position < 0 || position > length_ || n > length_ - position) {
      return Error{"read", path_,
                   std::to_string(n) + " bytes at offset " + std::to_string(position) +
                       " lie outside the " + std::to_string(length_) + "-byte file"};
    }
    return PRead(position, out.data(), n);
  }

  Status ReadNext(std::span<uint8_t> out) override {
    const int64_t n = static_cast<int64_t>(out.size());
    if (position_ > length_ || n > length_ - position_) {
      return Error{"read", path_,
                   std::to_string(n) + " bytes at offset " +
                       std::to_string(position_) + " run past the end of the " +
                       std::to_string(length_) + "-byte file"};
    }
    uint8_t* dst = out.data();
    int64_t left = n;
    while (left > 0) {
      if (position_ >= buffer_start_ &&
          position_ < buffer_start_ + buffer_length_) {
        const int64_t offset = position_ - buffer_start_;
        const int64_t take = std::min(left, buffer_length_ - offset);
        std::memcpy(dst, buffer_.data() + offset, static_cast<size_t>(take));
        dst += take;
        position_ += take;
        left -= take;
        continue;
      }
      if (left >= kBufferSize) {
        // Large reads go straight into the caller's memory.
        QUARLEX_RETURN_IF_ERROR(PRead(position_, dst, left));
        position_ += left;
        return Status::Ok();
      }
      const int64_t fill = std::min<int64_t>(kBufferSize, length_ - position_);
      if (buffer_.empty()) buffer_.resize(kBufferSize);
      QUARLEX_RETURN_IF_ERROR(PRead(position_, buffer_.data(), fill));
      buffer_start_ = position_;
      buffer_length_ = fill;
    }
    return Status::Ok();
  }

 private:
  static constexpr int64_t kBufferSize = 64 * 1024;

  Status PRead(int64_t position, uint8_t* dst, int64_t count) {
    while (count > 0) {
      ssize_t got = ::pread(fd_, dst, static_cast<size_t>(count),
                            static_cast<off_t>(position));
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
      count -= got;
    }
    return Status::Ok();
  }

  int fd_;
  int64_t length_;
  FileIdentity identity_;
  std::string path_;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
};

// The log is appended to through one descriptor that also holds an
// exclusive lock on the file for as long as the writer exists, so a second
// run on the same log is refused while this one lasts. Everything the
// writer adds is whole or absent: when a write fails, the file is cut back
// to the length it had before the writer's first byte.
class PosixLogWriter : public LogWriter {
 public:
  PosixLogWriter(int fd, int64_t start, FileIdentity identity, std::string path)
      : fd_(fd), start_(start), identity_(identity), path_(std::move(path)) {}
  ~PosixLogWriter() override {
    (void)Close();
    ::close(fd_);  // releases the lock
  }

  Status WriteLine(std::string_view text) override {
    if (closed_) return Error{"write", path_, "log is closed"};
    if (failed_) return *failed_;
    pending_.append(text);
    pending_.append("\r\n");
    if (pending_.size() >= kFlushSize) return Flush();
    return Status::Ok();
  }

  Status Close() override {
    if (closed_) return Status::Ok();
    closed_ = true;
    if (failed_) return *failed_;
    return Flush();
  }

  std::optional<FileIdentity> Identity() const override { return identity_; }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;

  Status Flush() {
    Status s = WriteAll(
        fd_, {reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()},
        path_);
    pending_.clear();
    if (s.ok()) return s;
    Error error = s.error();
    int rc;
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(start_));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error.reason += "; cutting the log back to its earlier length failed: ";
      error.reason += std::strerror(errno);
    }
    failed_ = error;
    return error;
  }

  int fd_;
  int64_t start_;
  FileIdentity identity_;
  std::string path_;
  std::string pending_;
  bool closed_ = false;
  std::optional<Error> failed_;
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
      if (err == EWOULDBLOCK || err == EINTR) {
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
    return std::unique_ptr<LogWriter>(new PosixLogWriter(
        fd, static_cast<int64_t>(st.st_size), IdentityOf(st), path));
  }

  Status ReplaceFile(const std::string& path,
                     std::span<const uint8_t> data) override {
    return quarlex::ReplaceFile(*this, path, data);
  }

  // Compares only a regular file found without following a link: a link
  // (even to an equal file), a FIFO or a device at the path differs.
  Result<bool> HasContent(const std::string& path,
                          std::span<const uint8_t> data) override {
    auto opened = OpenIfRegularFile(path);
    if (!opened.ok()) return opened.error();
    if (*opened == nullptr) return false;
    ReadableFile& file = **opened;
    if (file.Length() != static_cast<int64_t>(data.size())) return false;
    // Compared a chunk at a time, so that a long file costs no memory.
    std::vector<uint8_t> chunk(std::min<size_t>(data.size(), 64 * 1024));
    for (size_t at = 0; at < data.size(); at += chunk.size()) {
      const size_t n = std::min(chunk.size(), data.size() - at);
      Status read = file.ReadAtConcurrently(static_cast<int64_t>(at),
                                            std::span(chunk.data(), n));
      // A short read means the file changed size while it was compared.
      if (!read.ok()) return false;
      if (std::memcmp(chunk.data(), data.data() + at, n) != 0) return false;
    }
    return true;
  }

  bool SupportsConcurrentWrites() const override { return true; }

  Result<FileServices::StagedFile> StageFile(
      const std::string& path, std::span<const uint8_t> data) override {
    auto staging = BeginStage(path);
    if (!staging.ok()) return staging.error();
    QUARLEX_RETURN_IF_ERROR((*staging)->Append(data));
    auto staged = (*staging)->Finish();
    if (!staged.ok()) return staged.error();
    return FileServices::StagedFile{staged->created,
                                    std::move(staged->temporary_path)};
  }

  // The threaded pass that stages through this call checks that a file
  // created ahead of its turn is still where a one-thread run would have
  // created it (its directory may have been moved away in between).
  Status CommitStagedFile(const FileServices::StagedFile& staged,
                          const std::string& path) override {
    if (staged.created) {
      struct stat st;
      if (::lstat(ToPosixPath(path).c_str(), &st) != 0) {
        return PosixError("create file", path, errno);
      }
      return Status::Ok();
    }
    return CommitStagedFile(
        quarlex::StagedFile{path, staged.created, staged.temporary_path, 0});
  }

  Status RemoveStagedFile(const FileServices::StagedFile& staged,
                          const std::string& path) override {
    return RemoveStagedFile(
        quarlex::StagedFile{path, staged.created, staged.temporary_path, 0});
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
      temp = TempNameFor(target);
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

  Status CommitStagedFile(const quarlex::StagedFile& staged) override {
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

  Status RemoveStagedFile(const quarlex::StagedFile& staged) override {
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
  // A new name in the directory of `target`, unique across threads and
  // processes, and short whatever the length of the target's own name, so
  // that it fits wherever the target's name fits.
  static std::string TempNameFor(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return dir + ".quarlex-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
  }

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

std::unique_ptr<FileServices> NewDefaultFileServices() {
  return std::make_unique<PosixFileServices>();
}

}  // namespace quarlex
