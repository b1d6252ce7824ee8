#include "unpack/directory_pass.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "platform/host_paths.h"
#include "platform/worker_thread.h"
#include "unpack/entry_names.h"
#include "unpack/file_plan.h"

namespace quarlex {
namespace {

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

}  // namespace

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

// The components of `path` past the first `skip` bytes, empty and "."
// ones left out: they name no directory of their own.
std::vector<std::string_view> DirectoryComponents(std::string_view path, size_t skip) {
  std::vector<std::string_view> components;
  size_t at = std::min(skip, path.size());
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !IsHostSeparator(path[end])) ++end;
    const std::string_view component = path.substr(at, end - at);
    if (!component.empty() && component != ".") components.push_back(component);
    at = end + 1;
  }
  return components;
}

}  // namespace

bool SpellOneDirectoryTwice(std::span<const std::string> paths, size_t skip,
                            const std::function<std::string(std::string_view)>& fold) {
  // Each path as the sequence of its folded components, each ended by a
  // zero byte: the paths whose first k directories fold alike are then
  // those whose keys share a prefix, which in sorted order lie together.
  // So comparing each key's spelling with its neighbour's over the
  // directories they share finds every such pair, with one key per path
  // (the table's own size) rather than one per prefix.
  std::vector<std::string> keys(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    for (std::string_view component : DirectoryComponents(paths[i], skip)) {
      keys[i] += fold(component);
      keys[i].push_back('\0');
    }
  }
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  for (size_t k = 1; k < order.size(); ++k) {
    const std::string& a = keys[order[k - 1]];
    const std::string& b = keys[order[k]];
    size_t shared = 0;  // whole folded components the two keys begin with
    for (size_t at = 0; at < a.size() && at < b.size() && a[at] == b[at]; ++at) {
      if (a[at] == '\0') ++shared;
    }
    if (shared == 0) continue;
    const auto spelled_a = DirectoryComponents(paths[order[k - 1]], skip);
    const auto spelled_b = DirectoryComponents(paths[order[k]], skip);
    for (size_t c = 0; c < shared; ++c) {
      if (spelled_a[c] != spelled_b[c]) return true;
    }
  }
  return false;
}

namespace {

// True when nothing is at the first component below `target` of any of
// `paths`: then every directory on them is one this pass makes, and none
// leads through a link or anything else that was there before. False too
// when a stop is requested meanwhile.
bool AllBelowNewDirectories(FileServices& files, std::string_view target,
                            std::span<const std::string> paths,
                            const std::function<bool()>& stopping) {
  std::unordered_set<std::string> looked;
  for (const std::string& path : paths) {
    if (!path.starts_with(target)) return false;
    size_t end = target.size();
    while (end < path.size() && !IsHostSeparator(path[end])) ++end;
    std::string first = path.substr(0, end);
    if (!looked.insert(first).second) continue;
    if (stopping()) return false;
    auto there = files.Inspect(first, /*follow_links=*/false);
    if (!there.ok() || there->has_value()) return false;
  }
  return true;
}

// Removes every directory on `paths` below `target`, deepest first and the
// last path first: what a threaded pass made where all of them were new.
// A directory that still holds something stays, and so do its parents.
void RemoveMadeDirectories(FileServices& files, std::string_view target,
                           std::span<const std::string> paths) {
  for (size_t i = paths.size(); i-- > 0;) {
    std::string_view path = paths[i];
    while (path.size() > target.size()) {
      while (path.size() > target.size() && IsHostSeparator(path.back())) {
        path.remove_suffix(1);
      }
      if (path.size() <= target.size()) break;
      if (!files.RemoveEmptyDirectory(std::string(path)).ok()) break;
      while (path.size() > target.size() && !IsHostSeparator(path.back())) {
        path.remove_suffix(1);
      }
    }
  }
}

// Makes `paths[i]` for each i taken from `next`, up to `paths.size()`, until
// a stop is requested.
void MakeFrom(FileServices& files, std::span<const std::string> paths,
              std::vector<Status>& results, std::atomic<size_t>& next,
              std::atomic<bool>& stopped, const std::function<bool()>& stop_requested) {
  for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (stop_requested && stop_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    results[i] = files.MakeDirectoryPath(paths[i]);
  }
}

}  // namespace

Result<std::vector<Status>> MakeDirectoryPaths(
    FileServices& files, std::string_view target, std::span<const std::string> paths,
    int threads, const std::function<bool()>& stop_requested) {
  std::atomic<bool> stopped{false};
  auto stopping = [&] {
    if (!stopped.load(std::memory_order_relaxed) && stop_requested && stop_requested()) {
      stopped.store(true, std::memory_order_relaxed);
    }
    return stopped.load(std::memory_order_relaxed);
  };
  // What only threads need, where memory for it cannot be had, leaves the
  // pass to one thread, as a run on one thread makes it.
  try {
    if (threads > 1 &&
        (SpellOneDirectoryTwice(paths, target.size(),
                                [](std::string_view c) { return FoldedPathKey(c); }) ||
         SpellOneDirectoryTwice(paths, target.size(),
                                [](std::string_view c) { return UnicodeFoldedKey(c); }) ||
         !AllBelowNewDirectories(files, target, paths, stopping))) {
      threads = 1;
    }
  } catch (const std::bad_alloc&) {
    threads = 1;
  }
  if (stopping()) return StoppedError();
  std::vector<Status> results(paths.size(), Status::Ok());
  std::atomic<size_t> next{0};
  // A thread makes a few dozen directories before another pays for itself.
  constexpr size_t kPathsPerThread = 32;
  const size_t wanted = std::min<size_t>(threads > 1 ? static_cast<size_t>(threads) : 1,
                                         paths.size() / kPathsPerThread);
  std::vector<WorkerThread> helpers;
  // A helper whose allocation fails leaves its paths to the redo below,
  // which one thread makes as one thread makes them all.
  std::atomic<bool> helper_failed{false};
  auto help = [&] {
    try {
      MakeFrom(files, paths, results, next, stopped, stop_requested);
    } catch (const std::bad_alloc&) {
      helper_failed.store(true);
      next.store(paths.size());
    }
  };
  try {
    helpers.reserve(wanted);
    for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(help);
  } catch (const std::system_error&) {
    // Fewer threads: the ones started and this one make them all.
  } catch (const std::bad_alloc&) {
  }
  try {
    MakeFrom(files, paths, results, next, stopped, stop_requested);
  } catch (const std::bad_alloc&) {
    if (helpers.empty()) throw;
    helper_failed.store(true);
    next.store(paths.size());
  }
  for (WorkerThread& helper : helpers) helper.join();
  if (stopped.load()) return StoppedError();
  const bool any_failed =
      helper_failed.load() || std::any_of(results.begin(), results.end(),
                                          [](const Status& s) { return !s.ok(); });
  if (helpers.empty() || !any_failed) return results;
  helpers.clear();

  // A failure on threads may come from what the other threads made meanwhile
  // (the last inodes or blocks of the file system taken by a later path),
  // and a later path may have been made where one thread would have failed
  // it. Every directory on the paths is this pass's own (nothing was at any
  // first component), so they all go again and the paths are made once
  // more, in order, as one thread makes them.
  RemoveMadeDirectories(files, target, paths);
  std::atomic<size_t> again{0};
  results.assign(paths.size(), Status::Ok());
  MakeFrom(files, paths, results, again, stopped, stop_requested);
  if (stopped.load()) return StoppedError();
  return results;
}

void DirectoryFailures::Record(const std::string& directory_path, const Status& result) {
  if (result.ok()) return;
  failures_.push_back({directory_path, result.error()});
}

Error DirectoryFailures::Explain(std::string_view file_path, const Error& error) const {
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

DirectoryIdentities InspectDirectories(FileServices& files,
                                       std::span<const std::string> directories) {
  DirectoryIdentities identities;
  for (const std::string& directory : directories) {
    auto found = files.Inspect(directory, /*follow_links=*/true);
    if (found.ok() && *found && (*found)->kind == FileInfo::Kind::kDirectory) {
      identities.emplace(directory, (*found)->identity);
    }
  }
  return identities;
}

}  // namespace quarlex
