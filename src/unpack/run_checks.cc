#include "unpack/run_checks.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_map>

namespace quarlex {
namespace {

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
                        std::span<const std::string> system_names, NameRules rules) {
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
                 "entries " + std::to_string(j) + " '" + entries[j].Name + "' and " +
                     std::to_string(i) + " '" + entry.Name +
                     "' are distinct names that both become this path: one "
                     "would replace the other"};
  }
  return Status::Ok();
}

namespace {

// A file of at most this many bytes may take no block of its own (ext4
// keeps it in its inode, btrfs in its tree), and a directory none at all.
constexpr int64_t kMayBeInline = 4096;
// The most a compressing file system is counted on to store in one block:
// btrfs compresses 128 KiB at a time into no less than one 4 KiB block.
constexpr int64_t kMostCompression = 32;

int64_t RoundUp(int64_t bytes, int64_t block) {
  if (block <= 1) return bytes;
  return (bytes + block - 1) / block * block;
}

int64_t SaturatingProduct(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > INT64_MAX / b ? INT64_MAX : a * b;
}

// The components of a relative name, split on '\' and '/', without empty
// and "." ones, as the directory pass makes them.
std::vector<std::string_view> Components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '\\' && name[i] != '/') continue;
    const std::string_view part = name.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

// How many leading components two keys (components joined by '\0') share.
size_t SharedComponents(std::string_view a, std::string_view b) {
  size_t shared = 0, i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    if (a[i] == '\0') ++shared;
    ++i;
  }
  const bool a_ends = i == a.size() || a[i] == '\0';
  const bool b_ends = i == b.size() || b[i] == '\0';
  if (i > 0 && a_ends && b_ends) ++shared;
  return shared;
}

// The directories the directory pass makes for `names` below `target`:
// every component path of every name, once (spellings a folding file
// system takes as one counted once). With `look`, those already there
// (anything at the path, a link to a directory included) are not counted,
// and below one that is not there nothing is looked at.
Result<int64_t> DirectoriesToMake(FileServices& files, const std::string& target,
                                  std::span<const std::string> names, bool look) {
  struct Keyed {
    std::string key;
    size_t name;
    size_t depth;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<std::string_view> parts = Components(names[i]);
    if (parts.empty()) continue;
    std::string key;
    for (std::string_view part : parts) {
      if (!key.empty()) key.push_back('\0');
      key += FoldedPathKey(part);
    }
    keyed.push_back({std::move(key), i, parts.size()});
  }
  // In this order a path shares with the one before it exactly the
  // directories it shares with any earlier one: '\0' sorts first.
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  int64_t count = 0;
  std::vector<bool> there;  // for each directory of the previous path
  const Keyed* previous = nullptr;
  for (const Keyed& k : keyed) {
    if (previous && previous->key == k.key) continue;
    const size_t shared = previous ? SharedComponents(previous->key, k.key) : 0;
    previous = &k;
    there.resize(k.depth);
    const std::vector<std::string_view> parts = Components(names[k.name]);
    std::string relative;
    for (size_t d = 0; d < k.depth; ++d) {
      if (!relative.empty()) relative.push_back('\\');
      relative += parts[d];
      if (d < shared) continue;
      if (!look || (d > 0 && !there[d - 1])) {
        there[d] = false;
      } else {
        auto found =
            files.Inspect(JoinEntryPath(target, relative), /*follow_links=*/true);
        if (!found.ok()) return found.error();
        there[d] = found->has_value();
      }
      if (!there[d]) ++count;
    }
  }
  return count;
}

}  // namespace

Result<std::string> CheckFreeSpace(FileServices& files,
                                   const std::string& target_directory,
                                   std::span<const ArchiveEntry> entries,
                                   std::span<const std::string> paths,
                                   std::span<const std::string> directory_names) {
  // Each path's size, as the last entry with data for it leaves it.
  std::unordered_map<std::string, std::pair<std::string_view, int64_t>> sizes;
  const size_t n = std::min(entries.size(), paths.size());
  for (size_t i = 0; i < n; ++i) {
    if (!HasData(entries[i]) || paths[i].empty()) continue;
    sizes[FoldedPathKey(paths[i])] = {paths[i], entries[i].Size};
  }
  if (sizes.empty() && directory_names.empty()) return std::string();

  // A typed target may end in '\' on POSIX too (the directory marker).
  const std::string target = JoinEntryPath(target_directory, "");
  auto space_on = files.SpaceOn(target);
  if (!space_on.ok()) return space_on.error();
  const DiskSpace& space = *space_on;
  const int64_t block = space.block_size;

  int64_t total = 0, certain = 0, rounded = 0;
  for (const auto& [key, file] : sizes) {
    total += file.second;
    if (file.second > kMayBeInline) certain += file.second;
    rounded += RoundUp(file.second, block);
  }
  auto directories = DirectoriesToMake(files, target, directory_names, /*look=*/false);
  if (!directories.ok()) return directories.error();
  int64_t new_directories = *directories;
  int64_t new_files = static_cast<int64_t>(sizes.size());
  auto fits_every_user = [&](int64_t replaced_blocks) {
    const bool bytes =
        rounded + new_directories * block - replaced_blocks <= space.available;
    const bool count =
        !space.free_files || new_files + new_directories <= *space.free_files;
    return bytes && count;
  };
  if (fits_every_user(0)) return std::string();

  // Replacing a file gives its blocks back (a file reached through two
  // paths once); a file or directory already there costs no new one.
  int64_t replaced = 0, replaced_blocks = 0;
  std::set<FileIdentity> counted;
  for (const auto& [key, file] : sizes) {
    auto info = files.Inspect(std::string(file.first), /*follow_links=*/false);
    if (!info.ok()) return info.error();
    if (!info->has_value()) continue;
    --new_files;
    if ((*info)->kind != FileInfo::Kind::kRegular) continue;
    if (counted.insert((*info)->identity).second) {
      replaced += (*info)->size;
      replaced_blocks += RoundUp((*info)->size, block);
    }
  }
  directories = DirectoriesToMake(files, target, directory_names, /*look=*/true);
  if (!directories.ok()) return directories.error();
  new_directories = *directories;

  const int64_t most =
      space.may_hold_more ? SaturatingProduct(space.free, kMostCompression) : space.free;
  if (certain - replaced_blocks > most) {
    std::string reason = "the files need " + Figure(total);
    if (replaced > 0) {
      reason += ", or " + Figure(total - replaced) + " beyond the " + Figure(replaced) +
                " of the files they replace";
    }
    reason += ", but only " + Figure(space.free) + " are free";
    if (space.may_hold_more) {
      reason += ", which no compression makes room for";
    }
    return Error{"check free space", target_directory, reason};
  }
  if (space.free_files && new_files + new_directories > *space.free_files) {
    return Error{"check free space", target_directory,
                 "the run makes " + std::to_string(new_files) + " files and " +
                     std::to_string(new_directories) +
                     " directories, but the file system can make only " +
                     std::to_string(*space.free_files) + " more"};
  }
  if (fits_every_user(replaced_blocks)) return std::string();

  std::string warning = "the files may not fit in " + target_directory +
                        ": they take about " +
                        HumanBytes(rounded + new_directories * block - replaced_blocks);
  if (new_directories > 0) {
    warning += " with " + std::to_string(new_directories) + " new directories";
  }
  warning += ", and " + HumanBytes(space.available) + " are free to every user";
  if (space.free > space.available) {
    warning += " (" + HumanBytes(space.free) +
               " with the blocks reserved for the administrator)";
  }
  if (space.may_hold_more) warning += "; this file system may hold more than it reports";
  warning += "; going on: a write that finds the disk full stops the run";
  return warning;
}

}  // namespace quarlex
