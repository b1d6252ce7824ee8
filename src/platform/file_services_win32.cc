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
#include <winternl.h>
// windows.h maps ReplaceFile to ReplaceFileA; here it is the file services'
// own name.
#undef ReplaceFile

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/split_mix.h"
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
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) {
    message = Utf8FromUtf16Replacing(std::wstring_view(text, n));
  }
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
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
    const DWORD n = GetFullPathNameW(wide->c_str(), capacity, full.data(), nullptr);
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
DWORD AttributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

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
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.Release();
    }
    return *this;
  }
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
  return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                              info.nFileSizeLow);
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

// --- Confinement ------------------------------------------------------------
//
// While a run is confined to a root, every path below it is resolved from a
// handle of the root opened when the confinement began, one component at a
// time, each opened relative to the handle of the one before (NtCreateFile
// with a root directory) and never through a junction or symbolic link that
// appeared later. Files are created, renamed and removed relative to the
// handle of their own directory. The handles are opened without
// FILE_SHARE_DELETE: while one is open no other program can rename, move
// or delete that directory (the system refuses with a sharing violation),
// so a directory held cannot be swapped for a link; the root is held for
// the whole confinement, and the directories of recent writes stay held in
// a bounded cache until it ends. A directory above the root is not held:
// where the system lets one move (Wine does), the root's path is looked at
// again (CheckRootInPlace) and the writes stop.
//
// Under Wine these bind Windows programs only: Wine shows a Linux symbolic
// link as a plain directory, and a Linux process is not held back by the
// sharing modes.

// NTSTATUS values used here; ntstatus.h would clash with windows.h.
constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);

// The information classes of NtQueryInformationFile and
// NtSetInformationFile used here.
constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);

Error NtError(std::string operation, const std::string& path, NTSTATUS status) {
  return Win32Error(std::move(operation), path, RtlNtStatusToDosError(status));
}

bool IsMissing(NTSTATUS status) {
  return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound;
}

// What NtCreateFile gave: the handle, the status and, on success, whether
// the file was created (FILE_CREATED) or opened.
struct Opened {
  Handle handle;
  NTSTATUS status = kStatusSuccess;
  bool created = false;
};

// Opens `name`, one component or several joined by '\\', relative to the
// directory `directory`, for synchronous I/O.
Opened OpenRelative(HANDLE directory, std::wstring_view name, ACCESS_MASK access,
                    ULONG share, ULONG disposition, ULONG options) {
  Opened result;
  if (name.size() > 0x7FFF) {
    result.status = static_cast<NTSTATUS>(0xC0000106);  // STATUS_NAME_TOO_LONG
    return result;
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, directory,
                             nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE h = INVALID_HANDLE_VALUE;
  result.status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr,
                               FILE_ATTRIBUTE_NORMAL, share, disposition,
                               options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (result.status == kStatusSuccess) {
    result.handle = Handle(h);
    result.created = io.Information == FILE_CREATED;
  }
  return result;
}

// Marks the file or directory open at `h` (with DELETE access) to be
// removed when its last handle closes; a directory that holds anything is
// refused (STATUS_DIRECTORY_NOT_EMPTY).
NTSTATUS MarkForDeletionStatus(HANDLE h) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  IO_STATUS_BLOCK io = {};
  return NtSetInformationFile(h, &io, &disposition, sizeof disposition,
                              kFileDispositionInformation);
}

bool MarkForDeletion(HANDLE h) { return MarkForDeletionStatus(h) == kStatusSuccess; }

// What the walk needs to know of a directory (or a link) it opened.
struct Described {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  int64_t change_time = 0;  // 100 ns units since 1601, as the file system keeps it
  // The file system's number for it on its volume (FileInternalInformation).
  // The volume's serial number is left out: asking for it costs Wine a
  // round trip to its mount manager (a third of a millisecond), and what
  // it tells apart, a directory of another volume with the same number at
  // the same path, does not arise from moving directories.
  uint64_t file_index = 0;
};

// Describes what `h` is open on; nullopt with the reason in GetLastError.
std::optional<Described> Describe(HANDLE h) {
  Described d;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  d.attributes = basic.FileAttributes;
  d.change_time = basic.ChangeTime.QuadPart;
  if ((d.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::nullopt;
    }
    d.reparse_tag = tag.ReparseTag;
  }
  LARGE_INTEGER index;
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status =
      NtQueryInformationFile(h, &io, &index, sizeof index, kFileInternalInformation);
  if (status != kStatusSuccess) {
    SetLastError(RtlNtStatusToDosError(status));
    return std::nullopt;
  }
  d.file_index = static_cast<uint64_t>(index.QuadPart);
  return d;
}

// A junction or a symbolic link: a reparse point that names another place.
// Other reparse points (a cloud drive's placeholders, deduplicated files)
// are the directory itself and are entered as any directory is.
bool IsLink(const Described& d) {
  return (d.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(d.reparse_tag);
}

struct CachedDirectory {
  std::shared_ptr<Handle> handle;
  // Reached only through directories that were at their paths when the
  // run began, and one itself (Confinement::original).
  bool original = false;
};

// The root of a confinement and what tells links that were there before it
// from those that came after.
struct Confinement {
  std::string root;                // as given, ending in a separator
  std::wstring system_root;        // as the system takes it, ending in '\\'
  std::shared_ptr<Handle> handle;  // the root, held without FILE_SHARE_DELETE
  Described identity;              // the root's when the confinement began
  // A link whose status changed before this moment was there before the
  // run: creating a junction or link, and renaming one into place, set its
  // change time. See MomentBeforeLaterChanges.
  int64_t start = 0;
  // When the last look that found the root at its path began, on the
  // steady clock in microseconds (CheckRootInPlace); and whether a look
  // found it gone, after which nothing more is written below it.
  mutable std::atomic<int64_t> root_seen_at{std::numeric_limits<int64_t>::min() / 2};
  mutable std::atomic<bool> root_lost{false};
  mutable std::mutex mutex;
  // The directories below the root known to be the ones that were at their
  // paths when the run began, as PlaceKey(path, identity): a link is told
  // from one the user made by its own change time only where every
  // directory on the way to it is such a one, since moving a directory
  // keeps the times of what it holds. Entered when first seen unchanged
  // since the start, through directories entered before, and before the
  // run writes into it; the run's own directories never are.
  mutable std::unordered_set<uint64_t> original;
  // Open directories by their path below the root (components joined by
  // '\\'), at most kMaxOpenDirectories of them; emptied when full.
  mutable std::unordered_map<std::wstring, CachedDirectory> open;
};

constexpr size_t kMaxOpenDirectories = 256;

// The moment from which the file system's clock stamps every later change:
// file systems stamp changes with a clock that lags the precise one by up
// to a tick (15.6 ms on Windows, a few on Linux under Wine), so the precise
// time is taken and then waited past by more than a tick. Every change made
// before the call has an earlier time, every change after it a later or
// equal one; one made during the wait may count either way.
int64_t MomentBeforeLaterChanges() {
  constexpr int64_t kTickMargin = 32 * 10000;  // 32 ms in 100 ns units
  auto now = [] {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                t.dwLowDateTime);
  };
  const int64_t start = now();
  while (now() < start + kTickMargin) Sleep(8);
  return start;
}

// A key for the directory `d` at `path` (below the root, its components
// joined by '\\'). A collision of two keys can only make a directory look
// unknown, never a stranger look known, unless the stranger's path and
// number both collide: 2^-64.
uint64_t PlaceKey(std::wstring_view path, const Described& d) {
  const uint64_t h = std::hash<std::wstring_view>{}(path);
  return SplitMix64(SplitMix64(h).Next() ^ d.file_index).Next();
}

// Whether the directory `d` at `path`, reached through directories that
// were all there when the run began, is itself one: known as one, or
// unchanged since the start (then known from now on).
bool IsOriginalDirectory(const Confinement& c, std::wstring_view path,
                         const Described& d) {
  const uint64_t key = PlaceKey(path, d);
  const bool unchanged = d.change_time < c.start;
  std::lock_guard<std::mutex> lock(c.mutex);
  if (unchanged) {
    c.original.insert(key);
    return true;
  }
  return c.original.count(key) != 0;
}

// `text` in UTF-8, for messages.
std::string Narrowed(std::wstring_view text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return std::string();
  const int wide = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), size, nullptr, nullptr);
  return out;
}

std::string LinkAppeared(const std::wstring& component) {
  return "a junction or symbolic link appeared at '" + Narrowed(component) +
         "' during the run; nothing is written through it";
}

std::string WayReplaced(const std::wstring& component) {
  return "a directory on the way to the junction or symbolic link at '" +
         Narrowed(component) +
         "' was moved or replaced during the run; nothing is written through it";
}

// How long a look that found the root at its path answers for: the look
// costs Wine three round trips to its server, as much as creating the file.
constexpr int64_t kRootLookMicroseconds = 10000;

// Fails when the root's path no longer leads to the directory the
// confinement began with: a directory above it was moved (the root itself
// is held) and another may stand in its place; from then on it fails
// always. The writes go on into the directory held until then, which is
// the root wherever it went: a call made 10 ms or more after the move
// fails, one made sooner may still write there.
Status CheckRootInPlace(const Confinement& c, const std::string& operation,
                        const std::string& shown) {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (!c.root_lost.load(std::memory_order_acquire) &&
      now - c.root_seen_at.load(std::memory_order_acquire) < kRootLookMicroseconds) {
    return Status::Ok();
  }
  if (!c.root_lost.load(std::memory_order_acquire)) {
    Handle h(CreateFileW(c.system_root.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::optional<Described> found;
    if (h.valid()) found = Describe(h.get());
    if (found && found->file_index == c.identity.file_index) {
      // The latest start wins: a look begun later answers for longer.
      int64_t seen = c.root_seen_at.load(std::memory_order_relaxed);
      while (seen < now && !c.root_seen_at.compare_exchange_weak(
                               seen, now, std::memory_order_release)) {
      }
      return Status::Ok();
    }
    c.root_lost.store(true, std::memory_order_release);
  }
  return Error{operation, shown,
               "the directory " + c.root +
                   " was moved or replaced during the run; nothing more is "
                   "written below it"};
}

// Access and sharing of the directories of a walk: enough to open names
// relative to them, and no FILE_SHARE_DELETE, so none can be renamed while
// it is open.
constexpr ACCESS_MASK kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A handle of the directory `relative` below the confinement's root
// (components joined by '\\', empty for the root). With `make`, missing
// directories are created on the way. With `check_root`, fails once the
// root is no longer at its path. Fails with `operation` and `shown` as any
// other failure of the call would.
Result<std::shared_ptr<Handle>> OpenBelow(const Confinement& c,
                                          std::wstring_view relative, bool make,
                                          bool check_root, const std::string& operation,
                                          const std::string& shown) {
  if (check_root) QUARLEX_RETURN_IF_ERROR(CheckRootInPlace(c, operation, shown));
  if (relative.empty()) return c.handle;
  // From the deepest directory on the way that is still open.
  std::shared_ptr<Handle> current = c.handle;
  bool way_original = true;
  size_t at = 0;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (size_t end = relative.size(); end != std::wstring_view::npos && end > 0;
         end = relative.rfind(L'\\', end - 1)) {
      auto found = c.open.find(std::wstring(relative.substr(0, end)));
      if (found != c.open.end()) {
        if (end == relative.size()) return found->second.handle;
        current = found->second.handle;
        way_original = found->second.original;
        at = end + 1;
        break;
      }
    }
  }
  while (at < relative.size()) {
    size_t end = relative.find(L'\\', at);
    if (end == std::wstring_view::npos) end = relative.size();
    const std::wstring component(relative.substr(at, end - at));
    const std::wstring_view way = relative.substr(0, end);
    at = end + 1;
    if (component.empty()) continue;
    Opened next = OpenRelative(current->get(), component, kDirectoryAccess,
                               kDirectoryShare, make ? FILE_OPEN_IF : FILE_OPEN,
                               FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    // Another program holds it open for deleting, or without sharing: it
    // is entered all the same, but not kept open.
    bool pinned = true;
    if (next.status == kStatusSharingViolation) {
      next = OpenRelative(current->get(), component, kDirectoryAccess,
                          kDirectoryShare | FILE_SHARE_DELETE, FILE_OPEN,
                          FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
      pinned = false;
    }
    if (next.status != kStatusSuccess) {
      if (make && (next.status == kStatusNotADirectory ||
                   next.status == kStatusObjectNameCollision)) {
        return Error{operation, shown, "a file is in the way"};
      }
      // As the system says it of a path whose directory is missing.
      if (IsMissing(next.status) || next.status == kStatusNotADirectory) {
        return Win32Error(operation, shown, ERROR_PATH_NOT_FOUND);
      }
      return NtError(operation, shown, next.status);
    }
    if (next.created) {
      // Possibly made by another call a moment before: either way a
      // directory of this run, which holds no link the user made.
      way_original = false;
    } else {
      auto d = Describe(next.handle.get());
      if (!d) return LastError(operation, shown);
      if (IsLink(*d)) {
        if (d->change_time >= c.start)
          return Error{operation, shown, LinkAppeared(component)};
        if (!way_original) return Error{operation, shown, WayReplaced(component)};
        // A link the user had made: followed, as the user set it up. The
        // link stays open meanwhile, so it cannot be renamed or replaced;
        // one changed in place (its change time moves) is not followed.
        Opened followed = OpenRelative(current->get(), component, kDirectoryAccess,
                                       kDirectoryShare, FILE_OPEN, FILE_DIRECTORY_FILE);
        if (followed.status != kStatusSuccess) {
          return NtError(operation, shown, followed.status);
        }
        auto again = Describe(next.handle.get());
        if (!again || again->change_time >= c.start) {
          return Error{operation, shown, LinkAppeared(component)};
        }
        next = std::move(followed);
        d = Describe(next.handle.get());
        if (!d) return LastError(operation, shown);
      }
      if (way_original) way_original = IsOriginalDirectory(c, way, *d);
    }
    current = std::make_shared<Handle>(std::move(next.handle));
    if (pinned) {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.open.size() >= kMaxOpenDirectories) c.open.clear();
      c.open[std::wstring(way)] = CachedDirectory{current, way_original};
    }
  }
  return current;
}

// Closes the open directories at `relative` and below it, so that the
// directory can be removed.
void ForgetOpenDirectories(const Confinement& c, std::wstring_view relative) {
  std::lock_guard<std::mutex> lock(c.mutex);
  for (auto it = c.open.begin(); it != c.open.end();) {
    const std::wstring& path = it->first;
    const bool below = path.size() >= relative.size() &&
                       std::wstring_view(path).substr(0, relative.size()) == relative &&
                       (path.size() == relative.size() || path[relative.size()] == L'\\');
    it = below ? c.open.erase(it) : std::next(it);
  }
}

// WriteFile takes at most a DWORD per call; large buffers go in slices.
constexpr size_t kMaxIoSlice = 16u << 20;

// Writes all of `data` at the handle's file pointer, or, when `at` is given,
// at that offset (advanced past what was written).
Status WriteAll(HANDLE h, std::span<const uint8_t> data, const std::string& path,
                int64_t* at = nullptr) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD slice = static_cast<DWORD>(std::min(data.size() - done, kMaxIoSlice));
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
  Win32ReadableFile(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, std::string path)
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
                     "unexpected end of file at offset " + std::to_string(position) +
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
  // With `by_handle`, `h` was opened with DELETE access, and a file that
  // must go is removed through it rather than by its path.
  Win32StagingFile(HANDLE h, std::wstring written, std::string shown_written,
                   std::string path, bool created, bool by_handle = false)
      : file_(h),
        written_(std::move(written)),
        shown_written_(std::move(shown_written)),
        path_(std::move(path)),
        created_(created),
        by_handle_(by_handle) {}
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
    return StagedFile{path_, created_, created_ ? std::string() : shown_written_, size_};
  }

 private:
  void Discard() {
    if (!file_.valid()) return;
    if (by_handle_ && MarkForDeletion(file_.get())) {
      file_.Close();
      return;
    }
    file_.Close();
    DeleteFileW(written_.c_str());
  }

  Handle file_;
  std::wstring written_;       // as the system takes it
  std::string shown_written_;  // as the caller spells it
  std::string path_;
  bool created_;
  bool by_handle_;
  int64_t size_ = 0;
};

// --- Confinement: the operations below the root ---------------------------

// `path` as the system takes it, split below the confinement's root into
// its directory (components joined by '\\', empty for the root itself) and
// its last component; nullopt when no confinement holds or `path` does not
// begin with the root. The split is made on the full path, so a name means
// what it means unconfined (trailing dots and spaces dropped, '/' as '\\').
struct BelowRoot {
  std::wstring system_path;
  std::wstring directory;
  std::wstring base;
};

Result<std::optional<BelowRoot>> SplitBelowRoot(const Confinement* c,
                                                const std::string& path) {
  if (c == nullptr || !path.starts_with(c->root)) return std::optional<BelowRoot>();
  auto sys = SystemPath(path);
  if (!sys.ok()) return sys.error();
  const std::wstring& full = *sys;
  if (!StartsWith(full, c->system_root)) {
    return Error{"resolve path", path, "the path leads out of " + c->root};
  }
  std::wstring_view rest = std::wstring_view(full).substr(c->system_root.size());
  while (!rest.empty() && rest.back() == L'\\') rest.remove_suffix(1);
  BelowRoot below;
  below.system_path = full;
  const size_t slash = rest.rfind(L'\\');
  if (slash == std::wstring_view::npos) {
    below.base = std::wstring(rest);
  } else {
    below.directory = std::wstring(rest.substr(0, slash));
    below.base = std::wstring(rest.substr(slash + 1));
  }
  return std::optional<BelowRoot>(std::move(below));
}

// The staging file `make` builds around `h`, just created below the root
// with DELETE access. An allocation that fails on the way removes the file
// through its handle and closes it before the failure goes on.
template <typename Make>
std::unique_ptr<StagingFile> AdoptBelow(HANDLE h, Make&& make) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    MarkForDeletion(h);
    CloseHandle(h);
    throw;
  }
}

Result<std::unique_ptr<StagingFile>> BeginStageBelow(const Confinement& c,
                                                     const std::string& path,
                                                     const BelowRoot& below) {
  if (below.base.empty()) {
    return Error{"replace file", path, "a directory is in the way"};
  }
  auto dir = OpenBelow(c, below.directory, false, true, "create file", path);
  if (!dir.ok()) return dir.error();
  constexpr ACCESS_MASK kAccess = GENERIC_WRITE | DELETE;
  constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  // FILE_CREATE fails for anything at the name, a link included.
  Opened file =
      OpenRelative((*dir)->get(), below.base, kAccess, 0, FILE_CREATE, kOptions);
  if (file.status == kStatusSuccess) {
    HANDLE h = file.handle.Release();
    return AdoptBelow(h, [&] {
      return std::unique_ptr<StagingFile>(new Win32StagingFile(
          h, below.system_path, path, path, /*created=*/true, /*by_handle=*/true));
    });
  }
  if (file.status != kStatusObjectNameCollision) {
    return NtError("create file", path, file.status);
  }
  // Something is there: a directory or a read-only file is refused as it
  // stands, before anything is written beside it.
  Opened there = OpenRelative((*dir)->get(), below.base, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  if (there.status != kStatusSuccess) return NtError("create file", path, there.status);
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(there.handle.get(), FileBasicInfo, &basic,
                                    sizeof basic)) {
    return LastError("create file", path);
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error{"replace file", path, "a directory is in the way"};
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return Win32Error("replace file", path, ERROR_ACCESS_DENIED);
  }
  there.handle.Close();
  std::string temp;
  std::wstring temp_base;
  for (int attempt = 0;; ++attempt) {
    temp = internal::TemporaryNameBeside(Backslashed(path), '\\');
    auto wide = Widen(std::string(BaseName(temp)), temp);
    if (!wide.ok()) return wide.error();
    temp_base = std::move(*wide);
    file = OpenRelative((*dir)->get(), temp_base, kAccess, 0, FILE_CREATE, kOptions);
    if (file.status == kStatusSuccess) break;
    if (file.status != kStatusObjectNameCollision || attempt == 100) {
      return NtError("create temporary file", path, file.status);
    }
  }
  auto sys_temp = SystemPath(temp);
  if (!sys_temp.ok()) {
    MarkForDeletion(file.handle.get());
    return sys_temp.error();
  }
  HANDLE h = file.handle.Release();
  return AdoptBelow(h, [&] {
    return std::unique_ptr<StagingFile>(new Win32StagingFile(
        h, *sys_temp, std::move(temp), path, /*created=*/false, /*by_handle=*/true));
  });
}

// FILE_RENAME_INFORMATION, as NtSetInformationFile takes it.
struct RenameInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;
  WCHAR file_name[1];
};

Status CommitBelow(const Confinement& c, const StagedFile& staged,
                   const BelowRoot& below) {
  // A created file is in place since BeginStage, which found the root at
  // its path. It is not looked for again: the root is held, so a file
  // made ahead of its turn is in the target wherever a directory above it
  // went, and the look would cost each file as much as its creation.
  if (staged.created) return Status::Ok();
  auto temp_base =
      Widen(std::string(BaseName(staged.temporary_path)), staged.temporary_path);
  if (!temp_base.ok()) return temp_base.error();
  auto dir = OpenBelow(c, below.directory, false, true, "replace file", staged.path);
  if (!dir.ok()) {
    // The temporary file goes all the same, from wherever its directory is.
    auto held = OpenBelow(c, below.directory, false, false, "replace file", staged.path);
    if (held.ok()) {
      Opened temp = OpenRelative((*held)->get(), *temp_base, DELETE, 0, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
      if (temp.status == kStatusSuccess) MarkForDeletion(temp.handle.get());
    }
    return dir.error();
  }
  Opened temp = OpenRelative((*dir)->get(), *temp_base, DELETE, 0, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (temp.status != kStatusSuccess)
    return NtError("replace file", staged.path, temp.status);
  // Renamed within the directory it was staged in, over whatever is at the
  // name (a link is replaced itself, never written through).
  const size_t bytes = below.base.size() * sizeof(wchar_t);
  std::vector<uint8_t> buffer(offsetof(RenameInformation, file_name) + bytes +
                              sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->replace_if_exists = TRUE;
  info->root_directory = (*dir)->get();
  info->file_name_length = static_cast<ULONG>(bytes);
  std::memcpy(info->file_name, below.base.data(), bytes);
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status =
      NtSetInformationFile(temp.handle.get(), &io, buffer.data(),
                           static_cast<ULONG>(buffer.size()), kFileRenameInformation);
  if (status != kStatusSuccess) {
    MarkForDeletion(temp.handle.get());
    return NtError("replace file", staged.path, status);
  }
  return Status::Ok();
}

Status RemoveStagedBelow(const Confinement& c, const StagedFile& staged,
                         const BelowRoot& below) {
  std::wstring name = below.base;
  if (!staged.created) {
    auto temp_base =
        Widen(std::string(BaseName(staged.temporary_path)), staged.temporary_path);
    if (!temp_base.ok()) return temp_base.error();
    name = std::move(*temp_base);
  }
  // From wherever the directory is now: what the run made goes, even from
  // a root moved away.
  auto dir = OpenBelow(c, below.directory, false, false, "remove file", staged.path);
  if (!dir.ok()) {
    // Its directory is gone from the target: nothing of it is left there.
    if (dir.error().reason == SystemMessage(ERROR_PATH_NOT_FOUND)) return Status::Ok();
    return dir.error();
  }
  Opened file = OpenRelative(
      (*dir)->get(), name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (IsMissing(file.status)) return Status::Ok();
  if (file.status != kStatusSuccess)
    return NtError("remove file", staged.path, file.status);
  const NTSTATUS status = MarkForDeletionStatus(file.handle.get());
  if (status != kStatusSuccess) return NtError("remove file", staged.path, status);
  return Status::Ok();
}

Status RemoveEmptyDirectoryBelow(const Confinement& c, const std::string& path,
                                 const BelowRoot& below) {
  if (below.base.empty()) return Error{"remove directory", path, "the run's own root"};
  std::wstring relative = below.directory;
  if (!relative.empty()) relative.push_back(L'\\');
  relative += below.base;
  ForgetOpenDirectories(c, relative);
  auto dir = OpenBelow(c, below.directory, false, true, "remove directory", path);
  if (!dir.ok()) return dir.error();
  Opened gone = OpenRelative((*dir)->get(), below.base, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (IsMissing(gone.status)) return Status::Ok();
  if (gone.status != kStatusSuccess) {
    return NtError("remove directory", path, gone.status);
  }
  auto d = Describe(gone.handle.get());
  if (!d) return LastError("remove directory", path);
  if (IsLink(*d)) return Win32Error("remove directory", path, ERROR_DIRECTORY);
  const NTSTATUS status = MarkForDeletionStatus(gone.handle.get());
  if (status != kStatusSuccess) return NtError("remove directory", path, status);
  return Status::Ok();
}

Status MakeDirectoriesBelow(const Confinement& c, const std::string& path,
                            const BelowRoot& below) {
  std::wstring relative = below.directory;
  if (!below.base.empty()) {
    if (!relative.empty()) relative.push_back(L'\\');
    relative += below.base;
  }
  auto made = OpenBelow(c, relative, true, true, "create directory", path);
  if (!made.ok()) return made.error();
  return Status::Ok();
}

// `root` as a confinement keeps it: ending in a separator.
std::string ConfinedRoot(const std::string& root) {
  if (root.back() == '\\' || root.back() == '/') return root;
  return root + '\\';
}

// A confinement to `root` (not empty). With `start`, changes since that
// moment count as made during the run, as when a run's confinement moves
// to another root.
Result<std::shared_ptr<const Confinement>> NewConfinement(const std::string& root,
                                                          std::optional<int64_t> start) {
  auto c = std::make_shared<Confinement>();
  c->root = ConfinedRoot(root);
  auto sys = SystemPath(c->root);
  if (!sys.ok()) return sys.error();
  c->system_root = std::move(*sys);
  if (c->system_root.back() != L'\\') c->system_root.push_back(L'\\');
  // Without FILE_SHARE_DELETE: no other program renames, moves or deletes
  // the root while it is held.
  constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  Handle h(CreateFileW(c->system_root.c_str(), kAccess, kDirectoryShare, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid() && GetLastError() == ERROR_SHARING_VIOLATION) {
    // Another program holds it open for deleting: confined all the same,
    // but no longer held in place.
    h = Handle(CreateFileW(c->system_root.c_str(), kAccess,
                           kDirectoryShare | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  }
  if (!h.valid()) return LastError("open directory", root);
  auto d = Describe(h.get());
  if (!d) return LastError("open directory", root);
  if ((d->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Win32Error("open directory", root, ERROR_DIRECTORY);
  }
  c->identity = *d;
  c->handle = std::make_shared<Handle>(std::move(h));
  c->start = start ? *start : MomentBeforeLaterChanges();
  return std::shared_ptr<const Confinement>(std::move(c));
}

class Win32FileServices : public FileServices {
 public:
  static Error OpenLogError(const std::string& path, DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      return Error{"open for appending", path,
                   std::string(BaseName(path)) + " is in use by another run"};
    }
    return Win32Error("open for appending", path, code);
  }

  Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) override {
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
    return std::unique_ptr<ReadableFile>(new Win32ReadableFile(h.Release(), info, path));
  }

  Result<std::unique_ptr<LogWriter>> OpenForAppending(const std::string& path) override {
    auto sys = SystemPath(path);
    if (!sys.ok()) return sys.error();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened itself,
    // to be refused below, never followed.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    Handle lock(CreateFileW(sys->c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            flags, nullptr));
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
    if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                    0, &at)) {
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
        std::make_unique<Win32LogFile>(lock.Release(), file.Release(), SizeOf(written),
                                       path),
        SizeOf(written), IdentityOf(written), path);
  }

  // See the section on confinement above.
  Status ConfineWritesBelow(const std::string& root) override {
    if (root.empty()) {
      confinement_.reset();
      return Status::Ok();
    }
    // The same root again keeps the confinement as it is (the archives of
    // one command may share it); another root moves it there, with the
    // same start, so what changed since the first call still counts as
    // changed during the run.
    if (confinement_ && confinement_->root == ConfinedRoot(root)) return Status::Ok();
    std::optional<int64_t> start;
    if (confinement_) start = confinement_->start;
    confinement_.reset();
    auto c = NewConfinement(root, start);
    if (!c.ok()) return c.error();
    confinement_ = std::move(*c);
    return Status::Ok();
  }

  Result<std::unique_ptr<StagingFile>> BeginStage(const std::string& path) override {
    auto below = SplitBelowRoot(confinement_.get(), path);
    if (!below.ok()) return below.error();
    if (*below) return BeginStageBelow(*confinement_, path, **below);
    auto target = SystemPath(path);
    if (!target.ok()) return target.error();

    // CREATE_NEW fails for anything at the name, a link (dangling or not)
    // included, so nothing is ever written through one.
    HANDLE h = CreateFileW(target->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
      return std::unique_ptr<StagingFile>(
          new Win32StagingFile(h, sys_temp, std::move(temp), path, /*created=*/false));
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
    auto below = SplitBelowRoot(confinement_.get(), staged.path);
    if (!below.ok()) return below.error();
    if (*below) return CommitBelow(*confinement_, staged, **below);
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
    auto below = SplitBelowRoot(confinement_.get(), staged.path);
    if (!below.ok()) return below.error();
    if (*below) return RemoveStagedBelow(*confinement_, staged, **below);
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
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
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
      found.kind =
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
              ? FileInfo::Kind::kDirectory
              : (GetFileType(h.get()) == FILE_TYPE_DISK ? FileInfo::Kind::kRegular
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
    Handle h(CreateFileW(sys->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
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
    return std::unique_ptr<ReadableFile>(new Win32ReadableFile(h.Release(), info, path));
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
    auto below = SplitBelowRoot(confinement_.get(), path);
    if (!below.ok()) return below.error();
    if (*below) return RemoveEmptyDirectoryBelow(*confinement_, path, **below);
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

  // Below the confined root every directory of the path is made from the
  // handle of the one before; elsewhere the shared algorithm over
  // MakeDirectory.
  Status MakeDirectoryPath(const std::string& path) override {
    if (path.empty()) return Status::Ok();
    auto below = SplitBelowRoot(confinement_.get(), path);
    if (!below.ok()) return below.error();
    if (*below) return MakeDirectoriesBelow(*confinement_, path, **below);
    return FileServices::MakeDirectoryPath(path);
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
    if (dir.size() <= root)
      return DirectoryOutcome{DirectoryOutcome::Kind::kAlreadyThere, {}};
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
      return DirectoryOutcome{DirectoryOutcome::Kind::kParentMissing,
                              SystemMessage(code)};
    }
    return Win32Error("create directory", path, code);
  }

 private:
  std::shared_ptr<const Confinement> confinement_;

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
