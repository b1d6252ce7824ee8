#include "unpack/entry_names.h"

#include <array>
#include <string>
#include <vector>

namespace quarlex {
namespace {

bool IsAnySeparator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> SplitComponents(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsAnySeparator(name[i])) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Windows maps these names to devices in every directory, whatever follows
// the first dot ("nul.txt", "Com1.tar.gz") and with spaces before it.
bool IsReservedDeviceName(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN",
                                                             "AUX", "NUL"};
  for (std::string_view reserved : kPlain) {
    if (EqualsIgnoringCase(stem, reserved)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    std::string_view prefix = stem.substr(0, 3);
    return EqualsIgnoringCase(prefix, "COM") ||
           EqualsIgnoringCase(prefix, "LPT");
  }
  return false;
}

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Status Refuse(std::string_view name, const char* why) {
  return Error{"check entry name", std::string(name), why};
}

}  // namespace

Status CheckEntryName(std::string_view name, NameRules rules) {
  const std::vector<std::string_view> parts = SplitComponents(name);
  // A leading separator leaves an empty first component: "\x", "\\?\x",
  // "\\.\x" and "//server/x" all land here.
  if (parts.size() > 1 && parts.front().empty()) {
    return Refuse(name, "the name is rooted");
  }
  if (parts.front().size() >= 2 && IsDriveLetter(parts.front()[0]) &&
      parts.front()[1] == ':') {
    return Refuse(name, "the name starts with a drive prefix");
  }
  for (std::string_view part : parts) {
    if (part == "..") {
      return Refuse(name, "the name has a '..' component");
    }
  }
  if (rules == NameRules::kWindows) {
    for (std::string_view part : parts) {
      if (part.find(':') != std::string_view::npos) {
        return Refuse(name, "the name holds a ':'");
      }
      if (IsReservedDeviceName(part)) {
        return Refuse(name, "a component is a reserved device name");
      }
      if (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
        return Refuse(name, "a component ends in '.' or ' '");
      }
    }
  }
  return Status::Ok();
}

std::string PathKey(std::string_view path, NameRules rules) {
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && IsAnySeparator(path.front())) key.push_back('/');
  bool first = true;
  for (std::string_view part : SplitComponents(path)) {
    if (part.empty() || part == ".") continue;
    if (!first) key.push_back('/');
    first = false;
    for (char c : part) {
      key.push_back(rules == NameRules::kWindows ? AsciiUpper(c) : c);
    }
  }
  return key;
}

bool SamePath(std::string_view a, std::string_view b, NameRules rules) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return PathKey(a, rules) == PathKey(b, rules);
}

bool IsPathSeparator(char c, NameRules rules) {
  return c == '\\' || (c == '/' && rules == NameRules::kPosix);
}

std::string JoinEntryPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + name.size());
  path.append(directory);
  if (!path.empty() && IsAnySeparator(path.back())) path.back() = kHostSeparator;
  for (char c : name) path.push_back(IsAnySeparator(c) ? kHostSeparator : c);
  return path;
}

std::string_view BaseName(std::string_view name) {
  const size_t last = name.find_last_of("\\/");
  return last == std::string_view::npos ? name : name.substr(last + 1);
}

}  // namespace quarlex
