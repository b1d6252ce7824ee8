#include "cli/name_warnings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "unpack/ordered_work.h"

namespace quarlex {

namespace {

// What unpack does with names that become one file: on Windows the names
// keep their bytes and meet only through the code page, as they do for the
// game client, so the last entry is the file; elsewhere the run refuses
// the archive before writing any file (CheckMergedNames).
#ifdef _WIN32
constexpr std::string_view kMergedNamesOutcome = "the last one listed wins";
#else
constexpr std::string_view kMergedNamesOutcome =
    "unpack refuses the archive, test fails it";
#endif

uint64_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

size_t CountSeparators(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                           [](char c) { return c == '\\' || c == '/'; }));
}

}  // namespace

void NameWarnings::NoteTable(std::span<const ArchiveEntry> entries,
                             std::span<const std::string> system_names) {
  const size_t n = std::min(entries.size(), system_names.size());
  std::vector<size_t> joined;  // entries whose stored '/' was joined
  for (size_t i = 0; i < n; ++i) {
    const std::string& stored = entries[i].NameAsStored;
    if (stored.empty()) continue;
    // Converted piece by piece between the stored '/', each of them
    // separates; the name as converted has fewer separators exactly when
    // the replacement joined one of them to the byte before it.
    size_t separators = 0;
    size_t start = 0;
    for (size_t slash = stored.find('/');; slash = stored.find('/', start)) {
      const std::string_view piece = std::string_view(stored).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      separators += CountSeparators(inner_.ToSystem(piece));
      if (slash == std::string::npos) break;
      ++separators;
      start = slash + 1;
    }
    if (CountSeparators(system_names[i]) < separators) joined.push_back(i);
  }
  if (joined.empty()) return;

  // The distinct stored names (a joined one in its stored form) that
  // become each system name a joined name became, in table order.
  std::unordered_map<std::string_view, std::vector<std::string>> stored_of;
  for (size_t i : joined) stored_of.try_emplace(system_names[i]);
  for (size_t i = 0; i < n; ++i) {
    auto group = stored_of.find(system_names[i]);
    if (group == stored_of.end()) continue;
    const ArchiveEntry& e = entries[i];
    const std::string& stored = e.NameAsStored.empty() ? e.Name : e.NameAsStored;
    std::vector<std::string>& names = group->second;
    if (std::find(names.begin(), names.end(), stored) == names.end()) {
      names.push_back(stored);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i : joined) {
    joined_.push_back({entries[i].NameAsStored, system_names[i]});
    auto group = stored_of.find(system_names[i]);
    if (group == stored_of.end() || group->second.size() < 2) continue;
    joined_merges_.push_back({system_names[i], std::move(group->second)});
    stored_of.erase(group);  // one merge per system name
  }
}

std::vector<std::string> NameWarnings::ConvertAll(std::span<const ArchiveEntry> entries,
                                                  int threads) {
  const size_t n = entries.size();
  std::vector<std::string> names(n);
  // The hash of each ASCII name; others are marked by their absence.
  std::vector<std::optional<uint64_t>> itself(n);
  ForEachRun(n, 1024, threads, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) {
      const std::string& name = entries[i].Name;
      if (!IsAsciiText(name)) continue;
      names[i] = name;
      itself[i] = HashText(name);
    }
  });
  for (size_t i = 0; i < n;) {
    if (!itself[i]) {
      names[i] = Convert(entries[i].Name).text;
      ++i;
      continue;
    }
    // A run of ASCII names, each of which became itself.
    std::lock_guard<std::mutex> lock(mutex_);
    for (; i < n && itself[i]; ++i) itself_.push_back({*itself[i], next_order_++});
  }
  return names;
}

ConvertedName NameWarnings::Convert(std::string_view archive_text) {
  ConvertedName name = inner_.Convert(archive_text);
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t order = next_order_++;
  // Most names become themselves. Two of those never meet, so each is kept
  // as a hash only, to be looked up when another name becomes its text.
  if (name.exact && name.text == archive_text) {
    itself_.push_back({HashText(archive_text), order});
    return name;
  }
  // A stored name always converts the same way, so it is seen before
  // exactly when it is among the stored names of what it became.
  auto [it, inserted] = group_of_converted_.try_emplace(name.text, groups_.size());
  if (inserted) {
    groups_.push_back(Group{name.text, {{order, std::string(archive_text)}}});
  } else {
    std::vector<Member>& members = groups_[it->second].members;
    for (const Member& member : members) {
      if (member.stored == archive_text) return name;
    }
    members.push_back({order, std::string(archive_text)});
  }
  if (!name.exact) inexact_.push_back({std::string(archive_text), name.text});
  return name;
}

NameReport NameWarnings::TakeReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  NameReport report;
  report.inexact = std::move(inexact_);
  if (!groups_.empty()) {
    // When each name that became itself was first seen.
    std::unordered_map<uint64_t, size_t> first_seen;
    first_seen.reserve(itself_.size());
    for (const Itself& name : itself_) first_seen.try_emplace(name.hash, name.order);
    for (Group& group : groups_) {
      auto itself = first_seen.find(HashText(group.converted));
      if (itself != first_seen.end()) {
        group.members.push_back({itself->second, group.converted});
      }
      std::sort(group.members.begin(), group.members.end(),
                [](const Member& a, const Member& b) { return a.order < b.order; });
    }
    std::sort(groups_.begin(), groups_.end(), [](const Group& a, const Group& b) {
      return a.members.front().order < b.members.front().order;
    });
    for (Group& group : groups_) {
      if (group.members.size() < 2) continue;
      NameReport::Merge merge{std::move(group.converted), {}};
      for (Member& member : group.members)
        merge.stored.push_back(std::move(member.stored));
      report.merged.push_back(std::move(merge));
    }
  }
  report.joined = std::move(joined_);
  report.joined_merged = std::move(joined_merges_);
  joined_.clear();
  joined_merges_.clear();
  inexact_.clear();
  itself_.clear();
  groups_.clear();
  group_of_converted_.clear();
  next_order_ = 0;
  return report;
}

std::vector<std::string> FormatNameWarnings(std::string_view archive,
                                            std::string_view code_page,
                                            const NameReport& report) {
  std::vector<std::string> lines;
  if (report.empty()) return lines;
  const std::string prefix = "warning: " + std::string(archive) + ": ";
  for (const NameReport::Inexact& name : report.inexact) {
    lines.push_back(prefix + "entry '" + name.stored +
                    "' has characters that code page " + std::string(code_page) +
                    " does not define; it becomes '" + name.converted + "'");
  }
  for (const NameReport::Joined& name : report.joined) {
    lines.push_back(prefix + "entry '" + name.stored +
                    "': its '/' is the second byte of a character "
                    "in code page " +
                    std::string(code_page) +
                    ", so it separates no directory: it becomes '" + name.converted +
                    "'");
  }
  size_t merged_entries = 0;
  auto merge_line = [&](const NameReport::Merge& merge, std::string_view outcome) {
    std::string entries;
    for (const std::string& stored : merge.stored) {
      if (!entries.empty()) entries += ", ";
      entries += "'" + stored + "'";
    }
    merged_entries += merge.stored.size();
    lines.push_back(prefix + "entries " + entries + " all become '" + merge.converted +
                    "', one file: " + std::string(outcome));
  };
  for (const NameReport::Merge& merge : report.merged) {
    merge_line(merge, kMergedNamesOutcome);
  }
  // A '/' joined to a character leaves one stored name twice: the later
  // entry replaces the earlier one, on every system.
  for (const NameReport::Merge& merge : report.joined_merged) {
    merge_line(merge, "the last one listed wins");
  }
  const size_t merges = report.merged.size() + report.joined_merged.size();
  lines.push_back(
      prefix + std::to_string(report.inexact.size()) +
      (report.inexact.size() == 1 ? " name" : " names") + " converted inexactly, " +
      std::to_string(merged_entries) + (merged_entries == 1 ? " entry" : " entries") +
      " merged into " + std::to_string(merges) + (merges == 1 ? " file" : " files") +
      (report.joined.empty() ? std::string()
                             : ", " + std::to_string(report.joined.size()) +
                                   (report.joined.size() == 1 ? " name" : " names") +
                                   " with a '/' joined to a character") +
      "; if the names look wrong, give the archives' code page with "
      "--codepage");
  return lines;
}

}  // namespace quarlex
