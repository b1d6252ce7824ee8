#include "unpack/run_checks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace quarlex {
namespace {

// The separators of a path built for the host: JoinEntryPath writes the
// host's own, and on Windows the system takes '/' as well. On POSIX a '\'
// is part of a name.
bool IsHostSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// A path as a key in which the spellings of one separator meet.
std::string SeparatorKey(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (IsHostSeparator(c)) c = kHostSeparator;
  }
  return key;
}

// True when `path` lies in `directory` or below it: `directory` (ending in
// a separator) is a prefix of `path`.
bool IsAtOrBelow(std::string_view path, std::string_view directory) {
  if (directory.empty() || !IsHostSeparator(directory.back())) return false;
  return SeparatorKey(path).starts_with(SeparatorKey(directory));
}

std::string Figure(int64_t bytes) {
  return std::to_string(bytes) + " bytes (" + HumanBytes(bytes) + ")";
}

}  // namespace

std::string HumanBytes(int64_t bytes) {
  if (bytes > -1024 && bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && (value >= 1024.0 || value <= -1024.0)) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

Status CheckMergedNames(std::span<const ArchiveEntry> entries,
                        std::span<const std::string> system_names,
                        NameRules rules) {
  if (rules != NameRules::kPosix) return Status::Ok();
  // The first entry that reached each system name.
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(entries.size());
  const size_t n = std::min(entries.size(), system_names.size());
  for (size_t i = 0; i < n; ++i) {
    const ArchiveEntry& entry = entries[i];
    if (entry.Kind != kEntryDirectory && !HasData(entry)) continue;
    const auto [at, inserted] = first.emplace(system_names[i], i);
    if (inserted) continue;
    const size_t j = at->second;
    if (entries[j].Name == entry.Name) continue;
    // The stored names as they are: the front end shows them, escaped
    // once for its terminal or window.
    return Error{"check entry names", system_names[i],
                 "entries " + std::to_string(j) + " '" +
                     entries[j].Name + "' and " + std::to_string(i) + " '" +
                     entry.Name +
                     "' are distinct names that both become this path: one "
                     "would replace the other"};
  }
  return Status::Ok();
}

Status CheckFreeSpace(FileServices& files, const std::string& target_directory,
                      std::span<const ArchiveEntry> entries,
                      std::span<const std::string> paths) {
  // Each path's size, as the last entry with data for it leaves it.
  std::unordered_map<std::string_view, int64_t> sizes;
  const size_t n = std::min(entries.size(), paths.size());
  for (size_t i = 0; i < n; ++i) {
    if (!HasData(entries[i]) || paths[i].empty()) continue;
    sizes[paths[i]] = entries[i].Size;
  }
  int64_t total = 0;
  for (const auto& [path, size] : sizes) total += size;
  if (total == 0) return Status::Ok();

  // A typed target may end in '\' on POSIX too (the directory marker).
  auto free_space = files.FreeSpace(JoinEntryPath(target_directory, ""));
  if (!free_space.ok()) return free_space.error();
  const int64_t available = *free_space;
  if (total <= available) return Status::Ok();

  // Replacing a file gives its blocks back; a file reached through two
  // paths gives them back once.
  int64_t replaced = 0;
  std::set<FileIdentity> counted;
  for (const auto& [path, size] : sizes) {
    auto info = files.Inspect(std::string(path), /*follow_links=*/false);
    if (!info.ok()) return info.error();
    if (!info->has_value() || (*info)->kind != FileInfo::Kind::kRegular) continue;
    if (counted.insert((*info)->identity).second) replaced += (*info)->size;
  }
  if (total - replaced <= available) return Status::Ok();
  std::string reason = "the files need " + Figure(total);
  if (replaced > 0) {
    reason += ", or " + Figure(total - replaced) + " beyond the " +
              Figure(replaced) + " of the files they replace";
  }
  reason += ", but only " + Figure(available) + " are free";
  return Error{"check free space", target_directory, reason};
}

std::vector<std::string> DirectoryPathsToMake(
    std::span<const std::string> directory_paths) {
  std::vector<std::string> keys;
  keys.reserve(directory_paths.size());
  for (const std::string& path : directory_paths) keys.push_back(SeparatorKey(path));

  // In sorted order, the paths that start with a given one directly follow
  // it, so a path is a parent exactly when the next distinct one starts
  // with it.
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::unordered_set<std::string_view> parents;
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (IsAtOrBelow(sorted[i + 1], sorted[i])) parents.insert(sorted[i]);
  }

  std::vector<std::string> chosen;
  std::unordered_set<std::string_view> asked;
  for (size_t i = 0; i < directory_paths.size(); ++i) {
    if (parents.count(keys[i]) || !asked.insert(keys[i]).second) continue;
    chosen.push_back(directory_paths[i]);
  }
  return chosen;
}

namespace {

// True when two of `paths` spell one directory (a prefix ending at a
// separator) differently but alike for a folding file system. There the
// spelling made first is the one kept, so such paths are made in order.
bool SpellOneDirectoryTwice(std::span<const std::string> paths) {
  std::unordered_map<std::string, std::string> spelling_of_folded;
  for (const std::string& path : paths) {
    for (size_t end = 1; end <= path.size(); ++end) {
      if (!IsHostSeparator(path[end - 1])) continue;
      const std::string_view prefix = std::string_view(path).substr(0, end - 1);
      std::string spelling = SeparatorKey(prefix);
      auto [it, added] =
          spelling_of_folded.try_emplace(FoldedPathKey(prefix), spelling);
      if (!added && it->second != spelling) return true;
    }
  }
  return false;
}

// True when nothing is at the first component below `target` of any of
// `paths`: then every directory on them is one this pass makes, and none
// leads through a link or anything else that was there before.
bool AllBelowNewDirectories(FileServices& files, std::string_view target,
                            std::span<const std::string> paths) {
  std::unordered_set<std::string> looked;
  for (const std::string& path : paths) {
    if (!path.starts_with(target)) return false;
    size_t end = target.size();
    while (end < path.size() && !IsHostSeparator(path[end])) ++end;
    std::string first = path.substr(0, end);
    if (!looked.insert(first).second) continue;
    auto there = files.Inspect(first, /*follow_links=*/false);
    if (!there.ok() || there->has_value()) return false;
  }
  return true;
}

}  // namespace

std::vector<Status> MakeDirectoryPaths(FileServices& files, std::string_view target,
                                       std::span<const std::string> paths,
                                       int threads) {
  if (threads > 1 &&
      (SpellOneDirectoryTwice(paths) || !AllBelowNewDirectories(files, target, paths))) {
    threads = 1;
  }
  std::vector<Status> results(paths.size(), Status::Ok());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      results[i] = files.MakeDirectoryPath(paths[i]);
    }
  };
  // A thread makes a few dozen directories before another pays for itself.
  constexpr size_t kPathsPerThread = 32;
  const size_t wanted = std::min<size_t>(threads > 1 ? static_cast<size_t>(threads) : 1,
                                         paths.size() / kPathsPerThread);
  std::vector<std::thread> helpers;
  try {
    for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads: the ones started and this one make them all.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return results;
}

void DirectoryFailures::Record(const std::string& directory_path,
                               const Status& result) {
  if (result.ok()) return;
  failures_.push_back({directory_path, result.error()});
}

Error DirectoryFailures::Explain(std::string_view file_path,
                                 const Error& error) const {
  size_t end = file_path.size();
  while (end > 0 && !IsHostSeparator(file_path[end - 1])) --end;
  if (end == 0) return error;  // no directory was needed for it
  const std::string_view directory = file_path.substr(0, end);
  const Failure* cause = nullptr;
  for (const Failure& failure : failures_) {
    if (!IsAtOrBelow(failure.requested, directory)) continue;
    // The request for the directory itself explains best.
    if (SeparatorKey(failure.requested) == SeparatorKey(directory)) {
      cause = &failure;
      break;
    }
    if (!cause) cause = &failure;
  }
  if (!cause) return error;
  const std::string& shown =
      cause->error.path.empty() ? cause->requested : cause->error.path;
  return Error{error.operation, error.path,
               "could not create directory '" + shown + "': " + cause->error.reason};
}

}  // namespace quarlex
