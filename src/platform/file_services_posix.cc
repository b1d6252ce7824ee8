// POSIX file services. errno is turned into an Error here and nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

// Closes a descriptor when it goes out of scope.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, int64_t length, std::string path)
      : fd_(fd), length_(length), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }

  int64_t Length() const override { return length_; }
  const std::string& path() const override { return path_; }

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
  std::string path_;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
};

class PosixLogWriter : public LogWriter {
 public:
  PosixLogWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLogWriter() override { (void)Close(); }

  Status WriteLine(std::string_view text) override {
    if (fd_ < 0) return Error{"write", path_, "log is closed"};
    pending_.append(text);
    pending_.append("\r\n");
    if (pending_.size() >= kFlushSize) return Flush();
    return Status::Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Status::Ok();
    Status flushed = Flush();
    int rc = ::close(fd_);
    fd_ = -1;
    if (!flushed.ok()) return flushed;
    if (rc != 0) return PosixError("close", path_, errno);
    return Status::Ok();
  }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;

  Status Flush() {
    Status s = WriteAll(
        fd_, {reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()},
        path_);
    pending_.clear();
    return s;
  }

  int fd_;
  std::string path_;
  std::string pending_;
};

class PosixFileServices : public FileServices {
 public:
  Result<bool> FileExists(const std::string& path) override {
    struct stat st;
    if (::stat(ToPosixPath(path).c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return PosixError("test for file", path, errno);
  }

  Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) override {
    int fd = ::open(ToPosixPath(path).c_str(), O_RDONLY | O_CLOEXEC);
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
    return std::unique_ptr<ReadableFile>(
        new PosixReadableFile(fd, static_cast<int64_t>(st.st_size), path));
  }

  Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) override {
    int fd = ::open(ToPosixPath(path).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return PosixError("open for appending", path, errno);
    return std::unique_ptr<LogWriter>(new PosixLogWriter(fd, path));
  }

  Status ReplaceFile(const std::string& path,
                     std::span<const uint8_t> data) override {
    const std::string target = ToPosixPath(path);
    // When nothing is at the target, the file is written in place: a failure
    // removes it again, so the result is the same as a temporary file plus a
    // rename, one rename cheaper.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return WriteAndClose(fd, target, data, path);
    if (errno != EEXIST) return PosixError("create file", path, errno);

    // Something is there: build the new content beside it, then rename it
    // over, so the old file stays whole until the new one is complete.
    auto written = WriteTemporaryBeside(target, data);
    if (!written.ok()) return written.error();
    const std::string& temp = *written;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return PosixError("replace file", path, err);
    }
    return Status::Ok();
  }

  Result<bool> HasContent(const std::string& path,
                          std::span<const uint8_t> data) override {
    const std::string p = ToPosixPath(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return PosixError("open for comparing", path, errno);
    }
    const FileCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return PosixError("open for comparing", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(data.size())) {
      return false;
    }
    // Compared a chunk at a time, so that a long file costs no memory.
    uint8_t chunk[64 * 1024];
    for (size_t at = 0; at < data.size(); at += sizeof chunk) {
      const size_t n = std::min(sizeof chunk, data.size() - at);
      ssize_t got;
      do {
        got = ::pread(fd, chunk, n, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return PosixError("read", path, errno);
      // A short read means the file changed size while it was compared.
      if (static_cast<size_t>(got) != n) return false;
      if (std::memcmp(chunk, data.data() + at, n) != 0) return false;
    }
    return true;
  }

  bool SupportsConcurrentWrites() const override { return true; }

  Result<StagedFile> StageFile(const std::string& path,
                               std::span<const uint8_t> data) override {
    const std::string target = ToPosixPath(path);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      QUARLEX_RETURN_IF_ERROR(WriteAndClose(fd, target, data, path));
      return StagedFile{true, ""};
    }
    if (errno != EEXIST) return PosixError("create file", path, errno);
    auto temp = WriteTemporaryBeside(target, data);
    if (!temp.ok()) return temp.error();
    return StagedFile{false, std::move(*temp)};
  }

  Status CommitStagedFile(const StagedFile& staged, const std::string& path) override {
    if (staged.created) {
      // Created in place when it was staged; it must still be there now,
      // where a one-thread run would have created it (its directory may
      // have been moved or removed in between).
      struct stat st;
      if (::lstat(ToPosixPath(path).c_str(), &st) != 0) {
        return PosixError("create file", path, errno);
      }
      return Status::Ok();
    }
    if (::rename(staged.temporary_path.c_str(), ToPosixPath(path).c_str()) != 0) {
      int err = errno;
      ::unlink(staged.temporary_path.c_str());
      return PosixError("replace file", path, err);
    }
    return Status::Ok();
  }

  Status RemoveStagedFile(const StagedFile& staged, const std::string& path) override {
    const std::string p = staged.created ? ToPosixPath(path) : staged.temporary_path;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return PosixError("remove file", staged.created ? path : p, errno);
    }
    return Status::Ok();
  }

  Status MakeDirectoryPath(const std::string& path) override {
    std::string p = ToPosixPath(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return Status::Ok();
    return MakeDirectories(p, path);
  }

 private:
  // Writes `data` into the new file `fd` at `written_path` and closes it; on
  // any failure the new file is removed.
  static Status WriteAndClose(int fd, const std::string& written_path,
                              std::span<const uint8_t> data,
                              const std::string& reported_path) {
    Status s = WriteAll(fd, data, reported_path);
    if (::close(fd) != 0 && s.ok()) s = PosixError("close", reported_path, errno);
    if (!s.ok()) ::unlink(written_path.c_str());
    return s;
  }

  // Writes `data` into a new temporary file in the directory of `target`
  // and returns its name; on failure nothing is left.
  static Result<std::string> WriteTemporaryBeside(const std::string& target,
                                                  std::span<const uint8_t> data) {
    std::string temp;
    int fd;
    for (int attempt = 0;; ++attempt) {
      temp = TempNameFor(target);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) break;
      if (errno != EEXIST || attempt == 100) {
        return PosixError("create temporary file", temp, errno);
      }
    }
    QUARLEX_RETURN_IF_ERROR(WriteAndClose(fd, temp, data, temp));
    return temp;
  }

  static std::string TempNameFor(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + ".quarlex-" + std::to_string(::getpid()) + "-" +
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
