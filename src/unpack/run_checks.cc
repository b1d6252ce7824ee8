#include "unpack/run_checks.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_map>

namespace quarlex {
namespace {

// A stored name as text for a message: printable ASCII as it is, every
// other byte as \xNN.
std::string Printable(std::string_view stored) {
  std::string out;
  for (unsigned char c : stored) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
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
    return Error{"check entry names", system_names[i],
                 "entries " + std::to_string(j) + " '" +
                     Printable(entries[j].Name) + "' and " + std::to_string(i) +
                     " '" + Printable(entry.Name) +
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

}  // namespace quarlex
