/*
 * Lets a path reach an existing entry whose name differs from it only by folding. Each operation
 * passes its path through Resolve, which walks it component by component, takes the on-disk
 * spelling where SameName finds a match, and hands the result to the wrapped services. The disk is
 * read directly through std::filesystem and nothing is cached, so a call sees entries made by
 * earlier ones.
 */
#include "testkit/case_folding_file_services.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ascii.h"

namespace quarlex::testkit {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A name as the Unicode folding of these services compares it: each listed
// spelling replaced by its folded form, then ASCII letters upper-cased.
std::string UnicodeFolded(std::string name) {
  // The replacements are in lower case, so the table has to be applied before the upper-casing
  // below: "straße" becomes "strasse", then "STRASSE".
  static const std::pair<std::string_view, std::string_view> kFolds[] = {
      {"\xC3\x9F", "ss"},
      {"\xE1\xBA\x9E", "ss"},  // sharp s, capital sharp s
      {"\xE2\x84\xAA", "k"},   // Kelvin sign
      {"\xEF\xAC\x81", "fi"},
      {"\xEF\xAC\x82", "fl"},  // ligatures
      {"\xC3\xA9", "e\xCC\x81"},
      {"\xC3\x89", "e\xCC\x81"},  // e acute
      {"\xC3\x85", "a\xCC\x8A"},
      {"\xC3\xA5", "a\xCC\x8A"},                                 // A ring
      {"\xE2\x84\xAB", "a\xCC\x8A"},                             // Angstrom sign
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},              // 가
      {"\xEA\xB0\x81", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},  // 각
  };
  for (const auto& [from, to] : kFolds) {
    // The search resumes behind the inserted text, so a row never folds its own replacement again.
    for (size_t at = name.find(from); at != std::string::npos;
         at = name.find(from, at + to.size())) {
      name.replace(at, from.size(), to);
    }
  }
  for (char& c : name) c = ToAsciiUpper(c);
  return name;
}

bool SameName(const std::string& a, const std::string& b,
              CaseFoldingFileServices::Folding folding) {
  if (folding == CaseFoldingFileServices::Folding::kAscii)
    return EqualsIgnoringAsciiCase(a, b);
  return UnicodeFolded(a) == UnicodeFolded(b);
}

}  // namespace

std::string CaseFoldingFileServices::Resolve(const std::string& path, Folding folding) {
  namespace fs = std::filesystem;
  std::string resolved;
  size_t at = 0;
  // The root or drive part is kept as it is.
  while (at < path.size() && IsSeparator(path[at])) resolved.push_back(path[at++]);
  // A drive is copied without a lookup: for "C:/Data" the walk starts at "Data".
  if (path.size() >= at + 2 && path[at + 1] == ':') {
    resolved.append(path, at, 2);
    at += 2;
    while (at < path.size() && IsSeparator(path[at])) resolved.push_back(path[at++]);
  }
  // Once a component is not found, nothing below it can exist either, so the rest of the path is
  // copied without lookups.
  bool missing = false;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string component = path.substr(at, end - at);
    if (!missing && !component.empty() && component != "." && component != "..") {
      // A relative path starts with nothing resolved, and an empty path cannot be listed.
      const fs::path directory = resolved.empty() ? fs::path(".") : fs::path(resolved);
      std::error_code ec;
      // An exact spelling wins over a folded one where the disk holds both. symlink_status does
      // not follow links, so a dangling link counts as existing.
      if (!fs::exists(fs::symlink_status(directory / component, ec))) {
        missing = true;
        // A directory that cannot be listed sets ec and ends the scan, which leaves the component
        // as given. Of several matches the first one listed wins, and that order is unspecified.
        for (fs::directory_iterator it(directory, ec), last; !ec && it != last;
             it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (SameName(name, component, folding)) {
            // The next component is then looked up in the directory that is really there: with
            // "straße/f" on disk, "STRASSE/F" becomes "straße/f" under kUnicode.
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

Result<std::unique_ptr<ReadableFile>> CaseFoldingFileServices::OpenForReading(
    const std::string& path) {
  return target().OpenForReading(Resolved(path));
}
Result<std::unique_ptr<LogWriter>> CaseFoldingFileServices::OpenForAppending(
    const std::string& path) {
  return target().OpenForAppending(Resolved(path));
}
Result<DirectoryOutcome> CaseFoldingFileServices::MakeDirectory(const std::string& path) {
  return target().MakeDirectory(Resolved(path));
}
Status CaseFoldingFileServices::ConfineWritesBelow(const std::string& root) {
  return target().ConfineWritesBelow(Resolved(root));
}
Status CaseFoldingFileServices::RemoveEmptyDirectory(const std::string& path) {
  return target().RemoveEmptyDirectory(Resolved(path));
}
// An existing file is staged under its on-disk name, so it is replaced rather than joined by a
// second spelling.
Result<std::unique_ptr<StagingFile>> CaseFoldingFileServices::BeginStage(
    const std::string& path) {
  return target().BeginStage(Resolved(path));
}
Result<std::optional<FileInfo>> CaseFoldingFileServices::Inspect(const std::string& path,
                                                                 bool follow_links) {
  return target().Inspect(Resolved(path), follow_links);
}
Result<std::unique_ptr<ReadableFile>> CaseFoldingFileServices::OpenIfRegularFile(
    const std::string& path) {
  return target().OpenIfRegularFile(Resolved(path));
}
Result<int64_t> CaseFoldingFileServices::FreeSpace(const std::string& directory) {
  return target().FreeSpace(Resolved(directory));
}
Result<DiskSpace> CaseFoldingFileServices::SpaceOn(const std::string& directory) {
  return target().SpaceOn(Resolved(directory));
}

}  // namespace quarlex::testkit
