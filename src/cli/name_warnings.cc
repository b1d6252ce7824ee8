#include "cli/name_warnings.h"

#include <string>

#include "cli/terminal_text.h"

namespace quarlex {

ConvertedName NameWarnings::Convert(std::string_view archive_text) {
  ConvertedName name = inner_.Convert(archive_text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (by_stored_.find(archive_text) != by_stored_.end()) return name;
  const std::string stored(archive_text);
  by_stored_.emplace(stored, Seen{name.text, name.exact});
  stored_order_.push_back(stored);
  auto [it, inserted] = by_converted_.try_emplace(name.text);
  if (inserted) converted_order_.push_back(name.text);
  it->second.push_back(stored);
  return name;
}

NameReport NameWarnings::TakeReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  NameReport report;
  for (const std::string& stored : stored_order_) {
    const Seen& seen = by_stored_.at(stored);
    if (!seen.exact) report.inexact.push_back({stored, seen.converted});
  }
  for (const std::string& converted : converted_order_) {
    const std::vector<std::string>& stored = by_converted_.at(converted);
    if (stored.size() > 1) report.merged.push_back({converted, stored});
  }
  by_stored_.clear();
  stored_order_.clear();
  by_converted_.clear();
  converted_order_.clear();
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
                    "', one file: the last one listed wins");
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
