// Win32 file services. GetLastError is turned into an Error here and nowhere
// else.
//
// Paths arrive as UTF-8, the program's text on every system. They are
// widened to UTF-16 and handed to the wide functions in their extended-length
// form ("\\?\"), so that paths longer than MAX_PATH work; the full-path step
// before that applies the system's usual rules ('/' as '\', "." and "..", the
// working directory for relative paths), so a short path means what it means
// to any other program. A path that is not valid UTF-8 names no file: it is
// refused, never guessed at.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

Result<std::wstring> Widen(const std::string& text, const std::string& shown) {
  if (text.empty()) return std::wstring();
  if (text.size() > 0x7FFFFFFF) return Error{"convert path", shown, "too long"};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    size, nullptr, 0);
  if (n <= 0) {
    return Error{"convert path", shown,
                 "the path is not valid UTF-8, so no Windows file name can "
                 "represent it"};
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                      wide.data(), n);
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

// WriteFile takes at most a DWORD per call; large buffers go in slices.
constexpr size_t kMaxIoSlice = 16u << 20;

Status WriteAll(HANDLE h, std::span<const uint8_t> data,
                const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD slice =
        static_cast<DWORD>(std::min(data.size() - done, kMaxIoSlice));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, slice, &written, nullptr)) {
      return LastError("write", path);
    }
    if (written == 0) return Error{"write", path, "nothing was written"};
    done += written;
  }
  return Status::Ok();
}

class Win32ReadableFile : public ReadableFile {
 public:
  Win32ReadableFile(HANDLE h, int64_t length, std::string path)
      : file_(h), length_(length), path_(std::move(path)) {}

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
  std::string path_;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
};

class Win32LogWriter : public LogWriter {
 public:
  Win32LogWriter(HANDLE h, std::string path)
      : file_(h), path_(std::move(path)) {}
  ~Win32LogWriter() override { (void)Close(); }

  Status WriteLine(std::string_view text) override {
    if (!file_.valid()) return Error{"write", path_, "log is closed"};
    pending_.append(text);
    pending_.append("\r\n");
    if (pending_.size() >= kFlushSize) return Flush();
    return Status::Ok();
  }

  Status Close() override {
    if (!file_.valid()) return Status::Ok();
    Status flushed = Flush();
    const bool closed = file_.Close();
    const DWORD code = GetLastError();
    if (!flushed.ok()) return flushed;
    if (!closed) return Win32Error("close", path_, code);
    return Status::Ok();
  }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;

  Status Flush() {
    Status s = WriteAll(
        file_.get(),
        {reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()},
        path_);
    pending_.clear();
    return s;
  }

  Handle file_;
  std::string path_;
  std::string pending_;
};

class Win32FileServices : public FileServices {
 public:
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
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(h.get()) != FILE_TYPE_DISK) {
      return Error{"open for reading", path, "not a regular file"};
    }
    const int64_t length =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                             info.nFileSizeLow);
    return std::unique_ptr<ReadableFile>(
        new Win32ReadableFile(h.Release(), length, path));
  }

  Result<std::unique_ptr<LogWriter>> OpenForAppending(
      const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    // Append-only access: every write lands at the current end of the file,
    // so earlier content cannot be overwritten.
    HANDLE h = CreateFileW(sys->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError("open for appending", path);
    return std::unique_ptr<LogWriter>(new Win32LogWriter(h, path));
  }

  Status ReplaceFile(const std::string& path,
                     std::span<const uint8_t> data) override {
    auto staged = StageFile(path, data);
    if (!staged.ok()) return staged.error();
    return CommitStagedFile(*staged, path);
  }

  // Every call works on its own handles and names; the temporary names are
  // unique across threads.
  bool SupportsConcurrentWrites() const override { return true; }

  Result<StagedFile> StageFile(const std::string& path,
                               std::span<const uint8_t> data) override {
    auto target = SystemPath(path);
    if (!target.ok()) return target.error();

    // When nothing is at the target, the file is written in place: a failure
    // removes it again, so the result is the same as a temporary file plus a
    // rename, one rename cheaper.
    HANDLE h = CreateFileW(target->c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      QUARLEX_RETURN_IF_ERROR(WriteAndClose(h, *target, data, path));
      return StagedFile{true, ""};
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
    QUARLEX_RETURN_IF_ERROR(WriteAndClose(h, sys_temp, data, path));
    return StagedFile{false, std::move(temp)};
  }

  Status CommitStagedFile(const StagedFile& staged,
                          const std::string& path) override {
    if (staged.created) return Status::Ok();
    auto temp = SystemPath(staged.temporary_path);
    if (!temp.ok()) return temp.error();
    auto target = SystemPath(path);
    if (!target.ok()) {
      DeleteFileW(temp->c_str());
      return target.error();
    }
    if (!MoveFileExW(temp->c_str(), target->c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
      const DWORD code = GetLastError();
      DeleteFileW(temp->c_str());
      return Win32Error("replace file", path, code);
    }
    return Status::Ok();
  }

  Status RemoveStagedFile(const StagedFile& staged,
                          const std::string& path) override {
    const std::string& shown = staged.created ? path : staged.temporary_path;
    auto sys = SystemPath(shown);
    if (!sys.ok()) return sys.error();
    if (!DeleteFileW(sys->c_str())) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) {
        return Win32Error("remove file", shown, code);
      }
    }
    return Status::Ok();
  }

  Status MakeDirectoryPath(const std::string& path) override {
    if (path.empty()) return Status::Ok();
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    std::wstring dir = std::move(*sys);
    const size_t root = RootLength(dir);
    while (dir.size() > root && dir.back() == L'\\') dir.pop_back();
    return MakeDirectories(std::move(dir), root, path);
  }

 private:
  // Writes `data` into the new file `h` at `written` and closes it; on any
  // failure the new file is removed.
  static Status WriteAndClose(HANDLE h, const std::wstring& written,
                              std::span<const uint8_t> data,
                              const std::string& reported_path) {
    Status s = WriteAll(h, data, reported_path);
    if (!CloseHandle(h) && s.ok()) s = LastError("close", reported_path);
    if (!s.ok()) DeleteFileW(written.c_str());
    return s;
  }

  // A name beside `path` that no other call, thread or process picks.
  static std::string TempNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    std::string target = path;
    std::replace(target.begin(), target.end(), '/', '\\');
    const size_t slash = target.rfind('\\');
    const std::string dir =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + ".quarlex-" +
           std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
  }

  // Length of the part of the full path `sys` that names a volume rather
  // than a directory on it, with the separator after it: "\\?\C:\",
  // "\\?\UNC\server\share\", "\\.\C:\", "\\?\Volume{...}\".
  static size_t RootLength(const std::wstring& sys) {
    if (!StartsWith(sys, L"\\\\?\\") && !StartsWith(sys, L"\\\\.\\")) {
      return 0;
    }
    size_t end = 4;
    size_t components = 1;
    if (sys.compare(4, 4, L"UNC\\") == 0) {
      end = 8;
      components = 2;
    }
    for (; components > 0; --components) {
      end = sys.find(L'\\', end);
      if (end == std::wstring::npos) return sys.size();
      ++end;
    }
    return end;
  }

  // Creates `dir` (a full path without a trailing separator) and whatever of
  // its parents is missing. The directory itself is tried first: a parent is
  // asked about only when the system says it is missing, so a table that
  // lists its directories parents first costs one call per directory.
  static Status MakeDirectories(std::wstring dir, size_t root,
                                const std::string& shown) {
    // The ends of the levels still to create, deepest first.
    std::vector<size_t> missing;
    size_t end = dir.size();
    for (;;) {
      if (end <= root) break;  // the volume itself is never created
      const std::wstring level = dir.substr(0, end);
      if (CreateDirectoryW(level.c_str(), nullptr)) break;
      const DWORD code = GetLastError();
      // A directory the caller may not write beside (a drive's root, a
      // protected parent) is refused as denied rather than as existing.
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        const DWORD attributes = AttributesOf(level);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
          return Win32Error("create directory", shown, code);
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          if (code == ERROR_ACCESS_DENIED) {
            return Win32Error("create directory", shown, code);
          }
          return Error{"create directory", shown, "a file is in the way"};
        }
        break;
      }
      const size_t parent = dir.rfind(L'\\', end - 1);
      if ((code != ERROR_PATH_NOT_FOUND && code != ERROR_FILE_NOT_FOUND) ||
          parent == std::wstring::npos ||
          parent < root) {
        return Win32Error("create directory", shown, code);
      }
      missing.push_back(end);
      end = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const std::wstring level = dir.substr(0, *it);
      if (CreateDirectoryW(level.c_str(), nullptr)) continue;
      // Another thread or process may have made it in the meantime.
      const DWORD code = GetLastError();
      const DWORD attributes = AttributesOf(level);
      if (code != ERROR_ALREADY_EXISTS ||
          attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Win32Error("create directory", shown, code);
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
