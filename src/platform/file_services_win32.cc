// Win32 file services. GetLastError is turned into an Error here and nowhere
// else.
//
// Names arrive as bytes in the ANSI code page, exactly as the game client
// uses them. They are widened with the same code page the "A" functions use
// and handed to the wide functions in their extended-length form ("\\?\"),
// so that paths longer than MAX_PATH work; the full-path step before that
// applies the system's usual rules ('/' as '\', "." and "..", the working
// directory for relative paths), so a short path means what it means to the
// "A" functions.
#include <windows.h>
// windows.h first: dbghelp.h relies on its types.
#include <dbghelp.h>
// windows.h maps ReplaceFile to ReplaceFileA; here it is the file services'
// own name.
#undef ReplaceFile

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_services.h"

namespace quarlex {
namespace {

// The system's text for `code`, without the trailing period and line break.
std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\r' || message.back() == '\n' ||
          message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

Error Win32Error(std::string operation, const std::string& path, DWORD code) {
  return Error{std::move(operation), path, SystemMessage(code)};
}

Error LastError(std::string operation, const std::string& path) {
  return Win32Error(std::move(operation), path, GetLastError());
}

// The code page the "A" file functions would use for `path`.
UINT FileApiCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

Result<std::wstring> Widen(const std::string& text, const std::string& shown) {
  if (text.empty()) return std::wstring();
  if (text.size() > 0x7FFFFFFF) return Error{"convert path", shown, "too long"};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(FileApiCodePage(), 0, text.data(), size,
                                    nullptr, 0);
  if (n <= 0) return LastError("convert path", shown);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(FileApiCodePage(), 0, text.data(), size, wide.data(), n);
  return wide;
}

bool StartsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// `path` as the wide functions take it without a length limit: absolute,
// normalised, with the extended-length prefix. Device paths ("\\.\") are
// left as the full-path step gives them.
Result<std::wstring> SystemPath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  auto wide = Widen(p, path);
  if (!wide.ok()) return wide.error();
  if (wide->empty()) return Error{"resolve path", path, "the path is empty"};
  if (StartsWith(*wide, L"\\\\?\\")) return std::move(*wide);

  DWORD capacity = MAX_PATH;
  std::wstring full;
  for (;;) {
    full.assign(capacity, L'\0');
    const DWORD n =
        GetFullPathNameW(wide->c_str(), capacity, full.data(), nullptr);
    if (n == 0) return LastError("resolve path", path);
    if (n < capacity) {
      full.resize(n);
      break;
    }
    capacity = n;  // n counts the terminating zero when it did not fit
  }
  if (StartsWith(full, L"\\\\.\\") || StartsWith(full, L"\\\\?\\")) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Attributes of what is at `path`, or INVALID_FILE_ATTRIBUTES with the
// reason left in GetLastError.
DWORD AttributesOf(const std::wstring& path) {
  return GetFileAttributesW(path.c_str());
}

// Error codes meaning "nothing is there", as opposed to "cannot tell".
bool IsAbsent(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:  // wildcards and other names no file can have
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
      return true;
    default:
      return false;
  }
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Gives up ownership without closing.
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // True when the handle was closed cleanly (or was not open).
  bool Close() {
    if (!valid()) return true;
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE h_;
};

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{
      info.dwVolumeSerialNumber,
      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

int64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<int64_t>(
      (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

// The last component of `path`, for messages.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What an open handle is: the kinds Inspect reports.
FileInfo::Kind KindOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return FileInfo::Kind::kOther;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileInfo::Kind::kDirectory;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) return FileInfo::Kind::kOther;
  return FileInfo::Kind::kRegular;
}

// WriteFile takes at most a DWORD per call; large buffers go in slices.
constexpr size_t kMaxIoSlice = 16u << 20;

// Writes all of `data` at the handle's file pointer, or, when `at` is given,
// at that offset (advanced past what was written).
Status WriteAll(HANDLE h, std::span<const uint8_t> data, const std::string& path,
                int64_t* at = nullptr) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD slice =
        static_cast<DWORD>(std::min(data.size() - done, kMaxIoSlice));
    DWORD written = 0;
    OVERLAPPED where = {};
    if (at != nullptr) {
      where.Offset = static_cast<DWORD>(static_cast<uint64_t>(*at));
      where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(*at) >> 32);
    }
    if (!WriteFile(h, data.data() + done, slice, &written,
                   at != nullptr ? &where : nullptr)) {
      return LastError("write", path);
    }
    if (written == 0) return Error{"write", path, "nothing was written"};
    done += written;
    if (at != nullptr) *at += written;
  }
  return Status::Ok();
}

class Win32ReadableFile : public ReadableFile {
 public:
  // Takes `h`, a regular file that GetFileInformationByHandle described
  // as `info`.
  Win32ReadableFile(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info,
                    std::string path)
      : file_(h),
        length_(SizeOf(info)),
        identity_(IdentityOf(info)),
        path_(std::move(path)) {}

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

  // The offset travels with each read, so threads need share nothing.
  Status ReadAtConcurrently(int64_t position, std::span<uint8_t> out) override {
    const int64_t n = static_cast<int64_t>(out.size());
    if (position < 0 || position > length_ || n > length_ - position) {
      return Error{"read", path_,
                   std::to_string(n) + " bytes at offset " +
                       std::to_string(position) + " lie outside the " +
                       std::to_string(length_) + "-byte file"};
    }
    return ReadRaw(position, out.data(), n);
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
        QUARLEX_RETURN_IF_ERROR(ReadRaw(position_, dst, left));
        position_ += left;
        return Status::Ok();
      }
      const int64_t fill = std::min<int64_t>(kBufferSize, length_ - position_);
      if (buffer_.empty()) buffer_.resize(kBufferSize);
      QUARLEX_RETURN_IF_ERROR(ReadRaw(position_, buffer_.data(), fill));
      buffer_start_ = position_;
      buffer_length_ = fill;
    }
    return Status::Ok();
  }

 private:
  static constexpr int64_t kBufferSize = 64 * 1024;

  // Positional reads: the offset travels in the OVERLAPPED, so no separate
  // seek is needed and the file pointer does not matter.
  Status ReadRaw(int64_t position, uint8_t* dst, int64_t count) {
    while (count > 0) {
      const DWORD slice = static_cast<DWORD>(
          std::min<int64_t>(count, static_cast<int64_t>(kMaxIoSlice)));
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(static_cast<uint64_t>(position));
      at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(position) >> 32);
      DWORD got = 0;
      if (!ReadFile(file_.get(), dst, slice, &got, &at)) {
        const DWORD code = GetLastError();
        if (code != ERROR_HANDLE_EOF) return Win32Error("read", path_, code);
        got = 0;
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

  Handle file_;
  int64_t length_;
  FileIdentity identity_;
  std::string path_;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
};

// The log is held through two handles to one file: one that reads nothing
// but holds an exclusive lock on a byte far past any content, for as long
// as the writer exists, so a second run on the same log is refused; and
// one that writes, shares only reading and is closed by Close. Writes go at
// the end as it was found, tracked here; everything the writer adds is
// whole or absent: when a write fails, the file is cut back to the length
// it had before the writer's first byte.
class Win32LogWriter : public LogWriter {
 public:
  Win32LogWriter(HANDLE lock, HANDLE file, const BY_HANDLE_FILE_INFORMATION& info,
                 std::string path)
      : lock_(lock),
        file_(file),
        start_(SizeOf(info)),
        end_(start_),
        identity_(IdentityOf(info)),
        path_(std::move(path)) {}
  ~Win32LogWriter() override { (void)Close(); }  // the lock goes with lock_

  Status WriteLine(std::string_view text) override {
    if (!file_.valid()) return Error{"write", path_, "log is closed"};
    if (failed_) return *failed_;
    pending_.append(text);
    pending_.append("\r\n");
    if (pending_.size() >= kFlushSize) return Flush();
    return Status::Ok();
  }

  Status Close() override {
    if (!file_.valid()) return Status::Ok();
    Status flushed = failed_ ? Status(*failed_) : Flush();
    const bool closed = file_.Close();
    const DWORD code = GetLastError();
    if (!flushed.ok()) return flushed;
    if (!closed) return Win32Error("close", path_, code);
    return Status::Ok();
  }

  std::optional<FileIdentity> Identity() const override { return identity_; }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;

  Status Flush() {
    Status s = WriteAll(
        file_.get(),
        {reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()},
        path_, &end_);
    pending_.clear();
    if (s.ok()) return s;
    Error error = s.error();
    LARGE_INTEGER start;
    start.QuadPart = start_;
    if (!SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(file_.get())) {
      error.reason += "; cutting the log back to its earlier length failed: ";
      error.reason += SystemMessage(GetLastError());
    }
    end_ = start_;
    failed_ = error;
    return error;
  }

  Handle lock_;
  Handle file_;
  int64_t start_;
  int64_t end_;
  FileIdentity identity_;
  std::string path_;
  std::string pending_;
  std::optional<Error> failed_;
};

// The byte of the log that a run locks: beyond any real content, so the
// lock (which Windows enforces on reads and writes) hinders no reader.
constexpr DWORD kLogLockOffsetHigh = 0x40000000;

// A file being written for BeginStage: `written_` is the target itself
// (created) or the temporary file beside it.
class Win32StagingFile : public StagingFile {
 public:
  Win32StagingFile(HANDLE h, std::wstring written, std::string shown_written,
                   std::string path, bool created)
      : file_(h),
        written_(std::move(written)),
        shown_written_(std::move(shown_written)),
        path_(std::move(path)),
        created_(created) {}
  ~Win32StagingFile() override { Discard(); }

  Status Append(std::span<const uint8_t> data) override {
    if (!file_.valid()) return Error{"write", path_, "the file is no longer open"};
    Status s = WriteAll(file_.get(), data, path_);
    if (!s.ok()) {
      Discard();
      return s;
    }
    size_ += static_cast<int64_t>(data.size());
    return s;
  }

  Result<StagedFile> Finish() override {
    if (!file_.valid()) return Error{"close", path_, "the file is no longer open"};
    if (!file_.Close()) {
      const DWORD code = GetLastError();
      DeleteFileW(written_.c_str());
      return Win32Error("close", path_, code);
    }
    return StagedFile{path_, created_, created_ ? std::string() : shown_written_,
                      size_};
  }

 private:
  void Discard() {
    if (!file_.valid()) return;
    file_.Close();
    DeleteFileW(written_.c_str());
  }

  Handle file_;
  std::wstring written_;       // as the system takes it
  std::string shown_written_;  // as the caller spells it
  std::string path_;
  bool created_;
  int64_t size_ = 0;
};

// MakeSureDirectoryPathExists works on a fixed MAX_PATH buffer and on
// CreateDirectoryA, whose limit is MAX_PATH less room for an 8.3 file name.
constexpr size_t kImageHelpPathLimit = MAX_PATH - 12;

class Win32FileServices : public FileServices {
 public:
  static Error OpenLogError(const std::string& path, DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      return Error{"open for appending", path,
                   BaseName(path) + " is in use by another run"};
    }
    return Win32Error("open for appending", path, code);
  }

  Result<bool> FileExists(const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    const DWORD attributes = AttributesOf(*sys);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    const DWORD code = GetLastError();
    if (IsAbsent(code)) return false;
    return Win32Error("test for file", path, code);
  }

  Result<std::unique_ptr<ReadableFile>> OpenForReading(
      const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    Handle h(CreateFileW(sys->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return LastError("open for reading", path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return LastError("open for reading", path);
    }
    if (KindOf(h.get(), info) != FileInfo::Kind::kRegular) {
      return Error{"open for reading", path, "not a regular file"};
    }
    return std::unique_ptr<ReadableFile>(
        new Win32ReadableFile(h.Release(), info, path));
  }

  Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened itself,
    // to be refused below, never followed.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    Handle lock(CreateFileW(sys->c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, flags, nullptr));
    if (!lock.valid()) return OpenLogError(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(lock.get(), &info)) {
      return LastError("open for appending", path);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Error{"open for appending", path,
                   "a symbolic link is at its name; the log is never written "
                   "through a link"};
    }
    if (KindOf(lock.get(), info) != FileInfo::Kind::kRegular) {
      return Error{"open for appending", path, "not a regular file"};
    }
    OVERLAPPED at = {};
    at.OffsetHigh = kLogLockOffsetHigh;
    if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                    0, 1, 0, &at)) {
      return OpenLogError(path, GetLastError());
    }
    // The writing handle shares only reading: no other program writes while
    // this one does. It must reach the file just locked.
    Handle file(CreateFileW(sys->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, flags, nullptr));
    if (!file.valid()) return OpenLogError(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION written;
    if (!GetFileInformationByHandle(file.get(), &written)) {
      return LastError("open for appending", path);
    }
    if (IdentityOf(written) != IdentityOf(info)) {
      return Error{"open for appending", path,
                   "the file was replaced while it was opened"};
    }
    return std::unique_ptr<LogWriter>(
        new Win32LogWriter(lock.Release(), file.Release(), written, path));
  }

  Status ReplaceFile(const std::string& path,
                     std::span<const uint8_t> data) override {
    return quarlex::ReplaceFile(*this, path, data);
  }

  // Compares only a regular file found without following a link: a link
  // (even to an equal file) or anything else at the path differs.
  Result<bool> HasContent(const std::string& path,
                          std::span<const uint8_t> data) override {
    auto opened = OpenIfRegularFile(path);
    if (!opened.ok()) return opened.error();
    if (*opened == nullptr) return false;
    ReadableFile& file = **opened;
    if (file.Length() != static_cast<int64_t>(data.size())) return false;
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

  // Every call works on its own handles and names; the temporary names are
  // unique across threads.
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

  Status CommitStagedFile(const FileServices::StagedFile& staged,
                          const std::string& path) override {
    return CommitStagedFile(
        quarlex::StagedFile{path, staged.created, staged.temporary_path, 0});
  }

  Status RemoveStagedFile(const FileServices::StagedFile& staged,
                          const std::string& path) override {
    return RemoveStagedFile(
        quarlex::StagedFile{path, staged.created, staged.temporary_path, 0});
  }

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    auto target = SystemPath(path);
    if (!target.ok()) return target.error();

    // CREATE_NEW fails for anything at the name, a link (dangling or not)
    // included, so nothing is ever written through one.
    HANDLE h = CreateFileW(target->c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<StagingFile>(
          new Win32StagingFile(h, *target, path, path, /*created=*/true));
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS &&
        code != ERROR_ACCESS_DENIED) {
      return Win32Error("create file", path, code);
    }

    // Something is there. A directory or a read-only file is refused as it
    // stands, before anything is written beside it.
    const DWORD attributes = AttributesOf(*target);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return Win32Error("create file", path, code);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error{"replace file", path, "a directory is in the way"};
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Win32Error("replace file", path, ERROR_ACCESS_DENIED);
    }

    // The new content goes beside it; the old file stays whole until the
    // new one is complete and moved over it.
    std::string temp;
    std::wstring sys_temp;
    for (int attempt = 0;; ++attempt) {
      temp = TempNameFor(path);
      auto sys = SystemPath(temp);
      if (!sys.ok()) return sys.error();
      sys_temp = std::move(*sys);
      h = CreateFileW(sys_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) break;
      const DWORD temp_code = GetLastError();
      if (temp_code != ERROR_FILE_EXISTS || attempt == 100) {
        return Win32Error("create temporary file", path, temp_code);
      }
    }
    return std::unique_ptr<StagingFile>(new Win32StagingFile(
        h, std::move(sys_temp), std::move(temp), path, /*created=*/false));
  }

  Status CommitStagedFile(const quarlex::StagedFile& staged) override {
    // A created file is in place since BeginStage.
    if (staged.created) return Status::Ok();
    auto temp = SystemPath(staged.temporary_path);
    if (!temp.ok()) return temp.error();
    auto target = SystemPath(staged.path);
    if (!target.ok()) {
      DeleteFileW(temp->c_str());
      return target.error();
    }
    // Moving over a link replaces the link itself.
    if (!MoveFileExW(temp->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD code = GetLastError();
      DeleteFileW(temp->c_str());
      return Win32Error("replace file", staged.path, code);
    }
    return Status::Ok();
  }

  Status RemoveStagedFile(const quarlex::StagedFile& staged) override {
    auto sys = SystemPath(staged.created ? staged.path : staged.temporary_path);
    if (!sys.ok()) return sys.error();
    if (!DeleteFileW(sys->c_str())) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) {
        return Win32Error("remove file", staged.path, code);
      }
    }
    return Status::Ok();
  }

  Result<std::optional<FileInfo>> Inspect(const std::string& path,
                                          bool follow_links) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    // Attribute access only: it conflicts with no other opener's sharing.
    Handle h(CreateFileW(
        sys->c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr));
    if (!h.valid()) {
      const DWORD code = GetLastError();
      if (IsAbsent(code)) return std::optional<FileInfo>();
      return Win32Error("inspect", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return LastError("inspect", path);
    }
    FileInfo found;
    found.identity = IdentityOf(info);
    found.kind = KindOf(h.get(), info);
    // Followed, a reparse point that is not a link (the system resolves
    // links) describes the file it is.
    if (follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      found.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                       ? FileInfo::Kind::kDirectory
                       : (GetFileType(h.get()) == FILE_TYPE_DISK
                              ? FileInfo::Kind::kRegular
                              : FileInfo::Kind::kOther);
    }
    if (found.kind == FileInfo::Kind::kRegular) found.size = SizeOf(info);
    return std::optional<FileInfo>(found);
  }

  Result<std::unique_ptr<ReadableFile>> OpenIfRegularFile(
      const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    // A link is opened itself and a directory opens too (backup
    // semantics), both to be turned down by their kind below.
    Handle h(CreateFileW(sys->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h.valid()) {
      const DWORD code = GetLastError();
      if (IsAbsent(code)) return std::unique_ptr<ReadableFile>();
      return Win32Error("open for comparing", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return LastError("open for comparing", path);
    }
    if (KindOf(h.get(), info) != FileInfo::Kind::kRegular) {
      return std::unique_ptr<ReadableFile>();
    }
    return std::unique_ptr<ReadableFile>(
        new Win32ReadableFile(h.Release(), info, path));
  }

  Result<int64_t> FreeSpace(const std::string& directory) override {
    auto sys = SystemPath(directory.empty() ? std::string(".") : directory);
    if (!sys.ok()) return sys.error();
    std::wstring p = std::move(*sys);
    if (p.back() != L'\\') p += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) {
      return LastError("query free space", directory);
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    return static_cast<int64_t>(std::min<uint64_t>(available.QuadPart, kMax));
  }

  Status MakeDirectoryPath(const std::string& path) override {
    // The image-help call creates nothing for a path with '/' and leaves the
    // last directory out unless the path ends in '\'.
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    if (p.empty()) return Status::Ok();
    if (p.back() != '\\') p += '\\';

    auto sys = SystemPath(p);
    if (!sys.ok()) return sys.error();
    if (p.size() < kImageHelpPathLimit) {
      if (!MakeSureDirectoryPathExists(p.c_str())) {
        return LastError("create directory", path);
      }
    } else {
      QUARLEX_RETURN_IF_ERROR(MakeLongDirectoryPath(*sys, path));
    }
    // The image-help call takes a file in the way for a directory that is
    // already there; tell the caller the truth.
    const DWORD attributes = AttributesOf(*sys);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return LastError("create directory", path);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error{"create directory", path, "a file is in the way"};
    }
    return Status::Ok();
  }

 private:
  // A new name in the directory of `path`, unique across threads and
  // processes, and short whatever the length of the target's own name, so
  // that it fits wherever the target's name fits.
  static std::string TempNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    std::string target = path;
    std::replace(target.begin(), target.end(), '/', '\\');
    const size_t slash = target.rfind('\\');
    const std::string dir =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return dir + ".quarlex-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
  }

  // The same walk as the image-help call, one CreateDirectoryW per level, for
  // paths beyond its buffer. `sys` is an extended-length path ending in '\'.
  static Status MakeLongDirectoryPath(const std::wstring& sys,
                                      const std::string& shown) {
    // Skip the prefix and the root: "\\?\C:\" or "\\?\UNC\server\share\".
    size_t start = 4;
    if (StartsWith(sys, L"\\\\?\\UNC\\")) {
      start = sys.find(L'\\', 8);
      if (start != std::wstring::npos) start = sys.find(L'\\', start + 1);
    } else {
      start = sys.find(L'\\', 4);
    }
    if (start == std::wstring::npos) return Status::Ok();
    for (size_t i = sys.find(L'\\', start + 1); i != std::wstring::npos;
         i = sys.find(L'\\', i + 1)) {
      const std::wstring level = sys.substr(0, i);
      if (!CreateDirectoryW(level.c_str(), nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
          return Win32Error("create directory", shown, code);
        }
      }
    }
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<FileServices> NewDefaultFileServices() {
  return std::make_unique<Win32FileServices>();
}

}  // namespace quarlex
