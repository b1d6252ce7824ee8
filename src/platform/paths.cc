// Over std::filesystem, which has every call needed on both systems; the
// conversions to and from UTF-8 make names outside the ANSI code page work
// on Windows.
#include "platform/paths.h"

#include <system_error>

namespace quarlex {
namespace {

namespace fs = std::filesystem;

// StatusOf returns an error for not_found and none before calling this, so kOther stands for
// things that exist but have no kind of their own here.
PathKind KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return PathKind::kRegular;
    case fs::file_type::directory:
      return PathKind::kDirectory;
    case fs::file_type::symlink:
      return PathKind::kSymlink;
    case fs::file_type::fifo:
      return PathKind::kPipe;
    case fs::file_type::socket:
      return PathKind::kSocket;
    case fs::file_type::block:
      return PathKind::kBlockDevice;
    case fs::file_type::character:
      return PathKind::kCharacterDevice;
    default:
      return PathKind::kOther;
  }
}

}  // namespace

// Built from pointer and length, since a string_view need not end in a null. The char8_t type is
// what makes std::filesystem read the bytes as UTF-8.
fs::path FilesystemPath(std::string_view utf8_path) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8_path.data()),
                                utf8_path.size()));
}

std::string PathText(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

Result<PathStatus> StatusOf(const std::string& path, bool follow_links) {
  const fs::path p = FilesystemPath(path);
  std::error_code error;
  // The error_code overloads report failure through `error` instead of throwing, so callers see
  // only a Result.
  const fs::file_status status =
      follow_links ? fs::status(p, error) : fs::symlink_status(p, error);
  if (error) return Error{"inspect", path, error.message()};
  // A missing path can be reported through the type alone, with no error set; without this check
  // it would pass as kOther and PathExists would say true.
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
    return Error{"inspect", path, "No such file or directory"};
  }
  PathStatus result;
  result.kind = KindOf(status.type());
  // Only regular files are measured, as the size of other kinds is not portable. file_size follows
  // links, but a path reported as regular without following is no link itself.
  if (result.kind == PathKind::kRegular) {
    const uintmax_t size = fs::file_size(p, error);
    if (error) return Error{"inspect", path, error.message()};
    result.size = static_cast<int64_t>(size);
  }
  return result;
}

bool IsDirectoryPath(const std::string& path) {
  auto status = StatusOf(path, true);
  return status.ok() && status->kind == PathKind::kDirectory;
}

bool IsRegularFilePath(const std::string& path) {
  auto status = StatusOf(path, true);
  return status.ok() && status->kind == PathKind::kRegular;
}

bool PathExists(const std::string& path) { return StatusOf(path, true).ok(); }

bool IsSameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // When either path cannot be examined, the overload sets `error` and returns false, so failure
  // reads as "not the same".
  return fs::equivalent(FilesystemPath(a), FilesystemPath(b), error);
}

Result<std::vector<DirectoryChild>> ListDirectory(const std::string& dir) {
  std::error_code error;
  std::vector<DirectoryChild> children;
  // A failed open or increment leaves the iterator at the end with `error` set. Stepping with
  // increment(error) matters: a range-for would use ++, which throws.
  for (fs::directory_iterator it(FilesystemPath(dir), error), end; !error && it != end;
       it.increment(error)) {
    children.push_back({PathText(it->path().filename()), PathText(it->path())});
  }
  // Checked after the loop so that a listing cut short is dropped whole rather than returned as if
  // complete.
  if (error) return Error{"list directory", dir, error.message()};
  return children;
}

}  // namespace quarlex
