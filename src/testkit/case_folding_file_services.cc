#include "testkit/case_folding_file_services.h"

#include <filesystem>
#include <system_error>

namespace quarlex::testkit {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool EqualFolded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string CaseFoldingFileServices::Resolve(const std::string& path) {
  namespace fs = std::filesystem;
  std::string resolved;
  size_t at = 0;
  // The root or drive part is kept as it is.
  while (at < path.size() && IsSeparator(path[at])) resolved.push_back(path[at++]);
  if (path.size() >= at + 2 && path[at + 1] == ':') {
    resolved.append(path, at, 2);
    at += 2;
    while (at < path.size() && IsSeparator(path[at])) resolved.push_back(path[at++]);
  }
  bool missing = false;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string component = path.substr(at, end - at);
    if (!missing && !component.empty() && component != "." && component != "..") {
      const fs::path directory = resolved.empty() ? fs::path(".") : fs::path(resolved);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(directory / component, ec))) {
        missing = true;
        for (fs::directory_iterator it(directory, ec), last; !ec && it != last;
             it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (EqualFolded(name, component)) {
            component = name;
            missing = false;
            break;
          }
        }
      }
    }
    resolved += component;
    at = end;
    while (at < path.size() && IsSeparator(path[at])) resolved.push_back(path[at++]);
  }
  return resolved;
}

Result<bool> CaseFoldingFileServices::FileExists(const std::string& path) {
  return inner_.FileExists(Resolve(path));
}
Result<std::unique_ptr<ReadableFile>> CaseFoldingFileServices::OpenForReading(
    const std::string& path) {
  return inner_.OpenForReading(Resolve(path));
}
Result<std::unique_ptr<LogWriter>> CaseFoldingFileServices::OpenForAppending(
    const std::string& path) {
  return inner_.OpenForAppending(Resolve(path));
}
Status CaseFoldingFileServices::MakeDirectoryPath(const std::string& path) {
  return inner_.MakeDirectoryPath(Resolve(path));
}
Status CaseFoldingFileServices::RemoveEmptyDirectory(const std::string& path) {
  return inner_.RemoveEmptyDirectory(Resolve(path));
}
Result<std::unique_ptr<StagingFile>> CaseFoldingFileServices::BeginStage(
    const std::string& path) {
  return inner_.BeginStage(Resolve(path));
}
Status CaseFoldingFileServices::CommitStagedFile(const StagedFile& staged) {
  return inner_.CommitStagedFile(staged);
}
Status CaseFoldingFileServices::RemoveStagedFile(const StagedFile& staged) {
  return inner_.RemoveStagedFile(staged);
}
Result<std::optional<FileInfo>> CaseFoldingFileServices::Inspect(
    const std::string& path, bool follow_links) {
  return inner_.Inspect(Resolve(path), follow_links);
}
Result<std::unique_ptr<ReadableFile>> CaseFoldingFileServices::OpenIfRegularFile(
    const std::string& path) {
  return inner_.OpenIfRegularFile(Resolve(path));
}
Result<int64_t> CaseFoldingFileServices::FreeSpace(const std::string& directory) {
  return inner_.FreeSpace(Resolve(directory));
}

}  // namespace quarlex::testkit
