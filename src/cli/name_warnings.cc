#include "cli/name_warnings.h"

#include <algorithm>
#include <string>

#include "cli/terminal_text.h"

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

uint64_t HashText(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

}  // namespace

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
      for (Member& member : group.members) merge.stored.push_back(std::move(member.stored));
      report.merged.push_back(std::move(merge));
    }
  }
  inexact_.clear();
  itself_.clear();
  groups_.clear();
  group_of_converted_.clear();
  next_order_ = 0;
  return report;
}

std::string ShowStoredName(std::string_view stored) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (unsigned char c : stored) {
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0F];
    }
  }
  return shown;
}

std::vector<std::string> FormatNameWarnings(std::string_view archive,
                                            std::string_view code_page,
                                            const NameReport& report) {
  std::vector<std::string> lines;
  if (report.empty()) return lines;
  const std::string prefix = "warning: " + DisplayName(archive) + ": ";
  // Separators first, then the escapes: the other order would turn the
  // '\' of "\xNN" into a separator.
  auto stored_shown = [](const std::string& stored) {
    return ShowStoredName(WithHostSeparators(stored));
  };
  for (const NameReport::Inexact& name : report.inexact) {
    lines.push_back(prefix + "entry '" + stored_shown(name.stored) +
                    "' has characters that code page " +
                    std::string(code_page) + " does not define; it becomes '" +
                    DisplayName(name.converted) + "'");
  }
  size_t merged_entries = 0;
  for (const NameReport::Merge& merge : report.merged) {
    std::string entries;
    for (const std::string& stored : merge.stored) {
      if (!entries.empty()) entries += ", ";
      entries += "'" + stored_shown(stored) + "'";
    }
    merged_entries += merge.stored.size();
    lines.push_back(prefix + "entries " + entries + " all become '" +
                    DisplayName(merge.converted) +
                    "', one file: " + std::string(kMergedNamesOutcome));
  }
  lines.push_back(
      prefix + std::to_string(report.inexact.size()) +
      (report.inexact.size() == 1 ? " name" : " names") +
      " converted inexactly, " + std::to_string(merged_entries) +
      (merged_entries == 1 ? " entry" : " entries") + " merged into " +
      std::to_string(report.merged.size()) +
      (report.merged.size() == 1 ? " file" : " files") +
      "; if the names look wrong, give the archives' code page with "
      "--codepage");
  return lines;
}

}  // namespace quarlex
