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
// windows.h maps ReplaceFile to ReplaceFileA; here it is the file services'
// own name.
#undef ReplaceFile

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_services.h"
#include "platform/file_services_internal.h"
#include "platform/host_paths.h"
#include "platform/utf16.h"

namespace quarlex {
namespace {

// The system's text for `code` in UTF-8, without the trailing period and
// line break. Taken in UTF-16 and converted once: the ANSI form would be in
// the system's code page (CP949 on Korean Windows), which is not the
// program's text.
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) {
    message = Utf8FromUtf16Replacing(std::wstring_view(text, n));
  }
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
  std::optional<std::wstring> wide = Utf16FromUtf8(text);
  if (!wide) {
    return Error{"convert path", shown,
                 "the path is not valid UTF-8, so no Windows file name can "
                 "represent it"};
  }
  return std::move(*wide);
}

bool StartsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// `path` with every '/' turned into the system's own '\\'.
std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// `path` as the wide functions take it without a length limit: absolute,
// normalised, with the extended-length prefix. Device paths ("\\.\") are
// left as the full-path step gives them.
Result<std::wstring> SystemPath(const std::string& path) {
  auto wide = Widen(Backslashed(path), path);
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

// Positional reads: the offset travels in each read's OVERLAPPED, so no
// seek is needed, the file pointer does not matter and threads share
// nothing.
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

  Status ReadAt(int64_t position, std::span<uint8_t> out) const override {
    QUARLEX_RETURN_IF_ERROR(CheckReadRange(path_, length_, position, out.size()));
    uint8_t* dst = out.data();
    size_t count = out.size();
    while (count > 0) {
      const DWORD slice = static_cast<DWORD>(std::min(count, kMaxIoSlice));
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

 private:
  Handle file_;
  int64_t length_;
  FileIdentity identity_;
  std::string path_;
};

// The log is held through two handles to one file: one that reads nothing
// but holds an exclusive lock on a byte far past any content until Close,
// so a second run on the same log is refused while this one writes its
// block; and one that writes and shares only reading. Close releases both,
// so that nothing holds the log open (or undeletable) once its block is
// written. Writes go at the end as it was found, tracked here.
class Win32LogFile : public internal::LogFile {
 public:
  Win32LogFile(HANDLE lock, HANDLE file, int64_t end, std::string path)
      : lock_(lock), file_(file), end_(end), path_(std::move(path)) {}

  Status Append(std::span<const uint8_t> data) override {
    return WriteAll(file_.get(), data, path_, &end_);
  }

  Status Truncate(int64_t length) override {
    LARGE_INTEGER at;
    at.QuadPart = length;
    end_ = length;
    if (!SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(file_.get())) {
      return LastError("truncate", path_);
    }
    return Status::Ok();
  }

  Status Close() override {
    if (!file_.valid()) return Status::Ok();
    const bool closed = file_.Close();
    const DWORD code = GetLastError();
    lock_.Close();  // releases the lock
    if (!closed) return Win32Error("close", path_, code);
    return Status::Ok();
  }

 private:
  Handle lock_;
  Handle file_;
  int64_t end_;
  std::string path_;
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

  Status Sync() override {
    if (!file_.valid()) return Error{"sync", path_, "the file is no longer open"};
    if (!FlushFileBuffers(file_.get())) {
      const DWORD code = GetLastError();
      Discard();
      return Win32Error("sync", path_, code);
    }
    return Status::Ok();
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

class Win32FileServices : public FileServices {
 public:
  static Error OpenLogError(const std::string& path, DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      return Error{"open for appending", path,
                   std::string(BaseName(path)) + " is in use by another run"};
    }
    return Win32Error("open for appending", path, code);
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
    return internal::NewBufferedLogWriter(
        std::make_unique<Win32LogFile>(lock.Release(), file.Release(),
                                       SizeOf(written), path),
        SizeOf(written), IdentityOf(written), path);
  }

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    auto target = SystemPath(path);
    if (!target.ok()) return target.error();

    // CREATE_NEW fails for anything at the name, a link (dangling or not)
    // included, so nothing is ever written through one.
    HANDLE h = CreateFileW(target->c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return Adopt(h, *target, [&] {
        return std::unique_ptr<StagingFile>(
            new Win32StagingFile(h, *target, path, path, /*created=*/true));
      });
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
      temp = internal::TemporaryNameBeside(Backslashed(path), '\\');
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
    return Adopt(h, sys_temp, [&] {
      return std::unique_ptr<StagingFile>(new Win32StagingFile(
          h, sys_temp, std::move(temp), path, /*created=*/false));
    });
  }

  // The staging file `make` builds around `h`, the file just created at
  // `created`. An allocation that fails on the way closes and removes that
  // file before the failure goes on: a handle left open would keep the
  // name from being replaced for the rest of the run.
  template <typename Make>
  static std::unique_ptr<StagingFile> Adopt(HANDLE h, const std::wstring& created,
                                            Make&& make) {
    try {
      return make();
    } catch (const std::bad_alloc&) {
      CloseHandle(h);
      DeleteFileW(created.c_str());
      throw;
    }
  }

  Status CommitStagedFile(const StagedFile& staged) override {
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

  Status RemoveStagedFile(const StagedFile& staged) override {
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
    auto space = SpaceOn(directory);
    if (!space.ok()) return space.error();
    return space->available;
  }

  // Quotas are the caller's own limit, so what it may write is all that is
  // free for it. NTFS grows its file table as it needs, so there is no
  // limit on files. A compressed directory compresses the files made in
  // it, and a network drive's figures are the server's.
  Result<DiskSpace> SpaceOn(const std::string& directory) override {
    auto sys = SystemPath(directory.empty() ? std::string(".") : directory);
    if (!sys.ok()) return sys.error();
    std::wstring p = std::move(*sys);
    if (p.back() != L'\\') p += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) {
      return LastError("query free space", directory);
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    DiskSpace space;
    space.available = space.free =
        static_cast<int64_t>(std::min<uint64_t>(available.QuadPart, kMax));
    wchar_t volume[MAX_PATH + 1];
    if (GetVolumePathNameW(p.c_str(), volume, MAX_PATH + 1)) {
      DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
      if (GetDiskFreeSpaceW(volume, &sectors, &bytes, &free_clusters, &clusters)) {
        space.block_size = int64_t{sectors} * bytes;
      }
      space.may_hold_more = GetDriveTypeW(volume) == DRIVE_REMOTE;
    }
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
      space.may_hold_more = true;
    }
    return space;
  }

  Status RemoveEmptyDirectory(const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    std::wstring dir = std::move(*sys);
    const size_t root = RootLength(dir);
    while (dir.size() > root && dir.back() == L'\\') dir.pop_back();
    if (RemoveDirectoryW(dir.c_str())) return Status::Ok();
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Status::Ok();
    return Win32Error("remove directory", path, code);
  }

  // A directory the caller may not write beside (a drive's root, a
  // protected parent) is refused as denied rather than as existing. The
  // volume itself is never created.
  Result<DirectoryOutcome> MakeDirectory(const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    std::wstring dir = std::move(*sys);
    const size_t root = RootLength(dir);
    while (dir.size() > root && dir.back() == L'\\') dir.pop_back();
    if (dir.size() <= root) return DirectoryOutcome{DirectoryOutcome::Kind::kAlreadyThere, {}};
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      return DirectoryOutcome{DirectoryOutcome::Kind::kMade, {}};
    }
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = AttributesOf(dir);
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        return Win32Error("create directory", path, code);
      }
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return DirectoryOutcome{DirectoryOutcome::Kind::kAlreadyThere, {}};
      }
      if (code == ERROR_ACCESS_DENIED) return Win32Error("create directory", path, code);
      return DirectoryOutcome{DirectoryOutcome::Kind::kInTheWay, {}};
    }
    // Missing where a parent on the volume could be made.
    const size_t parent = dir.rfind(L'\\');
    if ((code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) &&
        parent != std::wstring::npos && parent >= root) {
      return DirectoryOutcome{DirectoryOutcome::Kind::kParentMissing, SystemMessage(code)};
    }
    return Win32Error("create directory", path, code);
  }

 private:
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
};

}  // namespace

uint64_t internal::CurrentProcessId() { return GetCurrentProcessId(); }

bool internal::IsSeparator(char c) { return c == '\\' || c == '/'; }

std::unique_ptr<FileServices> NewDefaultFileServices() {
  return std::make_unique<Win32FileServices>();
}

}  // namespace quarlex
